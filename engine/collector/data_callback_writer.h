// The engine's continuous "data-callback" writer: turns each period's metric
// messages into metric records (the samples of one metric in a period combined
// into one over the period; a short rest at a period's end, but the last, held
// back for the record that goes on from it), registers every new metric's
// description with the telemetry library, packs the records of a period into
// one data bundle and hands the bundles, in order, to the library's data
// callback from a delivery thread of its own, so a slow callback never holds
// up the collection.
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

  // The next flush is the collection's last: a short rest in it goes out with
  // it, having no later period to join. On the collection's thread; a new
  // collection holds rests back again.
  void lastContinuousPeriodComing() override { m_lastPeriod = true; }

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
  static void Combine(MetricRecord& into, const MetricRecord& next, Combination combination);
  MetricRecord JoinHeldBack(const MetricRecord& record, Combination combination);
  void HoldBackShortRecords(std::vector<MetricRecord>& records, const std::unordered_map<uint64_t, size_t>& combined,
                            uint64_t periodNs);
  void EnqueueDataForCallback(_qvlDataBundle* bundle);
  void CallbackWriterThreadFunction();
  void StopDelivery();
  static void ReleaseBundle(_qvlDataBundle* bundle);

  std::vector<MetricRecord> m_pendingRecords;
  // Metric id -> index in m_pendingRecords of the period's combined record.
  std::unordered_map<uint64_t, size_t> m_periodSamples;
  // Metric id -> time stamp of the series' latest reading at an instant.
  std::unordered_map<uint64_t, uint64_t> m_lastReadings;
  // Metric id -> the short rest that ended an earlier period, waiting for the
  // next record of its series, which takes it in when it goes on from it.
  std::unordered_map<uint64_t, MetricRecord> m_heldBack;
  // On the collection's thread: the next flush is the collection's last.
  bool m_lastPeriod = false;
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
