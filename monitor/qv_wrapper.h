// The six session calls of the telemetry library behind an interface, so the
// rest of qvmon can be driven by a substitute in tests.
#pragma once

#include <qvl.h>

namespace qvmon {

class IQvWrapper {
public:
    virtual ~IQvWrapper() = default;
    virtual qv_result_t Initialize(qvlSession** session) = 0;
    virtual qv_result_t SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) = 0;
    virtual qv_result_t Configure(qvlSession* session, const char* config_json) = 0;
    virtual qv_result_t Start(qvlSession* session) = 0;
    virtual qv_result_t Stop(qvlSession* session) = 0;
    virtual qv_result_t Destroy(qvlSession* session) = 0;
};

class QvWrapper : public IQvWrapper {
public:
    qv_result_t Initialize(qvlSession** session) override { return qvlInitialize(session); }
    qv_result_t SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) override {
        return qvlSetDataCallback(session, callback, user_data);
    }
    qv_result_t Configure(qvlSession* session, const char* config_json) override {
        return qvlConfigure(session, config_json);
    }
    qv_result_t Start(qvlSession* session) override { return qvlStart(session); }
    qv_result_t Stop(qvlSession* session) override { return qvlStop(session); }
    qv_result_t Destroy(qvlSession* session) override { return qvlDestroy(session); }
};

}  // namespace qvmon
