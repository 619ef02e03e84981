// Writes one record-stream file without making producers wait for the disk:
// each producer thread encodes records at once into a staging block of its
// own, whole blocks move into the filling buffer under the lock, full buffers
// are queued for a writer thread, and a flush-timer thread collects staged
// bytes and hands over the filling buffer periodically. Only the writer thread
// (and, after it has stopped, the closing thread) writes to the file, so
// buffers reach it whole and in order.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_fence.h"
#include "encode_stream.h"
#include "record_types.h"
#include "utils/output_file.h"

template <class Record>
class AsyncFileWriter {
 public:
  struct Configuration {
    std::string path;                // file to create (emptied if it exists; through a link, its target)
    uint64_t bufferCapacity = 8192;  // bytes one buffer may hold before hand-over
    uint64_t flushIntervalMs = 100;  // period of the flush timer
    bool binary = true;              // binary form of the records
    bool flushAfterWrite = true;     // flush the file stream after each buffer
    uint64_t maxQueuedBuffers = 4;   // full buffers that may wait for the writer thread
    // Makes the file in place of opening `path` (a staged output's creation): a
    // descriptor for writing, or -1 with errno set. Called once, by the constructor.
    std::function<int()> create;
  };

  using SaveCallback = std::function<void(std::ostringstream&, const Record&, bool)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  struct Buffer {
    std::vector<char> data;
    std::atomic<uint64_t> size{0};
    std::atomic<bool> ready{false};
  };

  // Opens (truncates) or creates the file and starts both threads. Throws
  // std::runtime_error("Failed to open file: <path>") when it cannot be
  // opened.
  AsyncFileWriter(const Configuration& configuration, SaveCallback save, ErrorCallback onError = {});
  // Closes like close(), but reports a write error only to the error callback.
  ~AsyncFileWriter();

  AsyncFileWriter(const AsyncFileWriter&) = delete;
  AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

  // Encodes the record into this thread's staging block; a full block moves
  // into the filling buffer. When the queue of full buffers is at its limit,
  // waits until the writer thread takes one. Records offered once closing has
  // begun are dropped.
  void writeRecord(const Record& record);

  // Stops both threads, writes everything still in memory, closes the file.
  // Throws std::runtime_error naming the first write error (a full disk
  // included); later calls do nothing.
  void close();

  // The lock over the buffers and the queue; hold it around swapBuffers().
  std::mutex& mutex() { return m_mutex; }

  // Moves every staged record into the filling buffer and hands it to the
  // writer thread; nothing when there is nothing. The caller holds mutex().
  // Waits while the queue is at its limit.
  void swapBuffers() {
    takeAllStaged_i();
    handOver_i(true);
  }

 private:
  // Whole encoded records of one producer thread not yet in the filling
  // buffer. Only that thread appends and publishes `end`; whoever holds the
  // main mutex takes the bytes between `taken` and `end`. The block is
  // rewound only by its thread, under the main mutex, once all is taken.
  struct Staging {
    explicit Staging(std::thread::id owner, std::size_t capacity) : thread(owner), bytes(capacity) {}
    const std::thread::id thread;
    std::vector<char> bytes;
    alignas(64) std::atomic<uint64_t> end{0};
    std::atomic<int> calls{0};  // writeRecord calls of its thread in progress
    alignas(64) std::atomic<uint64_t> taken{0};
  };

  Staging* stagingOfThisThread_i();
  void stage_i(Staging& staging, const std::string& bytes);
  // Main mutex held: appends the staged bytes (or one record) to the
  // filling buffer, handing it over first when they do not fit.
  void takeStaged_i(Staging& staging);
  void takeAllStaged_i();
  void appendRecord_i(const std::string& bytes);

  // Producers that fill a buffer wake the writer thread only once half the
  // queue is taken, so it writes several buffers per wake-up; timer and
  // external hand-overs wake it at once.
  void handOver_i(bool wakeWriter);
  void flushBuffer(Buffer& buffer);
  void writerLoop();
  void flushTimerLoop();
  void recordWriteError_i(const std::string& message);
  bool callsInProgress_i();

  // Counts one thread's writeRecord calls in progress so closing waits for
  // them. Only that thread changes the count, so plain stores suffice; the
  // fence orders the count before the caller's read of the stop flag.
  class CallScope {
   public:
    explicit CallScope(std::atomic<int>& count) : m_count(count) {
      m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      call_fence::light();
    }
    ~CallScope() { m_count.store(m_count.load(std::memory_order_relaxed) - 1, std::memory_order_release); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    std::atomic<int>& m_count;
  };

  const Configuration m_config;
  const uint64_t m_queueLimit;
  const SaveCallback m_save;
  const ErrorCallback m_onError;
  FILE* m_file = nullptr;

  std::mutex m_mutex;
  std::condition_variable m_cv;          // writer thread: queue not empty or stop
  std::condition_variable_any m_spaceCv;  // swapBuffers: queue below its limit or stop
  Buffer m_buffers[2];
  std::atomic<int> m_active{0};
  std::deque<std::unique_ptr<Buffer>> m_queue;
  std::vector<std::unique_ptr<Buffer>> m_spare;  // written buffers kept for reuse

  std::mutex m_timerMutex;
  std::condition_variable m_timerCv;

  std::vector<std::unique_ptr<Staging>> m_staging;  // one per producer thread; guarded by m_mutex
  static constexpr std::size_t c_maxStaging = 16384;  // bytes one producer may stage
  const uint64_t m_serial = ++s_writers;  // tells this writer apart in the producers' caches
  inline static std::atomic<uint64_t> s_writers{0};

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_writeFailed{false};
  std::string m_writeError;  // first write error; guarded by m_mutex

  std::thread m_writerThread;
  std::thread m_timerThread;
};

template <class Record>
AsyncFileWriter<Record>::AsyncFileWriter(const Configuration& configuration, SaveCallback save,
                                         ErrorCallback onError)
    : m_config(configuration),
      m_queueLimit(configuration.maxQueuedBuffers > 0 ? configuration.maxQueuedBuffers : 1),
      m_save(std::move(save)),
      m_onError(std::move(onError)) {
  call_fence::prepare();
  for (Buffer& buffer : m_buffers) buffer.data.reserve(m_config.bufferCapacity);
  const int descriptor =
      m_config.create ? m_config.create()
                      : pwr::openOutputFile(m_config.path, pwr::OutputCreation::Truncate, pwr::OutputOptions{false, 0666, true});
  m_file = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
  if (m_file == nullptr) {
    if (descriptor >= 0) ::close(descriptor);
    throw std::runtime_error("Failed to open file: " + m_config.path);
  }
  try {
    m_writerThread = std::thread(&AsyncFileWriter::writerLoop, this);
    m_timerThread = std::thread(&AsyncFileWriter::flushTimerLoop, this);
  } catch (...) {
    close();
    throw;
  }
}

template <class Record>
AsyncFileWriter<Record>::~AsyncFileWriter() {
  try {
    close();
  } catch (const std::exception&) {
    // Already handed to the error callback when the write failed.
  }
}

template <class Record>
void AsyncFileWriter<Record>::writeRecord(const Record& record) {
  if (m_stop.load(std::memory_order_relaxed)) return;
  Staging* staging = stagingOfThisThread_i();
  if (staging == nullptr) return;
  CallScope call(staging->calls);
  if (m_stop.load(std::memory_order_relaxed)) return;

  // One reusable stream per thread; a nested call (a save callback that
  // writes to another writer) encodes on a stream of its own.
  static thread_local EncodeStream t_stream;
  static thread_local bool t_streamInUse = false;
  std::unique_ptr<EncodeStream> nested;
  if (t_streamInUse) nested = std::make_unique<EncodeStream>();
  EncodeStream& stream = nested != nullptr ? *nested : t_stream;
  struct Claim {
    bool* flag;
    ~Claim() {
      if (flag != nullptr) *flag = false;
    }
  } claim{&stream == &t_stream ? &t_streamInUse : nullptr};
  t_streamInUse = true;
  try {
    m_save(stream.fresh(), record, m_config.binary);
  } catch (const std::exception& e) {
    if (m_onError) m_onError(std::string("Serialization error: ") + e.what());
    return;
  }
  stage_i(*staging, stream.bytes());
}

template <class Record>
typename AsyncFileWriter<Record>::Staging* AsyncFileWriter<Record>::stagingOfThisThread_i() {
  // The counter's address tells apart copies of this code in different
  // modules, each numbering its writers from 1.
  struct Slot {
    const void* counter = nullptr;
    uint64_t writer = 0;
    Staging* staging = nullptr;
  };
  static thread_local Slot t_slots[4];
  static thread_local unsigned t_nextSlot = 0;
  for (const Slot& slot : t_slots) {
    if (slot.writer == m_serial && slot.counter == &s_writers) return slot.staging;
  }

  const std::thread::id self = std::this_thread::get_id();
  Staging* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return nullptr;
    for (const auto& staging : m_staging) {
      if (staging->thread == self) found = staging.get();
    }
    if (found == nullptr) {
      const std::size_t capacity = m_config.bufferCapacity < c_maxStaging ? m_config.bufferCapacity : c_maxStaging;
      m_staging.push_back(std::make_unique<Staging>(self, capacity));
      found = m_staging.back().get();
    }
  }
  t_slots[t_nextSlot] = Slot{&s_writers, m_serial, found};
  t_nextSlot = (t_nextSlot + 1) % 4;
  return found;
}

template <class Record>
void AsyncFileWriter<Record>::stage_i(Staging& staging, const std::string& bytes) {
  uint64_t end = staging.end.load(std::memory_order_relaxed);  // stored by this thread only
  if (staging.bytes.size() < end + bytes.size()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    takeStaged_i(staging);
    // Everything is taken and every taker holds the lock: rewind.
    staging.taken.store(0, std::memory_order_relaxed);
    staging.end.store(0, std::memory_order_relaxed);
    end = 0;
    if (staging.bytes.size() < bytes.size()) {
      appendRecord_i(bytes);
      return;
    }
  }
  std::memcpy(staging.bytes.data() + end, bytes.data(), bytes.size());
  staging.end.store(end + bytes.size(), std::memory_order_release);
}

template <class Record>
void AsyncFileWriter<Record>::takeStaged_i(Staging& staging) {
  for (;;) {
    // Read the range again after every hand-over: the lock was released
    // while it waited.
    const uint64_t end = staging.end.load(std::memory_order_acquire);
    const uint64_t from = staging.taken.load(std::memory_order_relaxed);
    if (end == from) return;
    Buffer& active = m_buffers[m_active];
    if (active.size > 0 && m_config.bufferCapacity < active.size + (end - from)) {
      handOver_i(false);
      continue;
    }
    active.data.insert(active.data.end(), staging.bytes.data() + from, staging.bytes.data() + end);
    active.size.store(active.data.size(), std::memory_order_relaxed);  // read under the lock only
    staging.taken.store(end, std::memory_order_relaxed);
    return;
  }
}

template <class Record>
void AsyncFileWriter<Record>::takeAllStaged_i() {
  // By index: a hand-over may wait, and a thread may add its block meanwhile.
  for (std::size_t i = 0; i < m_staging.size(); ++i) takeStaged_i(*m_staging[i]);
}

template <class Record>
void AsyncFileWriter<Record>::appendRecord_i(const std::string& bytes) {
  while (m_buffers[m_active].size > 0 && m_config.bufferCapacity < m_buffers[m_active].size + bytes.size()) {
    handOver_i(false);
  }
  Buffer& active = m_buffers[m_active];
  active.data.insert(active.data.end(), bytes.begin(), bytes.end());
  active.size.store(active.data.size(), std::memory_order_relaxed);  // read under the lock only
}

template <class Record>
void AsyncFileWriter<Record>::handOver_i(bool wakeWriter) {
  if (m_buffers[m_active].size == 0) {
    if (wakeWriter && !m_queue.empty()) m_cv.notify_one();  // buffers left below the wake mark
    return;
  }
  m_buffers[m_active].ready = true;
  if (m_queue.size() >= m_queueLimit) m_cv.notify_one();
  m_spaceCv.wait(m_mutex, [this] { return m_queue.size() < m_queueLimit || m_stop; });

  // Another caller may have handed the buffer over while this one waited.
  Buffer& filling = m_buffers[m_active];
  if (filling.size == 0) return;
  std::unique_ptr<Buffer> queued;
  if (m_spare.empty()) {
    queued = std::make_unique<Buffer>();
    queued->data.reserve(m_config.bufferCapacity);
  } else {
    queued = std::move(m_spare.back());
    m_spare.pop_back();
  }
  queued->data.swap(filling.data);  // the filling buffer gets the spare's storage
  queued->size = filling.size.load();
  queued->ready = true;
  m_queue.push_back(std::move(queued));

  filling.size = 0;
  filling.ready = false;
  m_active = 1 - m_active;
  if (wakeWriter || m_queue.size() >= (m_queueLimit + 1) / 2) m_cv.notify_one();
}

template <class Record>
void AsyncFileWriter<Record>::flushBuffer(Buffer& buffer) {
  if (buffer.size == 0 || m_file == nullptr) return;
  if (!m_writeFailed) {
    const size_t size = buffer.size;
    if (std::fwrite(buffer.data.data(), 1, size, m_file) != size ||
        (m_config.flushAfterWrite && std::fflush(m_file) != 0)) {
      throw std::runtime_error("cannot write " + m_config.path + ": " + std::strerror(errno));
    }
  }
  // After a failed write the file can no longer be trusted: the rest is discarded.
  buffer.data.clear();
  buffer.size = 0;
  buffer.ready = false;
}

template <class Record>
void AsyncFileWriter<Record>::recordWriteError_i(const std::string& message) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writeError.empty()) {
      m_writeError = message;
      first = true;
    }
  }
  m_writeFailed = true;
  if (first && m_onError) m_onError("Flush error: " + message);
}

template <class Record>
void AsyncFileWriter<Record>::writerLoop() {
  std::unique_ptr<Buffer> buffer;
  while (!m_stop) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (buffer != nullptr && m_spare.size() < 2) {
        buffer->data.clear();
        m_spare.push_back(std::move(buffer));
      }
      m_cv.wait(lock, [this] { return !m_queue.empty() || m_stop; });
      if (m_queue.empty()) return;
      buffer = std::move(m_queue.front());
      m_queue.pop_front();
      // Producers waiting for room resume once half the queue is free, not
      // after every buffer.
      if (m_queue.size() <= m_queueLimit / 2) m_spaceCv.notify_all();
    }
    if (buffer->ready) {
      try {
        flushBuffer(*buffer);
      } catch (const std::exception& e) {
        recordWriteError_i(e.what());
      }
    }
  }
}

template <class Record>
void AsyncFileWriter<Record>::flushTimerLoop() {
  while (!m_stop) {
    {
      std::unique_lock<std::mutex> lock(m_timerMutex);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.flushIntervalMs);
      m_timerCv.wait_until(lock, deadline, [this] { return m_stop.load(); });
      if (m_stop) return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    swapBuffers();
  }
}

template <class Record>
bool AsyncFileWriter<Record>::callsInProgress_i() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& staging : m_staging) {
    if (staging->calls != 0) return true;
  }
  return false;
}

template <class Record>
void AsyncFileWriter<Record>::close() {
  if (m_stop.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
    m_spaceCv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    m_timerCv.notify_all();
  }
  if (m_writerThread.joinable()) m_writerThread.join();
  if (m_timerThread.joinable()) m_timerThread.join();

  std::string error;
  {
    // Calls that passed the stop check finish quickly: every wait they may
    // be in ends on the stop flag.
    call_fence::heavy();
    while (callsInProgress_i()) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
      try {
        takeAllStaged_i();
        while (!m_queue.empty()) {
          flushBuffer(*m_queue.front());
          m_queue.pop_front();
        }
        for (Buffer& buffer : m_buffers) flushBuffer(buffer);
      } catch (const std::exception& e) {
        if (m_writeError.empty()) m_writeError = e.what();
      }
      m_queue.clear();
      if (std::fclose(m_file) != 0 && m_writeError.empty()) {
        m_writeError = "cannot write " + m_config.path + ": " + std::strerror(errno);
      }
      m_file = nullptr;
    }
    error = m_writeError;
  }
  if (!error.empty()) {
    if (!m_writeFailed.exchange(true) && m_onError) m_onError("Flush error: " + error);
    throw std::runtime_error(error);
  }
}

extern template class AsyncFileWriter<RecordVariant>;
