// Internal state and helpers of trace generation, shared by the generator's
// steps (configuration records, merges, appended streams, perf-script
// output). One generation runs at a time, on the thread that ends the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qd5gen.h"
#include "qdrw.h"

namespace qd5gen {

constexpr unsigned int c_levelError = 0x80800000u;
constexpr unsigned int c_levelInfo = 0x20800000u;
constexpr unsigned int c_levelTrace = 0x10800000u;

// Temporary and output names are built with this limit.
constexpr size_t c_nameLimit = 256;

struct State {
    uint32_t remoteCollection = 0;
    uint8_t uncEventsPresent = 0;
    uint32_t addUncoreStream = 0;
    uint8_t addCpumapTraceStream = 0;
    uint8_t addVmswitchTraceStream = 0;
    uint8_t ctxswitchTracePresent = 0;
    uint8_t addCtxswitchTraceStream = 0;
    uint8_t iptTracePresent = 0;
    uint32_t uncoreStream = 0;
    uint32_t cpumapTraceStream = 0;
    uint32_t vmswitchTraceStream = 0;
    uint32_t ctxswitchTraceStream = 0;
    uint32_t ctiType = 0;
    void* sysInfo = nullptr;

    // The run driver's session as far as the generator reads it.
    float freqMultiplier = 0.0f;
    std::vector<uint64_t> appPids;
    bool hasSetup = false;
    DRV_SETUP_INFO setup{};
    uint32_t remoteAgentKnown = 0;
    uint32_t remoteOsId = 0;
};

State& state();

// printf into a string cut to limit - 1 characters, as a fixed buffer would.
std::string format(size_t limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same into a buffer of its own of c_nameLimit bytes: building one never
// allocates, so the clean-up names every file of the run even when memory
// has run out.
class FixedName {
public:
    explicit FixedName(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const char* c_str() const { return m_text; }

private:
    char m_text[c_nameLimit];
};
// Prints `code`'s text on standard error ("QDRW_error_string returned error ...").
void printCodeText(unsigned int code);
// `step returned error "text"` on standard output.
void printStepFailure(const wchar_t* step, unsigned int code);
// printCodeText for a nonzero code.
void logError(unsigned int code);

// A stream of the generator's, closed when it goes.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A text a C interface allocated for the generator (QD5GEN_Convert_String,
// wcs_to_utf8_malloced), freed when it goes.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
template <typename Char>
using CText = std::unique_ptr<Char, FreeDeleter>;

// Opens a run's intermediate file for reading, with five tries. Like every
// file the generator reads, through pwr::openInputStream: a forked child's exit
// cannot move the read position under the generator.
std::FILE* openIntermediate(const std::string& name);
// Creates a temporary file exclusively (an old file or link is removed
// first, links are never followed); null on failure.
std::FILE* createTemp(const std::string& name, const char* mode);
// Wide copy of a UTF-8 text (empty for null). Every text converts; only
// memory that runs out stops it, with std::bad_alloc: a generation answers
// 26 rather than write a record with a name left out.
std::wstring widen(const char* text);

FixedName userModuleName(const char* seed);

}  // namespace qd5gen
