// Fuzz target of the CPU metric plug-ins' handling of what a result file holds:
// metadata records, then driver records, replayed through one plug-in as the
// engine's post-processing would (metadata, report set-up, every record with
// its recorded resets, end of data, reports). The input is text lines that set
// up the run, then, after a line "records", the driver records in binary:
//   plugin <name>        the plug-in (cpu-c-p when absent or unknown)
//   topology P C T [D]   packages, cores per package, threads per core, dies
//   ratio <float>        the clock ratio (collection clock over base frequency)
//   start <tsc>, detail <n>, driver <n>, version <n>, quantum <us>, lowoverhead <n>
//   msg <metric> <msg id> <name> <trigger,...> [<operation>[:<type>[:<size>]] ...]
//   metric <metric> KEY=VALUE|KEY=VALUE  (\n and \t stand for line feed and tab)
//   reset <metric> <msg id> <tsc> <state>; change <tsc> <type> <logical processor>
// A record is a u16 TSC step, then u8 logical processor, metric id, message id
// and payload length, then the payload (cut at the end of the input).
// HX_FUZZ_PLUGIN=<name> in the environment holds every input to that plug-in,
// for a run that fuzzes one plug-in at a time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core_temperature/core_temperature.h"
#include "core_throttling_status/core_throttling_status.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cstate_continuous_monitoring/cstate_continuous.h"
#include "frequency_continuous_monitoring/frequency_continuous.h"
#include "hwp/hwp.h"
#include "msr_dumper/msr_dumper.h"
#include "system/message_metadata.h"
#include "system/topology_change.h"
#include "testing/replay_harness.h"
#include "throt_reason/throt_reason.h"

namespace {

using hxtest::ReplayHarness;

const std::pair<const char*, std::function<std::unique_ptr<MetricPlugin>()>> c_plugins[] = {
    {"cpu-c-p", [] { return std::make_unique<CPUCPState>(); }},
    {"core-temperature", [] { return std::make_unique<CoreTemperature>(); }},
    {"throt-reason", [] { return std::make_unique<ThrotReason>(); }},
    {"core-throttling", [] { return std::make_unique<CoreThrottlingStatus>(); }},
    {"hwp", [] { return std::make_unique<HWP>(); }},
    {"msr-dump", [] { return std::make_unique<MSRDumper>(); }},
    {"pkg-cstate-continuous", [] { return std::make_unique<PkgCStateContinuous>(); }},
    {"core-cstate-continuous", [] { return std::make_unique<CoreCStateContinuous>(); }},
    {"frequency-continuous", [] { return std::make_unique<FrequencyContinuous>(); }},
};

// A small machine: at most 2 packages of 4 cores of 2 threads (and 2 dies).
constexpr int c_maxPackages = 2;
constexpr int c_maxCores = 4;
constexpr int c_maxThreads = 2;
constexpr int c_maxDies = 2;

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

int bounded(const std::string& text, int low, int high) {
    const uint64_t value = number(text);
    return value < static_cast<uint64_t>(low) ? low : value > static_cast<uint64_t>(high) ? high : static_cast<int>(value);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) {
        out.push_back(piece);
    }
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 't')) {
            out += text[++i] == 'n' ? '\n' : '\t';
        } else {
            out += text[i];
        }
    }
    return out;
}

// One set-up line: its text and its words.
struct Line {
    std::string text;
    std::vector<std::string> words;
};

// The set-up of one run and where its records start in the input (npos: none).
struct Run {
    std::string plugin = "cpu-c-p";
    hxtest::ReplayTopology topology;
    std::vector<Line> lines;  // the set-up the harness takes
    size_t records = std::string::npos;
};

void addMessage(ReplayHarness& harness, const std::vector<std::string>& words) {
    if (words.size() < 5) {
        return;
    }
    auto& msg = harness.addMessage(bounded(words[1], 0, 255), bounded(words[2], 0, 255), words[3], {}, {});
    for (const std::string& trigger : split(words[4], ',')) {
        msg.triggerNames().insert(trigger);
    }
    for (size_t i = 5; i < words.size(); ++i) {
        const std::vector<std::string> parts = split(words[i], ':');
        msg.addOperation(std::make_unique<pwr::OperationMetadata>(parts.empty() ? "" : parts[0],
                                                                  parts.size() > 1 ? parts[1] : "MSR",
                                                                  parts.size() > 2 ? bounded(parts[2], 0, 64) : 8));
    }
}

void addMetricRecord(ReplayHarness& harness, const Line& line) {
    const std::vector<std::string>& words = line.words;
    if (words.size() < 2) {
        return;
    }
    // The pairs are the rest of the line after the metric id, blanks included.
    const size_t start = line.text.find(words[1], line.text.find(words[0]) + words[0].size()) + words[1].size() + 1;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& pair : split(start < line.text.size() ? line.text.substr(start) : "", '|')) {
        const size_t equals = pair.find('=');
        pairs.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : unescaped(pair.substr(equals + 1)));
    }
    harness.addMetricRecord(bounded(words[1], 0, 255), pairs);
}

void setUp(ReplayHarness& harness, const Line& line) {
    const std::vector<std::string>& words = line.words;
    const std::string& key = words[0];
    const std::string value = words.size() > 1 ? words[1] : "";
    pwr::SystemMetadata& system = harness.system();
    if (key == "ratio") {
        harness.environment().clockToBaseFreqRatio = std::strtof(value.c_str(), nullptr);
    } else if (key == "start") {
        system.startTsc = number(value);
    } else if (key == "detail") {
        system.maxDetail = static_cast<uint8_t>(number(value));
    } else if (key == "driver") {
        system.driverVersion = static_cast<uint32_t>(number(value));
    } else if (key == "version") {
        system.appVersion = static_cast<uint32_t>(number(value));
    } else if (key == "quantum") {
        system.continuousQuantumUs = static_cast<uint32_t>(number(value));
    } else if (key == "lowoverhead") {
        system.lowOverhead = static_cast<uint8_t>(number(value));
    } else if (key == "msg") {
        addMessage(harness, words);
    } else if (key == "metric") {
        addMetricRecord(harness, line);
    } else if (key == "reset" && words.size() >= 5) {
        harness.addReset(static_cast<uint8_t>(number(words[1])), static_cast<uint8_t>(number(words[2])),
                         number(words[3]), static_cast<uint32_t>(number(words[4])));
    } else if (key == "change" && words.size() >= 4) {
        pwr::TopologyChange change;
        change.tsc = number(words[1]);
        change.type = static_cast<int32_t>(number(words[2]));
        change.logicalProcId = static_cast<uint16_t>(number(words[3]));
        system.getCPUMetadata()->topologyChanges().push_back(change);
    }
}

Run parse(const std::string& input) {
    Run run;
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) {
            end = input.size();
        }
        Line line{input.substr(at, end - at), {}};
        at = end + 1;
        if (line.text == "records") {
            run.records = at;
            break;
        }
        std::istringstream in(line.text);
        for (std::string word; in >> word;) {
            line.words.push_back(word);
        }
        const std::vector<std::string>& words = line.words;
        if (words.empty()) {
            continue;
        }
        if (words[0] == "plugin" && words.size() > 1) {
            run.plugin = words[1];
        } else if (words[0] == "topology" && words.size() >= 4) {
            run.topology.packages = bounded(words[1], 1, c_maxPackages);
            run.topology.coresPerPackage = bounded(words[2], 1, c_maxCores);
            run.topology.threadsPerCore = bounded(words[3], 1, c_maxThreads);
            run.topology.diesPerPackage = words.size() > 4 ? bounded(words[4], 0, c_maxDies) : 0;
        } else {
            run.lines.push_back(std::move(line));
        }
    }
    const char* pinned = std::getenv("HX_FUZZ_PLUGIN");
    if (pinned != nullptr && *pinned != '\0') {
        run.plugin = pinned;
    }
    return run;
}

std::unique_ptr<MetricPlugin> makePlugin(const std::string& name) {
    for (const auto& [known, make] : c_plugins) {
        if (name == known) {
            return make();
        }
    }
    return c_plugins[0].second();
}

void addRecords(ReplayHarness& harness, const std::string& input, size_t at) {
    uint64_t tsc = harness.system().startTsc;
    while (at != std::string::npos && at + 6 <= input.size()) {
        const auto* r = reinterpret_cast<const uint8_t*>(input.data() + at);
        tsc += static_cast<uint64_t>(r[0] | (r[1] << 8));
        const size_t length = std::min<size_t>(r[5], input.size() - at - 6);
        harness.addRecord(tsc, r[2], r[3], r[4], std::vector<uint8_t>(r + 6, r + 6 + length));
        at += 6 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Run run = parse(input);
    ReplayHarness harness(run.topology);
    // Made after the harness, so that it is gone before the harness takes down the environment.
    const std::unique_ptr<MetricPlugin> plugin = makePlugin(run.plugin);
    harness.writer().quiet = true;
    for (const Line& line : run.lines) {
        setUp(harness, line);
    }
    addRecords(harness, input, run.records);
    harness.runDirect(*plugin);
    return 0;
}
