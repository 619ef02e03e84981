#include "collector/data_callback_writer.h"

#include <algorithm>
#include <utility>

#include "plugins/writer_plugin_capability.h"
#include "system/system_metadata.h"

namespace {

constexpr const char* c_uuid = "554edb60-4aef-498a-a13e-e6a94bc5ebe6";
// Two records of one series meet when one begins where the other ended; their
// stamps, converted from the same clock ticks apart, may differ by rounding.
constexpr uint64_t c_meetToleranceNs = 1000;

uint64_t startOf(const MetricRecord& record) { return record.timestamp - std::min(record.duration, record.timestamp); }

}  // namespace

DataCallbackWriter::DataCallbackWriter() : QvlWriter(c_uuid) {
  addCapability(new pwr::WriterPluginCapability(
      {}, "data-callback", "Write data continuous trace information back to library interface", "", true));
}

DataCallbackWriter::~DataCallbackWriter() {
  StopDelivery();
  std::lock_guard<std::mutex> lock(m_queueMutex);
  for (_qvlDataBundle* bundle : m_queue) ReleaseBundle(bundle);
  m_queue.clear();
}

int DataCallbackWriter::SetDataCallback(collector_api::DataCallback callback, void* userData,
                                        collector_api::IMetricDescriptionRegistry* registry) {
  if (callback == nullptr || m_deliveryThread.joinable()) return 0;
  m_callback = callback;
  m_userData = userData;
  m_registry = registry;
  m_stop.exchange(false);
  m_lastPeriod = false;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_deliveryEnded = false;
    m_processExiting = false;
  }
  m_deliveryThread = std::thread(&DataCallbackWriter::CallbackWriterThreadFunction, this);
  m_deliveryThreadId.store(m_deliveryThread.get_id());
  return 0;
}

int DataCallbackWriter::init(const std::string&, bool) {
  m_lastReadings.clear();
  m_heldBack.clear();
  return 0;
}

void DataCallbackWriter::EmitValue(const MetricValue& value) {
  const halvorix::MetricIdCreator::Result result =
      GetMetricIdCreator().GetId(value.name, value.device, value.descriptor, value.unit);
  RegisterDescriptionIfNew(result, value);
  MetricRecord record{result.id, value.timestamp, value.duration, value.value};
  if (value.combination == Combination::InstantLevel) {
    // A reading at an instant stands for the time since its series' previous reading (none before the first).
    const auto [last, first] = m_lastReadings.emplace(result.id, value.timestamp);
    record.duration = first || value.timestamp < last->second ? 0 : value.timestamp - last->second;
    last->second = std::max(last->second, value.timestamp);
  }
  if (value.combination == Combination::None) {
    m_pendingRecords.push_back(record);
    return;
  }
  // A period's samples of one metric (a core sampled at the poll and again at
  // a context switch, or at each of its logical processors) become one record
  // that covers the period, so the application sees one sample per period.
  const auto [at, first] = m_periodSamples.emplace(result.id, m_pendingRecords.size());
  if (first) {
    m_pendingRecords.push_back(JoinHeldBack(record, value.combination));
  } else {
    Combine(m_pendingRecords[at->second], record, value.combination);
  }
}

void DataCallbackWriter::Combine(MetricRecord& into, const MetricRecord& next, Combination combination) {
  const uint64_t duration = into.duration + next.duration;
  if (combination == Combination::Sum) {
    into.value += next.value;
  } else if (duration == 0) {
    // Readings without a span yet (a series' first ones): the latest stands.
    into.value = next.value;
  } else {
    into.value = (into.value * static_cast<double>(into.duration) + next.value * static_cast<double>(next.duration)) /
                 static_cast<double>(duration);
  }
  // A sample's time stamp is where it ends: the combined one ends with the later.
  into.timestamp = std::max(into.timestamp, next.timestamp);
  into.duration = duration;
}

void DataCallbackWriter::RegisterDescriptionIfNew(const halvorix::MetricIdCreator::Result& result,
                                                  const MetricValue& value) {
  if (!result.created || m_registry == nullptr) return;
  m_registry->Register(MakeMetricDescriptionRecord(result.id, value.name, value.device, value.descriptor, value.unit));
}

// A rest held back at a period's end goes on in the next record of its series
// (a later period's: a period whose fetch found no sample of the series has
// none) when that record begins where the rest ended; a record that begins
// elsewhere (the series came back after a gap: a state held for a moment now
// and then) does not adjoin it, and the rest is dropped rather than folded in.
MetricRecord DataCallbackWriter::JoinHeldBack(const MetricRecord& record, Combination combination) {
  const auto held = m_heldBack.find(record.id);
  if (held == m_heldBack.end()) return record;
  MetricRecord joined = held->second;
  m_heldBack.erase(held);
  const uint64_t start = startOf(record);
  const uint64_t gap = start > joined.timestamp ? start - joined.timestamp : joined.timestamp - start;
  if (gap > c_meetToleranceNs) return record;
  Combine(joined, record, combination);
  return joined;
}

int DataCallbackWriter::flushContinuousResults(const pwr::SystemMetadata& system) {
  const bool last = std::exchange(m_lastPeriod, false);
  // After the last period no record goes on from a rest: it is dropped.
  if (last) m_heldBack.clear();
  if (m_callback == nullptr) {
    m_pendingRecords.clear();
    m_periodSamples.clear();
    m_heldBack.clear();
    return 1;
  }
  std::vector<MetricRecord> taken = std::move(m_pendingRecords);
  m_pendingRecords = std::vector<MetricRecord>();
  const std::unordered_map<uint64_t, size_t> combined = std::move(m_periodSamples);
  m_periodSamples.clear();
  if (!last) HoldBackShortRecords(taken, combined, uint64_t{system.continuousQuantumUs} * 1000);
  const size_t count = taken.size();
  if (count != 0) {
    auto bundle = std::make_unique<_qvlDataBundle>();
    bundle->count = static_cast<uint32_t>(count);
    bundle->records = std::move(taken);
    EnqueueDataForCallback(bundle.release());
  }
  m_pendingRecords.reserve(count);
  return 1;
}

// The period ends when the engine fetches the driver's records, which may fall
// between a core's two samples of one moment (the poll's and the context
// switch's right after it): the later one alone would be a row over a few
// microseconds. A combined record shorter than half a period therefore waits
// for the next record of its metric, which goes on from it.
void DataCallbackWriter::HoldBackShortRecords(std::vector<MetricRecord>& records,
                                              const std::unordered_map<uint64_t, size_t>& combined,
                                              uint64_t periodNs) {
  if (periodNs == 0) return;
  std::vector<bool> held(records.size(), false);
  for (const auto& [id, at] : combined) {
    held[at] = records[at].duration < periodNs / 2;
  }
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (held[i]) {
      m_heldBack.emplace(records[i].id, records[i]);
    } else {
      records[kept++] = records[i];
    }
  }
  records.resize(kept);
}

void DataCallbackWriter::EnqueueDataForCallback(_qvlDataBundle* bundle) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_queue.push_back(bundle);
  m_queueCondition.notify_one();
}

void DataCallbackWriter::CallbackWriterThreadFunction() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    // The stop flag is set under the queue lock, so a request that arrives
    // between this test and the wait cannot be missed.
    m_queueCondition.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
    // A stop ends delivery once everything queued before it was delivered.
    if (m_queue.empty()) {
      m_deliveryEnded = true;
      m_deliveryDone.notify_all();
      return;
    }
    _qvlDataBundle* bundle = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    if (m_callback != nullptr && !m_processEnding.load()) {
      try {
        m_callback(bundle, m_userData);
      } catch (...) {
        // The application's failure must not end delivery of later bundles.
      }
    }
    ReleaseBundle(bundle);
    lock.lock();
  }
}

void DataCallbackWriter::LeaveDeliveryToExit() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_processExiting = true;
  m_deliveryDone.notify_all();
}

// Waits until the delivery thread has delivered what is queued and returned;
// a delivery thread that is ending the process (exit() in the callback) is
// left to the exit: joining it would wait for ever.
void DataCallbackWriter::StopDelivery() {
  if (!m_deliveryThread.joinable()) return;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_stop.exchange(true);
    m_queueCondition.notify_all();
    if (!IsDeliveryThread()) m_deliveryDone.wait(lock, [this] { return m_deliveryEnded || m_processExiting; });
    ended = m_deliveryEnded;
  }
  m_deliveryThreadId.store(std::thread::id());
  if (ended) {
    m_deliveryThread.join();
  } else {
    m_deliveryThread.detach();
  }
}

int DataCallbackWriter::fini() {
  // Records written since the last flush go out; a rest held back at that
  // flush has no later period to go on in and is dropped.
  m_heldBack.clear();
  m_lastPeriod = false;
  if (m_callback != nullptr && !m_pendingRecords.empty()) {
    auto bundle = std::make_unique<_qvlDataBundle>();
    bundle->count = static_cast<uint32_t>(m_pendingRecords.size());
    bundle->records = std::move(m_pendingRecords);
    EnqueueDataForCallback(bundle.release());
  }
  StopDelivery();
  std::lock_guard<std::mutex> lock(m_queueMutex);
  for (_qvlDataBundle* bundle : m_queue) ReleaseBundle(bundle);
  m_queue.clear();
  m_callback = nullptr;
  m_userData = nullptr;
  m_registry = nullptr;
  m_pendingRecords.clear();
  m_periodSamples.clear();
  m_lastReadings.clear();
  return 0;
}

void DataCallbackWriter::ReleaseBundle(_qvlDataBundle* bundle) {
  for (char& c : bundle->magic) c = 0;
  delete bundle;
}
