// The session calls over the telemetry library itself; linked only into the
// qvmon program, so qvmon_core and its tests need no library.
#pragma once

#include "qv_wrapper.h"

namespace qvmon {

class QvWrapper : public IQvWrapper {
public:
    qv_result_t Initialize(qvlSession** session) override;
    qv_result_t GetCapabilities(qvlSession* session, const char** capabilities_json) override;
    qv_result_t SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) override;
    qv_result_t Configure(qvlSession* session, const char* config_json) override;
    qv_result_t Start(qvlSession* session) override;
    qv_result_t Stop(qvlSession* session) override;
    qv_result_t Destroy(qvlSession* session) override;
};

}  // namespace qvmon
