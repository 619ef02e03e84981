// The plug-in's two exported entry points and its one collector object.
#include "zemetrics_api.h"

namespace {

zemetrics::ZemetricsAPI* g_zemetricsAPI = nullptr;

}  // namespace

extern "C" collector_api::CollectorAPI* GetCollectorAPIHandle() {
  if (g_zemetricsAPI == nullptr) {
    try {
      g_zemetricsAPI = new zemetrics::ZemetricsAPI();
    } catch (...) {
      return nullptr;  // the telemetry library reports a plug-in without a handle
    }
  }
  return g_zemetricsAPI;
}

extern "C" void FreeCollectorAPIHandle() {
  // A forked child's copy of the parent's collector is left as it is: its
  // destruction would join threads the child does not have.
  if (g_zemetricsAPI != nullptr && !g_zemetricsAPI->OwnedByThisProcess()) {
    process_end::KeepModuleLoaded(reinterpret_cast<const void*>(&FreeCollectorAPIHandle));
    return;
  }
  delete g_zemetricsAPI;
  g_zemetricsAPI = nullptr;
}
