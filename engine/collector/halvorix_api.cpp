#include "collector/halvorix_api.h"

#include "collector/data_callback_writer.h"
#include "collector/library_logger.h"
#include "collector/qvl_file_writers.h"
#include "collector/result_file_claim.h"
#include "collector_interface/process_owned.h"
#include "system/system_metadata.h"

namespace {

// The session, which the threads of its collection and aggregation change: a
// forked child's exit leaves the parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<std::unique_ptr<HalvorixAPI>> s_apiHandleStorage;
std::unique_ptr<HalvorixAPI>& s_apiHandle = s_apiHandleStorage.get();
// A forked child's copy of its parent's session, left as it is when the library
// frees it there: destroying it would wait for threads the child does not have
// and remove the parent's files.
HalvorixAPI* s_parkedHandle = nullptr;

}  // namespace

extern "C" collector_api::CollectorAPI* GetCollectorAPIHandle() {
  if (s_apiHandle == nullptr) s_apiHandle = std::make_unique<HalvorixAPI>();
  return s_apiHandle.get();
}

extern "C" void FreeCollectorAPIHandle() {
  if (s_apiHandle != nullptr && !s_apiHandle->OwnedByThisProcess()) {
    process_end::KeepModuleLoaded(reinterpret_cast<const void*>(&FreeCollectorAPIHandle));
    s_parkedHandle = s_apiHandle.release();
    return;
  }
  s_apiHandle.reset();
}

HalvorixAPI::HalvorixAPI() = default;

void HalvorixAPI::EndCollectionAtExit() {
  // A forked child's stop would end its parent's collection over their shared control connection.
  if (s_apiHandle == nullptr || !s_apiHandle->OwnedByThisProcess()) return;
  DataCallbackWriter* writer = s_apiHandle->m_dataCallbackWriter.get();
  if (writer != nullptr) {
    // The host left without asking for the rest: its callback and user data may be gone with main's frame.
    writer->DropAtProcessEnd();
    // exit() inside the data callback: the stop must not wait for the thread that is running the exit.
    if (writer->IsDeliveryThread()) writer->LeaveDeliveryToExit();
  }
  s_apiHandle->EndAggregationAtExit();
  // Another thread may be stopping the collection already (the host inside qvlStop): the stop waits for it.
  s_apiHandle->StopCollection();
}

// Releases what the object holds, never the engine: the library frees the handle
// while the process exits, when the engine's statics may be gone already. A
// host releases the engine through Destroy. A collection still running is
// ended first, since its thread works on the objects released here.
HalvorixAPI::~HalvorixAPI() {
  if (m_state == SessionState::Collecting && OwnedByThisProcess()) StopCollection();
}

collector_api::CollectorIdentifier HalvorixAPI::GetCollectorIdentifier() { return collector_api::kHalvorixIdentifier; }

std::vector<std::unique_ptr<collector_api::Device>> HalvorixAPI::GetDevices() {
  std::vector<std::unique_ptr<collector_api::Device>> devices;
  devices.push_back(std::make_unique<collector_api::Device>());
  return devices;
}

std::vector<collector_api::CollectionCapability> HalvorixAPI::GetCapabilities() { return m_capabilities; }

int HalvorixAPI::SetDataCallback(collector_api::DataCallback callback, void* userData) {
  if (callback == nullptr) return collector_api::result::kInvalidArgument;
  m_dataCallback = callback;
  m_userData = userData;
  return collector_api::result::kSuccess;
}

int HalvorixAPI::StartCollectionPaused() { return collector_api::result::kNotSupported; }
int HalvorixAPI::PauseCollection() { return collector_api::result::kNotSupported; }
int HalvorixAPI::ResumeCollection() { return collector_api::result::kNotSupported; }

void HalvorixAPI::SetQvlContext(collector_api::IQvlContext* context) {
  if (context != nullptr) m_registry = context->GetMetricDescriptionRegistry();
}
