// A collection the process leaves running when it exits (a return from main, or
// exit() on any thread) is ended then as a stop ends it, before the statics it
// uses (the Level Zero loader's among them) are gone; record files that no
// aggregation completed are removed. Only in the process that started it: a
// forked child's copy has none of its threads, and its files are the
// parent's (process_end.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "zemetrics_api.h"

namespace zemetrics {

namespace {

// Static storage without a destructor: an object freed late in the exit still
// finds it. A collecting object beyond the first kWatched is not watched.
constexpr size_t kWatched = 16;
std::mutex g_mutex;
std::array<ZemetricsAPI*, kWatched> g_watched{};

void endCollectionsAtExit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (ZemetricsAPI*& object : g_watched) {
    if (object != nullptr) object->EndAtExit();
    object = nullptr;
  }
}

}  // namespace

void ZemetricsAPI::WatchForExit() {
  m_owner.Claim();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Exit handlers run in the reverse order of their registration: registered at
  // the first start, after the loader was bound, this one runs before the
  // loader's statics are destroyed.
  static const bool s_registered = std::atexit(&endCollectionsAtExit) == 0;
  (void)s_registered;
  if (std::find(g_watched.begin(), g_watched.end(), this) != g_watched.end()) return;
  const auto free = std::find(g_watched.begin(), g_watched.end(), nullptr);
  if (free != g_watched.end()) *free = this;
}

void ZemetricsAPI::ForgetAtExit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::replace(g_watched.begin(), g_watched.end(), this, static_cast<ZemetricsAPI*>(nullptr));
}

bool ZemetricsAPI::OwnedByThisProcess() const { return m_owner.IsThisProcess(); }

void ZemetricsAPI::EndAtExit() {
  // The slot lock too may be held by a thread the child does not have.
  if (!m_owner.IsThisProcess()) return;
  guarded("EndAtExit", [this] {
    if (collecting) {
      m_log.info("The process exits during the collection: stopping it");
      stopCollection();
    }
    // Nothing is aggregated any more: what was not completed goes.
    dropRecordFiles();
    run_state = RunState::kNotStarted;
    return static_cast<int>(collector_api::result::kSuccess);
  });
}

ZemetricsAPI::~ZemetricsAPI() {
  ForgetAtExit();
  if (collecting) StopCollection();
  stop_requested = true;
  for (device_collection_t& device : devices) {
    if (device.thread.joinable()) device.thread.join();
  }
}

}  // namespace zemetrics
