// Parsing speed of a large generated configuration (about 50,000 lines over 30
// platforms); reports lines per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/parser_test_doubles.h"
#include "system/system_metadata.h"

namespace {

// Writes the configuration; the number of lines written.
std::size_t writeConfig(const std::string& path) {
    std::ofstream out(path);
    std::size_t lines = 0;
    // Blank lines count too, since the parser has to read them as well.
    const auto line = [&](const std::string& text) {
        out << text << "\n";
        ++lines;
    };
    // Defines the root platform; without it every top-level platform would stay an orphan and
    // finalize() would fail.
    line("ALL_MODEL_SKU_CONSTANT_VALUE=1");
    for (int p = 0; p < 30; ++p) {
        // Every third platform is a parent and the next two are its variants: p = 3 gives "PLAT3",
        // p = 4 gives "PLAT3-V4". Parents are written before their variants.
        const std::string platform = p % 3 == 0 ? "PLAT" + std::to_string(p) : "PLAT" + std::to_string(p - p % 3) + "-V" + std::to_string(p);
        line(platform + "_MODEL_FMS_CONSTANT_VALUE=6." + std::to_string(100 + p) + ".1, 6." + std::to_string(100 + p));
        for (int prefix = 0; prefix < 12; ++prefix) {
            const std::string base = platform + "_FEAT" + std::to_string(prefix);
            line(base + "_CAPABILITY_COMMAND-LINE_VALUE=feature-" + std::to_string(prefix));
            line(base + "_CAPABILITY_HELP-STRING_VALUE=Help text of the feature   # comment");
            line(base + "_INHERIT_MODE_VALUE=EXTEND");
            // Each tag writes 7 lines, so a prefix has 3 + 20 * 7 = 143, a platform 1 + 12 * 143 =
            // 1717, and the whole file 1 + 30 * 1717 = 51511.
            for (int tag = 0; tag < 20; ++tag) {
                const std::string msg = base + "_T" + std::to_string(tag);
                line(msg + "_MMIO_ADDRESS=0x" + std::to_string(1000 + tag));
                line(msg + "_MMIO_VALUE= 7 ");
                line(msg + "_MSG_READ-WHEN=BEGIN,END,POLL");
                line(msg + "_MSG_READ-WHICH-CPU=ALL");
                // The indentation, padding and trailing comment make the measurement include the
                // clean-up of untidy lines.
                line("  " + msg + "_MSG_ID=" + std::to_string(tag + 1) + "   # id");
                line(platform + "_CONST" + std::to_string(prefix) + "_K" + std::to_string(tag) + "_CONSTANT_VALUE=42");
                line("");
            }
        }
    }
    return lines;
}

void BM_ParseLargeConfiguration(benchmark::State& state) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/hx_config_benchXXXXXX";
    // mkstemp replaces the six X characters in place, so it needs the string's writable buffer.
    // The descriptor is closed at once because writeConfig() opens the file by its path.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("cannot create the configuration file");
        return;
    }
    ::close(fd);
    const std::size_t lines = writeConfig(path);

    PluginEnvironment env;
    env.debugLevel = 1;
    env.errorLogger = &g_nullLogger;
    env.outputLogger = &g_nullLogger;
    env.nullLogger = &g_nullLogger;
    // Set before parsing because finalize() reads the loaded GUIDs from it. The object lives on
    // this stack frame, so the global is cleared again before returning.
    g_pluginEnvironment = &env;
    pwr::testing_support::TestCollector hw("hw");
    pwr::testing_support::TestCollector constant("const");
    pwr::testing_support::offerStandardOperations(hw, constant);
    const pwr::SystemMetadata system;

    // A new parser per round keeps platforms of an earlier round from being found instead of
    // created. Setup, file reading and destruction are all part of the measured time.
    for (auto _ : state) {
        pwr::Parser parser;
        parser.init({&hw, &constant}, system);
        if (parser.parse(path) != 0 || !parser.finalize()) {
            state.SkipWithError("the generated configuration did not parse");
            // Leaves the loop rather than the function, so that the global is cleared and the file
            // removed below.
            break;
        }
        benchmark::DoNotOptimize(parser.m_platforms.size());
    }
    state.counters["lines"] = static_cast<double>(lines);
    // The total over all rounds, which kIsRate divides by the measured time: 10 rounds in one
    // second would show 515110.
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    g_pluginEnvironment = nullptr;
    ::unlink(path.c_str());
}
BENCHMARK(BM_ParseLargeConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
