/*
 * Forwards each session call straight to the library function of the same purpose and returns its
 * result code unchanged. It holds no state and checks no arguments; QvSessionManager does the
 * null-session checks and tracks whether collection is started before calling in here.
 */
#include "qvl_wrapper.h"

namespace qvmon {

qv_result_t QvWrapper::Initialize(qvlSession** session) { return qvlInitialize(session); }

qv_result_t QvWrapper::GetCapabilities(qvlSession* session, const char** capabilities_json) {
    return qvlGetCapabilities(session, capabilities_json);
}

qv_result_t QvWrapper::SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) {
    return qvlSetDataCallback(session, callback, user_data);
}

qv_result_t QvWrapper::Configure(qvlSession* session, const char* config_json) {
    return qvlConfigure(session, config_json);
}

qv_result_t QvWrapper::Start(qvlSession* session) { return qvlStart(session); }

qv_result_t QvWrapper::Stop(qvlSession* session) { return qvlStop(session); }

qv_result_t QvWrapper::Destroy(qvlSession* session) { return qvlDestroy(session); }

}  // namespace qvmon
