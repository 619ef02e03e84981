// Owns the library session of a run and remembers whether its collection was
// started, so stopping and destroying are safe in any state.
#pragma once

#include <memory>
#include <string>

#include "qv_wrapper.h"

namespace qvmon {

class QvSessionManager {
public:
    explicit QvSessionManager(std::unique_ptr<IQvWrapper> wrapper);
    ~QvSessionManager();
    QvSessionManager(const QvSessionManager&) = delete;
    QvSessionManager& operator=(const QvSessionManager&) = delete;

    qv_result_t Initialize();
    // The capabilities document of the initialized session.
    qv_result_t GetCapabilities(std::string& document);
    qv_result_t SetDataCallback(qvlDataCallback callback, void* user_data);
    qv_result_t Configure(const std::string& document);
    qv_result_t Start();
    // 0 without a call when the collection is not started. Only a stop that
    // succeeds ends the collection: after a failed one, Destroy stops once more.
    qv_result_t Stop();
    // Stops a started collection, then destroys the session; legal in every state.
    void Destroy();

private:
    static constexpr qv_result_t kInvalidArgument = 2;

    std::unique_ptr<IQvWrapper> wrapper_;
    qvlSession* session_ = nullptr;
    bool started_ = false;
};

}  // namespace qvmon
