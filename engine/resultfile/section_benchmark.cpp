// Throughput of appending a collector temp file of a few million records to a
// result file and walking its records back, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "resultfile/section_reader.h"
#include "resultfile/temp_section.h"

namespace {

constexpr size_t c_records = 2000000;
constexpr uint16_t c_payload = 16;

std::string tempDir() {
    const char* t = getenv("TMPDIR");
    return std::string(t != nullptr ? t : "/tmp") + "/";
}

// A temp section of c_records records spread over 8 CPUs; its path.
const std::string& tempSection() {
    // The first call builds the file; later calls reuse it, so both benchmarks work on the same
    // bytes.
    static const std::string path = [] {
        const std::string p = tempDir() + "hx_bench_section";
        FILE* f = fopen(p.c_str(), "wb");
        pwr::CollectionDescriptor d;
        // Must equal the record bytes that follow: 15 fixed bytes plus 16 of payload make 31 per
        // record, 62,000,000 in all. The reader takes this count as the section's length, so a
        // change to the record layout has to be made here too.
        d.byteCount = c_records * (15 + c_payload);
        d.sortingLevel = pwr::SORTING_PER_CPU;
        pwr::writeCollectionDescriptor(f, d);
        uint8_t rec[15 + c_payload] = {};
        for (size_t i = 0; i < c_records; ++i) {
            // Low byte first: record 258 starts with 2, 1 and six zeros, and the next line puts it
            // on CPU 2.
            for (int b = 0; b < 8; ++b) rec[b] = static_cast<uint8_t>(i >> (8 * b));
            rec[8] = static_cast<uint8_t>(i % 8);
            rec[13] = c_payload;
            fwrite(rec, 1, sizeof(rec), f);
        }
        fclose(f);
        return p;
    }();
    return path;
}

void BM_ResultFileWriteAndRead(benchmark::State& state) {
    const std::string out = tempDir() + "hx_bench_result.hx2";
    size_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(out.c_str(), "wb");
        pwr::appendTempSection(f, tempSection());
        fclose(f);
        f = fopen(out.c_str(), "rb");
        // The reader measures the file when it is constructed, so the writing stream has to be
        // closed, and thereby flushed, before this.
        pwr::SectionReader reader(f);
        pwr::CollectionDescriptor d;
        size_t records = 0;
        while (reader.readDescriptor(d) == 1) {
            reader.forEachRecord(d.byteCount, [&](const uint8_t* r, size_t) {
                records += pwr::recordCpu(r) < 8;
                return 0;
            });
        }
        fclose(f);
        benchmark::DoNotOptimize(records);
        // The descriptor still holds the section's values here, because the call that meets the
        // end of the file returns before decoding into it.
        bytes += pwr::c_collectionDescriptorSize + d.byteCount;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_ResultFileWriteAndRead)->Unit(benchmark::kMillisecond);

void BM_PlainFileCopy(benchmark::State& state) {
    const std::string out = tempDir() + "hx_bench_copy";
    size_t bytes = 0;
    std::vector<char> piece(65536);
    for (auto _ : state) {
        FILE* in = fopen(tempSection().c_str(), "rb");
        FILE* f = fopen(out.c_str(), "wb");
        size_t n = 0;
        // A piece can come back short, so n, not the buffer size, is written and counted.
        while ((n = fread(piece.data(), 1, piece.size(), in)) > 0) {
            fwrite(piece.data(), 1, n, f);
            bytes += n;
        }
        fclose(f);
        fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond);

}  // namespace
