// Streaming side of the Level Zero test driver: contexts with their
// activated metric groups, host-visible notification events, metric
// streamers over the scenario's reports, value calculation and the device
// and metric clocks. Everything is deterministic: a streamer's data is the
// group's report list (read in slices of reportsPerRead, endlessly when the
// group repeats, each read taking the group's read delay), clocks advance by
// a fixed step per reading, and a notification event counts as signalled
// while its streamer holds data.
// Rule breaches a real driver would punish with undefined behaviour are
// counted and reported instead, so tests can prove they never happen.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_owned.h"
#include "test_driver.h"

namespace zetestdrv {

namespace {

// Plays the scenario's reports back through the Level Zero context, event, streamer and clock
// calls. One Streaming object, guarded by its mutex, holds what the calls create; a created
// object's address serves as its handle and is looked up before use. A caller creates a context,
// activates groups on a device, opens a streamer, perhaps with an event from a pool, then waits,
// reads and closes. Waiters sleep on one condition variable, which calls that can make an event
// ready or remove it notify. Value calculation uses only the caller's buffer and the group.
struct Streamer;

// Owned by a slot of its pool. MetricStreamerOpen sets the streamer pointer and
// MetricStreamerClose clears it, because signalled() follows it.
struct Event {
  bool hostSignalled = false;
  Streamer* streamer = nullptr;  // the open streamer that notifies through it
};

// A slot's position is the index given to EventCreate; a null slot is free.
struct EventPool {
  std::vector<std::unique_ptr<Event>> events;
};

// Holds, per device, the groups activated last. MetricStreamerOpen accepts no others.
struct Context {
  std::map<ze_device_handle_t, std::vector<zet_metric_group_handle_t>> active;
};

// The pointers own nothing: the context and event belong to Streaming, the group to the scenario.
struct Streamer {
  Context* context = nullptr;
  ze_device_handle_t device = nullptr;
  const MetricGroup* group = nullptr;
  Event* event = nullptr;
  // Counts every report delivered, so with a repeating group it runs past the list's size and the
  // read wraps it.
  size_t next = 0;  // position of the next report in the group's list

  // Gives what a single read could deliver now, not all that is left. With 5 reports,
  // reportsPerRead 2 and next at 4, it gives 1; if the group repeats, it gives 2. An empty list
  // gives 0 even when repeating.
  size_t waitingReports() const {
    const size_t total = group->reports.size();
    // The min keeps the unsigned subtraction from wrapping below zero.
    const size_t left = group->repeat ? total : total - std::min(next, total);
    return group->reportsPerRead == 0 ? left : std::min<size_t>(left, group->reportsPerRead);
  }
  // Three metrics make 24 bytes; a group without metrics makes 0, which the read has to guard
  // against before dividing.
  size_t reportBytes() const { return group->metrics.size() * sizeof(uint64_t); }
};

// The maps own their objects through unique_ptr and use the object's address as key, so erasing an
// entry frees the object and ends its handle at once.
struct Streaming {
  std::mutex mutex;
  std::condition_variable changed;  // an event was signalled or a streamer gained or lost data
  std::map<const void*, std::unique_ptr<Context>> contexts;
  std::map<const void*, std::unique_ptr<EventPool>> pools;
  // Live events across the pools. It lets a call check an event handle without reading the memory
  // behind it.
  std::set<const Event*> events;
  std::map<const void*, std::unique_ptr<Streamer>> streamers;
  // Keyed by device or by metric group handle, so each clock counts its own readings.
  std::map<const void*, uint64_t> clockReadings;
  std::map<ze_device_handle_t, uint64_t> deviceReads;  // reads that delivered data
  uint32_t misuse = 0;
};

// A thread may be waiting on `changed`, or changing the state, while the
// process forks: a child leaves its copy alone (process_owned.h).
Streaming& streaming() {
  static process_end::ProcessOwned<Streaming> s;
  return s.get();
}

// Runs under the streaming mutex.
void misuse(Streaming& s, const std::string& what) {
  ++s.misuse;
  const std::string line = "[ze-testdriver] misuse: " + what + "\n";
  // The line is built whole and written in one call so that its parts stay together, then flushed
  // so that it is out before anything else happens.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The handle is only compared as a key, never followed, so a handle already destroyed simply
// yields null. The caller holds the streaming mutex.
template <class T>
T* find(std::map<const void*, std::unique_ptr<T>>& objects, const void* handle) {
  const auto it = objects.find(handle);
  return it == objects.end() ? nullptr : it->second.get();
}

// Runs under the streaming mutex.
bool deviceLost(Streaming& s, ze_device_handle_t handle) {
  // A device handle is the address of its scenario Device.
  const uint32_t after = reinterpret_cast<const Device*>(handle)->lostAfterReads;
  // With lostAfterReads at 2, two reads deliver data and the next call that checks finds the
  // device lost. A limit of 0 stops at the first test, so such a device is never lost.
  return after != 0 && s.deviceReads[handle] >= after;
}

// Either source is enough. EventHostReset clears only the host flag, so an event whose streamer
// still holds data stays signalled after a reset.
bool signalled(const Event& event) {
  return event.hostSignalled || (event.streamer != nullptr && event.streamer->waitingReports() > 0);
}

// Every result but success and the two that still deliver: a warning about
// dropped data and "not ready".
bool isError(ze_result_t result) {
  return result != ZE_RESULT_SUCCESS && result != ZE_RESULT_WARNING_DROPPED_DATA && result != ZE_RESULT_NOT_READY;
}

// Undoes the encoding of rawWordOf: the type picks the union member and how the word is read.
void fillValue(zet_typed_value_t& out, uint32_t valueType, uint64_t word) {
  out.type = static_cast<zet_value_type_t>(valueType);
  // Cleared first so that the bytes a narrower member leaves alone are zero.
  out.value.ui64 = 0;
  double number = 0;
  // Copies the bits without converting them; the result is used only for the two float types.
  std::memcpy(&number, &word, sizeof(number));
  switch (valueType) {
    case 0: out.value.ui32 = static_cast<uint32_t>(word); break;
    // The word holds a double even for float32: 0x3FF8000000000000 is read as 1.5 and then
    // narrowed.
    case 2: out.value.fp32 = static_cast<float>(number); break;
    case 3: out.value.fp64 = number; break;
    case 4: out.value.b8 = static_cast<ze_bool_t>(word); break;
    default: out.value.ui64 = word; break;
  }
}

// A read of data takes the group's readDelayUs, outside the lock as a device's
// transfer would: what a repeating group delivers then follows the time spent
// reading, not how fast the machine runs.
void DelayRead(Streaming& s, zet_metric_streamer_handle_t handle) {
  uint32_t delayUs = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown handle leaves the delay at 0; the caller's own lookup reports it afterwards.
    if (const Streamer* streamer = find(s.streamers, handle)) delayUs = streamer->group->readDelayUs;
  }
  // The delay was copied out, so the sleep touches no shared state and other threads can signal,
  // read or close meanwhile.
  if (delayUs != 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
}

}  // namespace

// Returns the state to that of a fresh start: handles given out before become unknown, clocks
// begin again at their start values and lost devices have no reads counted against them.
void ResetStreaming() {
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.contexts.clear();
  s.pools.clear();
  s.events.clear();
  s.streamers.clear();
  s.clockReadings.clear();
  s.deviceReads.clear();
  s.misuse = 0;
}

// Breaches counted since the process began or since the last ResetStreaming.
uint32_t MisuseCount() {
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.misuse;
}

ze_result_t ZE_APICALL DeviceGetGlobalTimestamps(ze_device_handle_t handle, uint64_t* host, uint64_t* deviceTime) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (host == nullptr || deviceTime == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  // Success is 0, so any forced code, even a warning, ends the call here before the clock moves.
  if (const ze_result_t r = ForcedResult("zeDeviceGetGlobalTimestamps")) return r;
  const Device& device = *reinterpret_cast<const Device*>(handle);
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The count is taken before it grows, so the first reading is the start value itself. Start 1000
  // and step 50 give 1000, 1050, 1100.
  const uint64_t n = s.clockReadings[handle]++;
  *deviceTime = device.clockStart + n * device.clockStep;
  *host = *deviceTime;
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricGroupGetGlobalTimestampsExp(zet_metric_group_handle_t handle, ze_bool_t,
                                                         uint64_t* global, uint64_t* metric) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (global == nullptr || metric == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zetMetricGroupGetGlobalTimestampsExp")) return r;
  const MetricGroup& group = *reinterpret_cast<const MetricGroup*>(handle);
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  // One count drives both clocks, so a pair always belongs to the same reading. With starts 0 and
  // 500 and steps 10 and 20, the third call gives 20 and 540.
  const uint64_t n = s.clockReadings[handle]++;
  *global = group.globalClockStart + n * group.globalClockStep;
  *metric = group.metricClockStart + n * group.metricClockStep;
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL ContextCreate(ze_driver_handle_t driver, const ze_context_desc_t* desc,
                                     ze_context_handle_t* context) {
  if (driver == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (desc == nullptr || context == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zeContextCreate")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto created = std::make_unique<Context>();
  *context = reinterpret_cast<ze_context_handle_t>(created.get());
  // std::move alone moves nothing, so created.get() still gives the address whichever argument is
  // evaluated first.
  s.contexts.emplace(created.get(), std::move(created));
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL ContextDestroy(ze_context_handle_t handle) {
  // Not returned at once: the context is removed even when a failure is forced, and the code is
  // handed back at the end. The other destroy calls and MetricStreamerClose do the same.
  const ze_result_t forcedResult = ForcedResult("zeContextDestroy");
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  Context* context = find(s.contexts, handle);
  if (context == nullptr) {
    misuse(s, "zeContextDestroy of an unknown context");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // Each open streamer counts as its own breach, so two of them add 2; the context is removed all
  // the same.
  for (const auto& entry : s.streamers) {
    if (entry.second->context == context) misuse(s, "context destroyed while a streamer is open on it");
  }
  s.contexts.erase(handle);
  return isError(forcedResult) ? forcedResult : ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL ContextActivateMetricGroups(zet_context_handle_t handle, zet_device_handle_t device,
                                                   uint32_t count, zet_metric_group_handle_t* groups) {
  if (count > 0 && groups == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zetContextActivateMetricGroups")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  Context* context = find(s.contexts, handle);
  if (context == nullptr) {
    misuse(s, "metric groups activated on an unknown context");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // A count of 0 deactivates the device's groups, which is a breach while a streamer on this
  // context and device is open.
  if (count == 0) {
    for (const auto& entry : s.streamers) {
      if (entry.second->context == context && entry.second->device == device) {
        misuse(s, "metric groups deactivated while a streamer of the device is open");
      }
    }
  }
  // Replaces the device's earlier list and does not add to it, so a caller names all the groups it
  // wants in one call. With count 0, groups may be null and the range is empty.
  context->active[device].assign(groups, groups + count);
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventPoolCreate(ze_context_handle_t context, const ze_event_pool_desc_t* desc, uint32_t,
                                       ze_device_handle_t*, ze_event_pool_handle_t* pool) {
  if (context == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (desc == nullptr || pool == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zeEventPoolCreate")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto created = std::make_unique<EventPool>();
  // Makes count null slots; an event exists only once EventCreate fills one.
  created->events.resize(desc->count);
  *pool = reinterpret_cast<ze_event_pool_handle_t>(created.get());
  s.pools.emplace(created.get(), std::move(created));
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventPoolDestroy(ze_event_pool_handle_t handle) {
  const ze_result_t forcedResult = ForcedResult("zeEventPoolDestroy");
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  EventPool* pool = find(s.pools, handle);
  if (pool == nullptr) {
    misuse(s, "zeEventPoolDestroy of an unknown pool");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // Each slot still filled counts as a breach, so a caller destroys the events first and then
  // their pool.
  for (const auto& event : pool->events) {
    if (event) misuse(s, "event pool destroyed before its event");
  }
  s.pools.erase(handle);
  return isError(forcedResult) ? forcedResult : ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventCreate(ze_event_pool_handle_t handle, const ze_event_desc_t* desc,
                                   ze_event_handle_t* event) {
  if (desc == nullptr || event == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zeEventCreate")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  EventPool* pool = find(s.pools, handle);
  if (pool == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  // An index past the end or a slot in use is refused without counting misuse. Destroying the
  // event frees its slot for another EventCreate.
  if (desc->index >= pool->events.size() || pool->events[desc->index]) return ZE_RESULT_ERROR_INVALID_ARGUMENT;
  pool->events[desc->index] = std::make_unique<Event>();
  // Registered here because the other event calls accept only pointers found in this set.
  s.events.insert(pool->events[desc->index].get());
  *event = reinterpret_cast<ze_event_handle_t>(pool->events[desc->index].get());
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventDestroy(ze_event_handle_t handle) {
  const ze_result_t forcedResult = ForcedResult("zeEventDestroy");
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* event = reinterpret_cast<Event*>(handle);
  // The cast pointer must not be followed until this test has found it among the live events.
  if (s.events.count(event) == 0) {
    misuse(s, "zeEventDestroy of an unknown event");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  if (event->streamer != nullptr) misuse(s, "event destroyed while its streamer is open");
  s.events.erase(event);
  // An event does not know its pool, so the slots of every pool are searched for it.
  for (auto& entry : s.pools) {
    for (auto& slot : entry.second->events) {
      if (slot.get() == event) slot.reset();
    }
  }
  // Wakes threads waiting on this event, which then find it gone and stop waiting.
  s.changed.notify_all();
  return isError(forcedResult) ? forcedResult : ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventHostSignal(ze_event_handle_t handle) {
  if (const ze_result_t r = ForcedResult("zeEventHostSignal")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* event = reinterpret_cast<Event*>(handle);
  if (s.events.count(event) == 0) {
    misuse(s, "zeEventHostSignal of an unknown event");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  event->hostSignalled = true;
  // All waiters share one condition variable, so all are woken and each tests its own event again.
  s.changed.notify_all();
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL EventHostSynchronize(ze_event_handle_t handle, uint64_t timeoutNs) {
  if (const ze_result_t r = ForcedResult("zeEventHostSynchronize")) return r;
  Streaming& s = streaming();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto* event = reinterpret_cast<Event*>(handle);
  if (s.events.count(event) == 0) {
    misuse(s, "zeEventHostSynchronize of an unknown event");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // Checked before the wait, so a lost device is reported at once and not after the timeout.
  if (event->streamer != nullptr && deviceLost(s, event->streamer->device)) return ZE_RESULT_ERROR_DEVICE_LOST;
  // The lock is released during the wait, so the event may be destroyed meanwhile. The set is
  // tested first, which keeps signalled() from reading a freed event. A timeout of 0 tests once
  // and returns.
  const bool ready = s.changed.wait_for(lock, std::chrono::nanoseconds(timeoutNs), [&] {
    return s.events.count(event) == 0 || signalled(*event);
  });
  // Has to come before ready is used, because a destroyed event also ends the wait with ready set
  // to true.
  if (s.events.count(event) == 0) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  return ready ? ZE_RESULT_SUCCESS : ZE_RESULT_NOT_READY;
}

ze_result_t ZE_APICALL EventHostReset(ze_event_handle_t handle) {
  if (const ze_result_t r = ForcedResult("zeEventHostReset")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* event = reinterpret_cast<Event*>(handle);
  if (s.events.count(event) == 0) {
    misuse(s, "zeEventHostReset of an unknown event");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // Needs no notify, since clearing the flag cannot make a waiter ready.
  event->hostSignalled = false;
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricStreamerOpen(zet_context_handle_t contextHandle, zet_device_handle_t device,
                                          zet_metric_group_handle_t group, zet_metric_streamer_desc_t* desc,
                                          ze_event_handle_t notification, zet_metric_streamer_handle_t* streamer) {
  if (group == nullptr || device == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (desc == nullptr || streamer == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zetMetricStreamerOpen")) return r;
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  Context* context = find(s.contexts, contextHandle);
  if (context == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  // A device with nothing activated gets an empty list here, and the search below then refuses the
  // group.
  const auto& active = context->active[device];
  if (std::find(active.begin(), active.end(), group) == active.end()) {
    misuse(s, "streamer opened on a metric group that is not activated");
    return ZE_RESULT_ERROR_INVALID_ARGUMENT;
  }
  auto* event = reinterpret_cast<Event*>(notification);
  // A null event is allowed: such a streamer is read without notification.
  if (event != nullptr && s.events.count(event) == 0) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  const MetricGroup* metricGroup = reinterpret_cast<const MetricGroup*>(group);
  if (metricGroup->maxNotifyEveryNReports != 0) {
    // Written back into the caller's descriptor, so the caller sees the value in force. With a
    // limit of 10, a request for 100 becomes 10 and one for 5 stays.
    desc->notifyEveryNReports = std::min(desc->notifyEveryNReports, metricGroup->maxNotifyEveryNReports);
  }
  auto created = std::make_unique<Streamer>();
  created->context = context;
  created->device = device;
  created->group = metricGroup;
  created->event = event;
  // From here on the streamer's waiting reports count as a signal of this event.
  if (event != nullptr) event->streamer = created.get();
  *streamer = reinterpret_cast<zet_metric_streamer_handle_t>(created.get());
  s.streamers.emplace(created.get(), std::move(created));
  // A streamer may hold reports from the moment it opens, so a thread already waiting on the event
  // can become ready now.
  s.changed.notify_all();
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricStreamerClose(zet_metric_streamer_handle_t handle) {
  const ze_result_t forcedResult = ForcedResult("zetMetricStreamerClose");
  Streaming& s = streaming();
  std::lock_guard<std::mutex> lock(s.mutex);
  Streamer* streamer = find(s.streamers, handle);
  if (streamer == nullptr) {
    misuse(s, "zetMetricStreamerClose of an unknown streamer");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  // Unlinked before the streamer is freed, since signalled() would otherwise follow a dead
  // pointer.
  if (streamer->event != nullptr) streamer->event->streamer = nullptr;
  s.streamers.erase(handle);
  s.changed.notify_all();
  return isError(forcedResult) ? forcedResult : ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricStreamerReadData(zet_metric_streamer_handle_t handle, uint32_t maxReports,
                                              size_t* size, uint8_t* data) {
  if (size == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  // "zetMetricStreamerReadData" forces every call; "...#size"/"...#data" only
  // the size queries or the reads.
  const ze_result_t forcedResult = ForcedResult(
      data == nullptr || *size == 0 ? "zetMetricStreamerReadData#size" : "zetMetricStreamerReadData#data");
  const ze_result_t forcedAny = ForcedResult("zetMetricStreamerReadData");
  // The code for the specific kind of call wins over the one for every call.
  const ze_result_t result = forcedResult != ZE_RESULT_SUCCESS ? forcedResult : forcedAny;
  // A forced dropped-data warning or "not ready" goes on: the read delivers as usual and returns
  // that code with the data.
  if (isError(result)) return result;
  Streaming& s = streaming();
  if (data != nullptr && *size != 0) DelayRead(s, handle);
  std::lock_guard<std::mutex> lock(s.mutex);
  // Looked up only after the delay, because another thread may have closed the streamer during the
  // sleep.
  Streamer* streamer = find(s.streamers, handle);
  if (streamer == nullptr) {
    misuse(s, "zetMetricStreamerReadData of a closed or unknown streamer");
    return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  }
  if (deviceLost(s, streamer->device)) return ZE_RESULT_ERROR_DEVICE_LOST;
  const size_t reportBytes = streamer->reportBytes();
  // Reports without metrics have no bytes, so nothing counts as waiting.
  const size_t waiting = reportBytes == 0 ? 0 : streamer->waitingReports();
  // A size query consumes nothing. Two waiting reports of three metrics give 48 bytes.
  if (data == nullptr || *size == 0) {
    *size = waiting * reportBytes;
    return result;
  }
  // The smallest of three limits, in whole reports. With 4 waiting, 100 bytes of room at 24 a
  // report and maxReports 3, it is 3. The max with 1 prevents a division by zero.
  const size_t count = std::min({waiting, *size / std::max<size_t>(reportBytes, 1), size_t{maxReports}});
  const auto& reports = streamer->group->reports;
  for (size_t i = 0; i < count; ++i) {
    // Wraps a repeating list: with 3 reports and next at 4, it takes the report at index 1. A
    // count above 0 means the list is not empty.
    const auto& report = reports[streamer->next % reports.size()];
    std::memcpy(data + i * reportBytes, report.data(), reportBytes);
    ++streamer->next;
  }
  *size = count * reportBytes - std::min<size_t>(streamer->group->shortReadBytes, count * reportBytes);
  // Empty reads do not bring the device closer to being lost.
  if (count > 0) ++s.deviceReads[streamer->device];
  return result;
}

ze_result_t ZE_APICALL MetricGroupCalculateMetricValues(zet_metric_group_handle_t handle,
                                                        zet_metric_group_calculation_type_t, size_t rawSize,
                                                        const uint8_t* raw, uint32_t* count,
                                                        zet_typed_value_t* values) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (raw == nullptr || count == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = ForcedResult("zetMetricGroupCalculateMetricValues")) return r;
  const MetricGroup& group = *reinterpret_cast<const MetricGroup*>(handle);
  const size_t m = group.metrics.size();
  // Without metrics a report has no length, and the division below would be by zero.
  if (m == 0) return ZE_RESULT_ERROR_INVALID_ARGUMENT;
  const size_t reportBytes = m * sizeof(uint64_t);
  if (rawSize < reportBytes) return ZE_RESULT_ERROR_INVALID_SIZE;
  // Dividing first drops a partial report at the end. Two metrics make 16-byte reports, so 40 raw
  // bytes hold 2 whole reports, or 4 values.
  const size_t whole = rawSize / reportBytes * m;
  const size_t total = whole + group.extraValues;
  // Asks only for the number of values, extra ones included, so that the caller can size its
  // array.
  if (*count == 0 || values == nullptr) {
    *count = static_cast<uint32_t>(total);
    return ZE_RESULT_SUCCESS;
  }
  // A smaller array receives the first values only, and count then tells how many were written.
  const size_t n = std::min<size_t>(*count, total);
  for (size_t k = 0; k < n; ++k) {
    // Values beyond the whole reports (the start of one the driver cut) are zeros.
    uint64_t word = 0;
    // Copied bytewise because the caller's buffer need not be aligned for 64-bit words.
    if (k < whole) std::memcpy(&word, raw + k * sizeof(uint64_t), sizeof(word));
    // Values run report by report in metric order, so with two metrics value 3 belongs to the
    // metric at index 1. Extra values go on through the same cycle of types.
    fillValue(values[k], group.metrics[k % m].valueType, word);
  }
  *count = static_cast<uint32_t>(n);
  return ZE_RESULT_SUCCESS;
}

}  // namespace zetestdrv
