// The engine's continuous "data-callback" writer: turns each period's metric
// messages into metric records (one per element; the samples of one
// accumulated series in a period combined into one over the period), registers
// every new metric's description with the telemetry library, packs the records
// of a period into one data bundle and hands the bundles, in order, to the
// library's data callback from a delivery thread of its own, so a slow
// callback never holds up the collection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/qvl_writer.h"
#include "collector_api.h"

class DataCallbackWriter : public QvlWriter {
 public:
  DataCallbackWriter();
  // Delivers the bundles still queued and stops the delivery thread.
  ~DataCallbackWriter() override;

  // Stores the three and starts delivering; nothing when the callback is null
  // or delivery already runs. Always 0.
  int SetDataCallback(collector_api::DataCallback callback, void* userData,
                      collector_api::IMetricDescriptionRegistry* registry);
  int init(const std::string& resultPath, bool continuous) override;
  // Packs the pending records into one bundle and queues it; nonzero (true).
  int flushContinuousResults(const pwr::SystemMetadata& system) override;
  // Delivers what is still queued (and records written since the last flush),
  // stops delivery and forgets the callback. 0.
  int fini() override;

  // True on the delivery thread (inside the application's callback).
  bool IsDeliveryThread() const { return std::this_thread::get_id() == m_deliveryThreadId.load(); }
  // The application ends the process from inside its callback: the delivery
  // thread never comes back, so a stop leaves it to the exit instead of
  // waiting for it. Called on the delivery thread.
  void LeaveDeliveryToExit();
  // The process is ending: no bundle, queued or to come, reaches the callback
  // any more. Any thread; for the rest of the process.
  void DropAtProcessEnd() { m_processEnding.store(true); }

 protected:
  void EmitValue(const MetricValue& value) override;

 private:
  void RegisterDescriptionIfNew(const halvorix::MetricIdCreator::Result& result, const MetricValue& value);
  // `next` of the same series added to `into`: their values and durations add up.
  static void Combine(MetricRecord& into, const MetricRecord& next);
  void EnqueueDataForCallback(_qvlDataBundle* bundle);
  void CallbackWriterThreadFunction();
  void StopDelivery();
  static void ReleaseBundle(_qvlDataBundle* bundle);

  std::vector<MetricRecord> m_pendingRecords;
  // Metric id -> index in m_pendingRecords of the period's combined record.
  std::unordered_map<uint64_t, size_t> m_periodSamples;
  collector_api::IMetricDescriptionRegistry* m_registry = nullptr;
  collector_api::DataCallback m_callback = nullptr;
  void* m_userData = nullptr;
  std::thread m_deliveryThread;
  std::mutex m_queueMutex;
  std::condition_variable m_queueCondition;
  std::deque<_qvlDataBundle*> m_queue;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_processEnding{false};
  std::atomic<std::thread::id> m_deliveryThreadId{};
  // Under m_queueMutex: the delivery thread has returned, or is ending the process.
  bool m_deliveryEnded = false;
  bool m_processExiting = false;
  std::condition_variable m_deliveryDone;
};
