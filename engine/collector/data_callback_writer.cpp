#include "collector/data_callback_writer.h"

#include <algorithm>
#include <utility>

#include "plugins/writer_plugin_capability.h"
#include "system/system_metadata.h"

namespace {

constexpr const char* c_uuid = "554edb60-4aef-498a-a13e-e6a94bc5ebe6";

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
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_deliveryEnded = false;
    m_processExiting = false;
  }
  m_deliveryThread = std::thread(&DataCallbackWriter::CallbackWriterThreadFunction, this);
  m_deliveryThreadId.store(m_deliveryThread.get_id());
  return 0;
}

int DataCallbackWriter::init(const std::string&, bool) { return 0; }

void DataCallbackWriter::EmitValue(const MetricValue& value) {
  const halvorix::MetricIdCreator::Result result =
      GetMetricIdCreator().GetId(value.name, value.device, value.descriptor, value.unit);
  RegisterDescriptionIfNew(result, value);
  const MetricRecord record{result.id, value.timestamp, value.duration, value.value};
  if (value.combination == Combination::None) {
    m_pendingRecords.push_back(record);
    return;
  }
  // A period's samples of one accumulated series (a package's residency
  // sampled at each of its processors) become one record over the period: the
  // application keeps one record per series and bundle.
  const auto [at, first] = m_periodSamples.emplace(result.id, m_pendingRecords.size());
  if (first) {
    m_pendingRecords.push_back(record);
  } else {
    Combine(m_pendingRecords[at->second], record);
  }
}

void DataCallbackWriter::Combine(MetricRecord& into, const MetricRecord& next) {
  into.value += next.value;
  // A sample's time stamp is where it ends: the combined one ends with the later.
  into.timestamp = std::max(into.timestamp, next.timestamp);
  into.duration += next.duration;
}

void DataCallbackWriter::RegisterDescriptionIfNew(const halvorix::MetricIdCreator::Result& result,
                                                  const MetricValue& value) {
  if (!result.created || m_registry == nullptr) return;
  m_registry->Register(MakeMetricDescriptionRecord(result.id, value.name, value.device, value.descriptor, value.unit));
}

int DataCallbackWriter::flushContinuousResults(const pwr::SystemMetadata&) {
  m_periodSamples.clear();
  if (m_callback == nullptr) {
    m_pendingRecords.clear();
    return 1;
  }
  std::vector<MetricRecord> taken = std::move(m_pendingRecords);
  m_pendingRecords = std::vector<MetricRecord>();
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
  // Records written since the last flush go out.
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
  return 0;
}

void DataCallbackWriter::ReleaseBundle(_qvlDataBundle* bundle) {
  for (char& c : bundle->magic) c = 0;
  delete bundle;
}
