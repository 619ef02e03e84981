/*
 * Guards the library session with two pieces of state: the session pointer, null before
 * initialization and after Destroy, and the started flag. Calls that need a session return
 * kInvalidArgument without reaching the wrapper when the pointer is null. The expected order is
 * Initialize, Configure and SetDataCallback, Start, Stop, Destroy.
 */
#include "qv_session_manager.h"

namespace qvmon {

QvSessionManager::QvSessionManager(std::unique_ptr<IQvWrapper> wrapper) : wrapper_(std::move(wrapper)) {}

// The wrapper is a member, so it still exists while this body runs.
QvSessionManager::~QvSessionManager() { Destroy(); }

qv_result_t QvSessionManager::Initialize() { return wrapper_->Initialize(&session_); }

qv_result_t QvSessionManager::GetCapabilities(std::string& document) {
    if (session_ == nullptr) {
        return kInvalidArgument;
    }
    const char* text = nullptr;
    const qv_result_t result = wrapper_->GetCapabilities(session_, &text);
    // Copies the text into the caller's string; a failure or a null pointer leaves it empty.
    document = result == 0 && text != nullptr ? text : "";
    return result;
}

qv_result_t QvSessionManager::SetDataCallback(qvlDataCallback callback, void* user_data) {
    if (session_ == nullptr) {
        return kInvalidArgument;
    }
    return wrapper_->SetDataCallback(session_, callback, user_data);
}

qv_result_t QvSessionManager::Configure(const std::string& document) {
    if (session_ == nullptr) {
        return kInvalidArgument;
    }
    return wrapper_->Configure(session_, document.c_str());
}

qv_result_t QvSessionManager::Start() {
    if (session_ == nullptr) {
        return kInvalidArgument;
    }
    const qv_result_t result = wrapper_->Start(session_);
    if (result == 0) {
        started_ = true;
    }
    return result;
}

qv_result_t QvSessionManager::Stop() {
    if (!started_) {
        return 0;
    }
    const qv_result_t result = wrapper_->Stop(session_);
    if (result == 0) {
        started_ = false;
    }
    return result;
}

void QvSessionManager::Destroy() {
    if (session_ == nullptr) {
        return;
    }
    if (started_ && wrapper_->Stop(session_) == 0) {
        started_ = false;
    }
    // The session is destroyed even if the stop above failed. Clearing the pointer afterwards
    // turns a second Destroy, such as the destructor's, into a no-op.
    wrapper_->Destroy(session_);
    session_ = nullptr;
    started_ = false;
}

}  // namespace qvmon
