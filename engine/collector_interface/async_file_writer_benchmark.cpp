// Throughput of the asynchronous record file writer for metric records in
// both forms, against a plain sequential write of the same bytes in blocks of
// the writer's buffer size. Files go to $QV_BENCH_DIR, else /dev/shm, else
// $TMPDIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "async_file_writer.h"
#include "benchmark_size.h"
#include "record_io.h"

namespace {

const uint32_t kRecords = hxbench::inputSize<uint32_t>(3'000'000, 20'000);
constexpr uint64_t kBlockBytes = 8192;

std::string benchPath(const char* name) {
  namespace fs = std::filesystem;
  const char* dir = std::getenv("QV_BENCH_DIR");
  if (dir == nullptr) dir = fs::exists("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
  return (fs::path(dir != nullptr ? dir : "/tmp") / name).string();
}

MetricRecord metricAt(uint32_t i) {
  return MetricRecord{(uint64_t{0x54B46B56} << 32) | (i % 1000), 1'700'000'000'000'000'000ull + i * 1000ull,
                      1'000'000, 1000.0 + (i % 977) * 0.37};
}

// Engine settings: 8 KiB buffers, 50 ms timer, no flush per buffer, 8 queued.
void writeThroughWriter(const std::string& path, bool binary) {
  AsyncFileWriter<RecordVariant>::Configuration config;
  config.path = path;
  config.bufferCapacity = kBlockBytes;
  config.flushIntervalMs = 50;
  config.binary = binary;
  config.flushAfterWrite = false;
  config.maxQueuedBuffers = 8;
  AsyncFileWriter<RecordVariant> writer(config, custom_io::save_callback);
  for (uint32_t i = 0; i < kRecords; ++i) writer.writeRecord(metricAt(i));
  writer.close();
}

std::string encodedBinaryRecords() {
  std::ostringstream encoded;
  for (uint32_t i = 0; i < kRecords; ++i) custom_io::write_record(encoded, metricAt(i));
  return encoded.str();
}

void writePlain(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::out | std::ios::binary);
  for (std::size_t at = 0; at < bytes.size(); at += kBlockBytes) {
    out.write(bytes.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(kBlockBytes, bytes.size() - at)));
  }
  out.close();
}

void asyncWriter(benchmark::State& state, bool binary) {
  const std::string path = benchPath(binary ? "qv_bench.bin" : "qv_bench.txt");
  for (auto _ : state) writeThroughWriter(path, binary);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

void BM_AsyncWriterBinary(benchmark::State& state) { asyncWriter(state, true); }
void BM_AsyncWriterText(benchmark::State& state) { asyncWriter(state, false); }

// The same binary bytes, encoded beforehand, written in blocks of the
// writer's buffer size.
void BM_PlainSequentialWriteOfTheBinaryBytes(benchmark::State& state) {
  const std::string bytes = encodedBinaryRecords();
  const std::string path = benchPath("qv_bench_plain.bin");
  for (auto _ : state) writePlain(path, bytes);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove(path);
}

// Both writes of the binary bytes back to back in every iteration, so load
// on a shared machine weighs on both alike; "ratio" is the writer's
// throughput over the plain write's.
void BM_BinaryWriterToPlainWriteRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string bytes = encodedBinaryRecords();
  const std::string plainPath = benchPath("qv_bench_plain.bin");
  const std::string writerPath = benchPath("qv_bench.bin");
  Clock::duration plain{};
  Clock::duration writer{};
  for (auto _ : state) {
    const auto start = Clock::now();
    writePlain(plainPath, bytes);
    const auto middle = Clock::now();
    writeThroughWriter(writerPath, true);
    plain += middle - start;
    writer += Clock::now() - middle;
  }
  state.counters["ratio"] = std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(writer).count();
  std::filesystem::remove(plainPath);
  std::filesystem::remove(writerPath);
}

}  // namespace

BENCHMARK(BM_AsyncWriterBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncWriterText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequentialWriteOfTheBinaryBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryWriterToPlainWriteRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
