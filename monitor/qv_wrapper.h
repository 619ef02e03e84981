// The six session calls of the telemetry library behind an interface, so the
// rest of qvmon can be driven by a substitute in tests. The implementation
// over the library (qvl_wrapper.h) belongs to the program, not to qvmon_core.
#pragma once

#include <qvl.h>

namespace qvmon {

class IQvWrapper {
public:
    virtual ~IQvWrapper() = default;
    virtual qv_result_t Initialize(qvlSession** session) = 0;
    virtual qv_result_t GetCapabilities(qvlSession* session, const char** capabilities_json) = 0;
    virtual qv_result_t SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) = 0;
    virtual qv_result_t Configure(qvlSession* session, const char* config_json) = 0;
    virtual qv_result_t Start(qvlSession* session) = 0;
    virtual qv_result_t Stop(qvlSession* session) = 0;
    virtual qv_result_t Destroy(qvlSession* session) = 0;
};

}  // namespace qvmon
