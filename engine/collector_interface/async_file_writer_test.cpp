/*
 * Checks AsyncFileWriter against real files: a test feeds it records and then compares the file
 * with the same records encoded directly, or walks the 33-byte binary metric records and checks
 * the ids in them. The fixture supplies a fresh directory and a basic configuration, and each test
 * then picks the buffer capacity, queue limit and timer that force the hand-over path it is after.
 * Buffers reach the file asynchronously, so contents are compared only after the writer is closed
 * or destroyed. Tests of hand-over without closing instead poll the file size, up to a deadline.
 */
#include "async_file_writer.h"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_io.h"

namespace {

namespace fs = std::filesystem;
using Writer = AsyncFileWriter<RecordVariant>;

class AsyncFileWriterTest : public ::testing::Test {
 protected:
  // Names the directory after the running test, so tests do not share files, and clears what an
  // earlier aborted run may have left. A parameterized test's name contains a slash, which makes
  // the path nested and needs create_directories.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    m_dir = fs::path(tmp != nullptr ? tmp : "/tmp") /
            ("afw_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Sets only the path and the format; whatever a test does not override keeps the writer's own
  // default.
  Writer::Configuration config(bool binary = true) const {
    Writer::Configuration c;
    c.path = (m_dir / "out.bin").string();
    c.binary = binary;
    return c;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Uses the same callback the writers are given, so a mismatch with the file points to buffering
  // or ordering, not to the record format.
  static std::string encode(const RecordVariant& record, bool binary) {
    std::ostringstream out;
    custom_io::save_callback(out, record, binary);
    return out.str();
  }

  fs::path m_dir;
};

// Records of varied sizes: metrics and descriptions with names of 0..199 bytes.
RecordVariant sampleRecord(uint32_t i) {
  // Every fifth record is a description whose length follows i: 30 gives thirty times 'e' (30 % 26
  // = 4), while 0 and 200 give an empty name. The uneven sizes make buffer boundaries fall at
  // changing places.
  if (i % 5 == 0) {
    MetricDescriptionRecord d;
    d.id = i;
    d.name = std::string(i % 200, static_cast<char>('a' + i % 26));
    d.unit = "mW";
    return d;
  }
  return MetricRecord{i, uint64_t{i} * 1000, 7, i * 0.5};
}

struct OrderCase {
  const char* name;
  uint64_t capacity;
  uint64_t maxQueued;
  bool binary;
  bool flushAfterWrite;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class AsyncFileWriterOrder : public AsyncFileWriterTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AsyncFileWriterOrder, KeepsOneThreadsRecordsInOrderAcrossSwapsFullQueueAndFinalDrain) {
  const OrderCase& p = GetParam();
  Writer::Configuration c = config(p.binary);
  c.bufferCapacity = p.capacity;
  c.maxQueuedBuffers = p.maxQueued;
  c.flushAfterWrite = p.flushAfterWrite;
  c.flushIntervalMs = 1;  // the timer competes with the producer for swaps
  std::string expected;
  {
    // The single producer makes the expected file simply the concatenation of the encodings in
    // call order, whichever of timer, full buffer or close hands a buffer over.
    Writer writer(c, custom_io::save_callback);
    for (uint32_t i = 0; i < 5000; ++i) {
      const RecordVariant record = sampleRecord(i);
      expected += encode(record, p.binary);
      writer.writeRecord(record);
    }
    writer.close();
  }
  EXPECT_EQ(readFile(c.path), expected);
}

// In binary form 40 bytes hold one 33-byte metric record, and 16 bytes hold none, so there even a
// lone record exceeds the capacity. A queue limit of 0 has to work rather than block the producer
// forever.
INSTANTIATE_TEST_SUITE_P(
    Buffering, AsyncFileWriterOrder,
    ::testing::Values(OrderCase{"tiny_buffers_queue_of_one", 40, 1, true, false},
                      OrderCase{"record_larger_than_buffer", 16, 2, true, true},
                      OrderCase{"queue_limit_zero_is_one", 64, 0, false, false},
                      OrderCase{"engine_settings_text", 8192, 8, false, false},
                      OrderCase{"engine_settings_binary", 8192, 8, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncFileWriterTest, ConcurrentProducersKeepTheirOwnOrderAndNoRecordIsTornOrLost) {
  Writer::Configuration c = config();
  c.bufferCapacity = 100;  // three metric records per buffer
  c.maxQueuedBuffers = 1;
  c.flushIntervalMs = 1;
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 3000;
  {
    // No explicit close here: the destructor has to drain what is left. The producers are joined
    // inside the block because they hold a reference to the writer.
    Writer writer(c, custom_io::save_callback);
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t) {
      producers.emplace_back([&writer, t] {
        for (uint32_t i = 0; i < kPerThread; ++i) writer.writeRecord(MetricRecord{(uint64_t{t} << 32) | i, i, 0, 1});
      });
    }
    for (auto& producer : producers) producer.join();
  }
  const std::string bytes = readFile(c.path);
  // A binary metric record takes 33 bytes, so 4 threads with 3000 records each give 396000 bytes.
  // A lost or duplicated record changes this total.
  ASSERT_EQ(bytes.size(), kThreads * kPerThread * 33u);
  std::vector<uint32_t> next(kThreads, 0);
  for (std::size_t at = 0; at < bytes.size(); at += 33) {
    // Each record starts with a byte of value 8, followed by the id. A torn or interleaved record
    // would shift this byte out of its place.
    ASSERT_EQ(bytes[at], 8);
    uint64_t id = 0;
    // The id starts at an odd offset within the record, so it is copied out rather than read
    // through a cast pointer.
    std::memcpy(&id, bytes.data() + at + 1, 8);
    const uint32_t thread = static_cast<uint32_t>(id >> 32);
    ASSERT_LT(thread, kThreads);
    // The id holds the thread in its upper half and that thread's running number in the lower: (2
    // << 32) | 7 is record 7 of thread 2. Threads may interleave freely, but each one's numbers
    // must come without gap or repeat.
    ASSERT_EQ(static_cast<uint32_t>(id), next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

TEST_F(AsyncFileWriterTest, ClosingWhileProducersWriteLeavesAWholeInOrderPrefixOfEach) {
  Writer::Configuration c = config();
  // Room for exactly two 33-byte records, so producers keep running into full buffers and the
  // queue of one while close() arrives.
  c.bufferCapacity = 66;
  c.maxQueuedBuffers = 1;
  c.flushIntervalMs = 1;
  constexpr uint32_t kThreads = 3;
  Writer writer(c, custom_io::save_callback);
  std::atomic<uint32_t> started{0};
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 20000; ++i) {
        writer.writeRecord(MetricRecord{(uint64_t{t} << 32) | i, i, 0, 1});
        // Counted after the write of record 100 has returned, so by then the thread has handed
        // over 101 records, 0 to 100.
        if (i == 100) ++started;
      }
    });
  }
  while (started < kThreads) std::this_thread::yield();
  // Called once every producer has passed record 100, normally while they are still writing. Calls
  // that come later must return without effect, or the joins below would hang.
  writer.close();
  // Read before the joins, so that the comparison below shows that nothing was added to the file
  // after close() returned.
  const std::string closedBytes = readFile(c.path);
  for (auto& producer : producers) producer.join();  // later records are dropped
  const std::string bytes = readFile(c.path);
  EXPECT_EQ(bytes, closedBytes);
  ASSERT_EQ(bytes.size() % 33, 0u);
  std::vector<uint32_t> next(kThreads, 0);
  for (std::size_t at = 0; at < bytes.size(); at += 33) {
    uint64_t id = 0;
    std::memcpy(&id, bytes.data() + at + 1, 8);
    const uint32_t thread = static_cast<uint32_t>(id >> 32);
    ASSERT_EQ(static_cast<uint32_t>(id), next[thread]);
    ++next[thread];
  }
  // Records whose write returned before close() began must be in the file, hence at least 101 for
  // each thread. How many more got in depends on timing.
  for (uint32_t n : next) EXPECT_GT(n, 100u);
}

// Records a thread has encoded but not yet moved into a buffer belong to the
// writer, not the thread: a swap under the lock and close() take them also
// from threads that have ended.
TEST_F(AsyncFileWriterTest, RecordsStagedByEndedThreadsReachTheFileOnSwapAndClose) {
  Writer::Configuration c = config();
  c.flushIntervalMs = 3600000;  // only the explicit swap and close hand buffers over
  // Without a flush per buffer the swapped records could stay in the stream's own buffer, and the
  // size polled below would not grow.
  c.flushAfterWrite = true;
  c.bufferCapacity = 8192;
  constexpr uint32_t kThreads = 3;
  // Three threads with 5 records of 33 bytes make 495 bytes, far below the capacity of 8192, so no
  // full buffer triggers a hand-over before the explicit swap.
  constexpr uint32_t kBeforeSwap = 5;    // a partly filled block per thread
  constexpr uint32_t kPerThread = 1000;  // blocks fill and cross buffer swaps
  Writer writer(c, custom_io::save_callback);
  // Starts new threads on each call and joins them before returning, so their records are left
  // with threads that no longer exist.
  const auto runProducers = [&writer](uint32_t from, uint32_t to) {
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t) {
      producers.emplace_back([&writer, t, from, to] {
        for (uint32_t i = from; i < to; ++i) writer.writeRecord(MetricRecord{(uint64_t{t} << 32) | i, i, 0, 1});
      });
    }
    for (auto& producer : producers) producer.join();
  };
  runProducers(0, kBeforeSwap);
  {
    // swapBuffers() is called with the writer's mutex held by the caller.
    std::lock_guard<std::mutex> lock(writer.mutex());
    writer.swapBuffers();
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The writer thread works on its own time, so the size is polled. The deadline turns a hand-over
  // that never happens into a failed check below instead of a hang.
  while (fs::file_size(c.path) < kThreads * kBeforeSwap * 33u && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fs::file_size(c.path), kThreads * kBeforeSwap * 33u);

  // Continues each thread's numbering at 5 from a different thread, so the check below also covers
  // the order between an ended thread's records and its successor's.
  runProducers(kBeforeSwap, kPerThread);
  writer.close();
  const std::string bytes = readFile(c.path);
  ASSERT_EQ(bytes.size(), kThreads * kPerThread * 33u);
  std::vector<uint32_t> next(kThreads, 0);
  for (std::size_t at = 0; at < bytes.size(); at += 33) {
    uint64_t id = 0;
    std::memcpy(&id, bytes.data() + at + 1, 8);
    const uint32_t thread = static_cast<uint32_t>(id >> 32);
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(static_cast<uint32_t>(id), next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// One thread feeding more writers than it keeps at hand, and writers made
// again and again (often at the same address): each file gets exactly its
// own records, in order.
TEST_F(AsyncFileWriterTest, OneThreadFeedingManyWritersKeepsEachFileWholeAndInOrder) {
  constexpr uint32_t kWriters = 6;
  constexpr uint32_t kRecords = 3000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::string> expected(kWriters);
    for (uint32_t w = 0; w < kWriters; ++w) {
      Writer::Configuration c = config();
      c.path = (m_dir / ("out" + std::to_string(w) + ".bin")).string();
      // Capacities from 200 to 700 bytes make the writers swap at different moments.
      c.bufferCapacity = 200 + 100 * w;
      writers.push_back(std::make_unique<Writer>(c, custom_io::save_callback));
    }
    for (uint32_t i = 0; i < kRecords; ++i) {
      // Records 0 to 39 go to writer 0, 40 to 79 to writer 1, and record 240 returns to writer 0,
      // so the thread keeps leaving writers and coming back to them.
      const uint32_t w = (i / 40) % kWriters;  // bursts that fill a staging block
      const RecordVariant record = sampleRecord(i + 1);
      expected[w] += encode(record, true);
      writers[w]->writeRecord(record);
    }
    // Destroying the writers drains them, so the files can be read. The next round opens the same
    // paths again and must start from empty files.
    writers.clear();
    for (uint32_t w = 0; w < kWriters; ++w) {
      EXPECT_EQ(readFile((m_dir / ("out" + std::to_string(w) + ".bin")).string()), expected[w]) << "writer " << w;
    }
  }
}

TEST_F(AsyncFileWriterTest, NoRecordsGiveAnEmptyFileAndRecordsAfterCloseAreDropped) {
  Writer::Configuration c = config();
  {
    Writer writer(c, custom_io::save_callback);
    // The later write and the second close() must neither throw nor add to the file; the
    // destructor then meets a writer that is already closed.
    writer.close();
    writer.writeRecord(MetricRecord{1, 2, 3, 4});
    writer.close();
  }
  ASSERT_TRUE(fs::exists(c.path));
  EXPECT_EQ(fs::file_size(c.path), 0u);
}

TEST_F(AsyncFileWriterTest, ExistingFileIsReplaced) {
  Writer::Configuration c = config();
  { std::ofstream(c.path) << "old contents that are longer than one record"; }
  { Writer(c, custom_io::save_callback).writeRecord(MetricRecord{1, 2, 3, 4}); }
  // The old text has 44 characters and the record 33 bytes, so writing over it without truncation
  // would leave 11 old bytes at the end.
  EXPECT_EQ(readFile(c.path), encode(MetricRecord{1, 2, 3, 4}, true));
}

TEST_F(AsyncFileWriterTest, MissingDirectoryFailsToOpenWithThePath) {
  Writer::Configuration c = config();
  c.path = (m_dir / "no_such_dir" / "out.bin").string();
  try {
    // The failure has to surface in the constructor, before a record can be accepted.
    Writer writer(c, custom_io::save_callback);
    FAIL() << "opened " << c.path;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + c.path);
  }
}

// Given a creation (a staged output's), the writer writes the file it makes and
// opens nothing at the path, which names the file in its messages only.
TEST_F(AsyncFileWriterTest, AGivenCreationMakesTheFile) {
  Writer::Configuration c = config();
  const std::string made = (m_dir / "made.bin").string();
  int calls = 0;
  // Returns an open file descriptor, or -1 on failure as in the second half of the test.
  c.create = [&made, &calls] {
    ++calls;
    return open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  };
  { Writer(c, custom_io::save_callback).writeRecord(MetricRecord{1, 2, 3, 4}); }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readFile(made), encode(MetricRecord{1, 2, 3, 4}, true));
  EXPECT_FALSE(fs::exists(c.path));

  // Fails the same way on every call, so a constructor that retried on EINTR would never return.
  // The failure must be reported with the path, and the path must not be opened instead.
  c.create = [] {
    errno = EINTR;
    return -1;
  };
  try {
    Writer writer(c, custom_io::save_callback);
    FAIL() << "made " << c.path;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + c.path);
  }
  EXPECT_FALSE(fs::exists(c.path));
}

// A symbolic link at the path leads the records to the file it points at, emptied
// first, as an open of the path for writing does; the link stays.
TEST_F(AsyncFileWriterTest, LinkAtThePathLeadsTheRecordsToItsTarget) {
  const fs::path target = m_dir / "target.bin";
  { std::ofstream(target) << "earlier"; }
  Writer::Configuration c = config();
  fs::create_symlink(target, c.path);
  const RecordVariant record = sampleRecord(1);
  {
    Writer writer(c, custom_io::save_callback);
    writer.writeRecord(record);
    writer.close();
  }
  EXPECT_EQ(readFile(target.string()), encode(record, c.binary));
  // Replacing the path with a new file would have put a regular file where the link was.
  EXPECT_TRUE(fs::is_symlink(c.path));
}

TEST_F(AsyncFileWriterTest, SerializationErrorDropsOnlyThatRecordAndIsReported) {
  Writer::Configuration c = config();
  std::vector<std::string> errors;
  auto save = [](std::ostringstream& out, const RecordVariant& record, bool binary) {
    // Throws before anything is written for record 2; records 1 and 3 must end up adjacent in the
    // file.
    if (std::get<MetricRecord>(record).id == 2) throw std::runtime_error("boom");
    custom_io::save_callback(out, record, binary);
  };
  {
    // The callback refers to errors, which is declared before the writer and so outlives it. It is
    // read only after the writer is gone.
    Writer writer(c, save, [&errors](const std::string& message) { errors.push_back(message); });
    for (uint64_t id = 1; id <= 3; ++id) writer.writeRecord(MetricRecord{id, 0, 0, 0});
  }
  EXPECT_EQ(readFile(c.path), encode(MetricRecord{1, 0, 0, 0}, true) + encode(MetricRecord{3, 0, 0, 0}, true));
  EXPECT_EQ(errors, std::vector<std::string>{"Serialization error: boom"});
}

// Liveness only: records must reach the file with no further writes and
// without closing, also when their buffers wait below the writer's wake mark.
TEST_F(AsyncFileWriterTest, TimerHandsOverRecordsWithoutMoreRecordsOrClose) {
  const struct {
    uint64_t capacity;
    uint32_t records;
  } rows[] = {{8192, 1}, {40, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.records);
    Writer::Configuration c = config();
    c.flushIntervalMs = 1;
    c.bufferCapacity = row.capacity;
    c.maxQueuedBuffers = 8;
    Writer writer(c, custom_io::save_callback);
    for (uint32_t i = 0; i < row.records; ++i) writer.writeRecord(MetricRecord{i, 2, 3, 4});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::file_size(c.path) < 33u * row.records && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fs::file_size(c.path), 33u * row.records);
  }
}

// A full disk is an error: the writer thread reports it once and close() throws.
TEST_F(AsyncFileWriterTest, FullDiskIsReportedAndFailsClose) {
  // On Linux, writes to /dev/full fail with ENOSPC, which gives the error of a full disk without
  // filling one.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const struct {
    const char* name;
    bool flushAfterWrite;
    int records;
  } rows[] = {{"writer thread fails", true, 2000}, {"final flush fails", false, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Writer::Configuration c = config();
    c.path = "/dev/full";
    c.flushAfterWrite = row.flushAfterWrite;
    std::vector<std::string> errors;
    std::mutex errorsMutex;
    // The callback can run on the writer thread, so the list is guarded by a mutex.
    Writer writer(c, custom_io::save_callback, [&](const std::string& message) {
      std::lock_guard<std::mutex> lock(errorsMutex);
      errors.push_back(message);
    });
    for (int i = 0; i < row.records; ++i) writer.writeRecord(MetricRecord{1, 2, 3, 4});
    try {
      // After close() has thrown, the writer is still destroyed at the end of the row, and its
      // destructor must get through that without throwing.
      writer.close();
      ADD_FAILURE() << "close() reported success";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write /dev/full: No space left on device");
    }
    // One message however many buffers followed the failed one. Reading without the lock relies on
    // close() having ended the writer thread's work.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Flush error: cannot write /dev/full: No space left on device");
  }
}

TEST_F(AsyncFileWriterTest, ExternalSwapUnderTheLockHandsTheBufferOver) {
  Writer::Configuration c = config();
  c.flushIntervalMs = 3600000;  // only the explicit swap hands the buffer over
  c.flushAfterWrite = true;
  Writer writer(c, custom_io::save_callback);
  // A single record neither fills the buffer nor meets the hourly timer, so only the swap below
  // can bring it to the file.
  writer.writeRecord(MetricRecord{1, 2, 3, 4});
  {
    std::lock_guard<std::mutex> lock(writer.mutex());
    writer.swapBuffers();
    writer.swapBuffers();  // nothing left: no effect
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(c.path) < 33 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fs::file_size(c.path), 33u);
}

}  // namespace
