// Throughput of the asynchronous record file writer for metric records in
// both forms, against a plain sequential write of the same bytes. Files go to
// $QV_BENCH_DIR, else /dev/shm, else $TMPDIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "async_file_writer.h"
#include "record_io.h"

namespace {

constexpr uint32_t kRecords = 3'000'000;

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
void asyncWriter(benchmark::State& state, bool binary) {
  const std::string path = benchPath(binary ? "qv_bench.bin" : "qv_bench.txt");
  AsyncFileWriter<RecordVariant>::Configuration config;
  config.path = path;
  config.bufferCapacity = 8192;
  config.flushIntervalMs = 50;
  config.binary = binary;
  config.flushAfterWrite = false;
  config.maxQueuedBuffers = 8;
  for (auto _ : state) {
    AsyncFileWriter<RecordVariant> writer(config, custom_io::save_callback);
    for (uint32_t i = 0; i < kRecords; ++i) writer.writeRecord(metricAt(i));
    writer.close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}

void BM_AsyncWriterBinary(benchmark::State& state) { asyncWriter(state, true); }
void BM_AsyncWriterText(benchmark::State& state) { asyncWriter(state, false); }

// The same binary bytes, encoded beforehand, written in 8 KiB blocks.
void BM_PlainSequentialWriteOfTheBinaryBytes(benchmark::State& state) {
  std::ostringstream encoded;
  for (uint32_t i = 0; i < kRecords; ++i) custom_io::write_record(encoded, metricAt(i));
  const std::string bytes = encoded.str();
  const std::string path = benchPath("qv_bench_plain.bin");
  for (auto _ : state) {
    std::ofstream out(path, std::ios::out | std::ios::binary);
    for (std::size_t at = 0; at < bytes.size(); at += 8192) {
      out.write(bytes.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(8192, bytes.size() - at)));
    }
    out.close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_AsyncWriterBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncWriterText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSequentialWriteOfTheBinaryBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
