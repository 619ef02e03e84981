/*
 * Sets up the process-wide state that writers read, runs a synthetic collection through them, and
 * offers helpers to read their files and measure CPU time. WriterBench publishes its own
 * environment through g_pluginEnvironment and has the report layout parsed, so it must outlive the
 * collections run with it, and a second one alive at the same time would replace that environment.
 * runDeltaCollection() points the environment at a local stream for the length of one run and
 * returns the first failure.
 */
#include "testing/writer_benchmark_fixture.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin.h"
#include "writer/text_message.h"

namespace fs = std::filesystem;

namespace hxbench {

WriterBench::WriterBench(const std::string& name, const std::function<void(pwr::SystemMetadata&)>& describe) {
    std::string pattern = "/tmp/hx_" + name + "_XXXXXX";
    dir = mkdtemp(pattern.data());
    setenv("TMPDIR", dir.c_str(), 1);
    env.debugLevel = 0;
    env.outputLogger = &log;
    env.errorLogger = &log;
    env.nullLogger = &log;
    g_pluginEnvironment = &env;
    metadata.clockFreqMHz = 2000.0f;
    metadata.startTsc = 1000;
    // Runs after the defaults, so it can override them, and before the layout is parsed with this
    // metadata.
    if (describe) {
        describe(metadata);
    }
    const std::string layout = (fs::path(dir) / "layout.txt").string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the parser opens it. BENCH is also the prefix the metric in runDeltaCollection() is
    // created with.
    std::ofstream(layout) << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=BENCH\n";
    pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, metadata);
}

WriterBench::~WriterBench() {
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    g_pluginEnvironment = nullptr;
    fs::remove_all(dir);
}

std::string runDeltaCollection(WriterBench& bench, WriterStream::Registry& registry, const std::string& base,
                               int entities, int points, bool finishWriters) {
    std::string failure;
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    WriterStream stream(&registry, {0});
    bench.env.writerStream = &stream;
    for (WriterPlugin* writer : registry) {
        // init() stands first in the condition, so the other writers are still opened after one
        // has failed.
        if (writer->init(base, false) != 0 && failure.empty()) {
            failure = "a writer did not open " + base;
        }
    }
    pwr::SystemMessage system(bench.metadata);
    stream.pushMessage(system);
    std::vector<pwr::EntityHandle*> handles;
    for (int e = 0; e < entities; ++e) {
        handles.push_back(pwr::EntityHandle::create("Core" + std::to_string(e), nullptr));
    }
    {
        // The enclosing block ends the metric's life while the stream is still attached and before
        // it is flushed.
        pwr::Metric metric("Energy", pwr::Metric::SampledDelta, "ENERGY", "BENCH", bench.metadata,
                           pwr::Quantity::energy());
        std::uint64_t tsc = 1000;
        int refused = 0;
        for (int point = 0; point < points; ++point) {
            // The first sample lies at 201000 and covers the 200000 ticks since 1000, the default
            // start time.
            tsc += 200000;
            for (int e = 0; e < entities; ++e) {
                pwr::DataElement element(handles[e], nullptr);
                // Repeatable values from 1000 to 5999: point 3 of entity 2 gives 1000 + 23 = 1023.
                element.setValue(static_cast<unsigned long>(1000 + (point * 7 + e) % 5000));
                refused += metric.setData(tsc, element, 200000) != 0;
            }
        }
        if (metric.finalize() != 0 && failure.empty()) {
            failure = "the metric did not finish";
        }
        if (refused != 0 && failure.empty()) {
            failure = std::to_string(refused) + " samples refused";
        }
    }
    stream.flush();
    if (finishWriters) {
        for (WriterPlugin* writer : registry) {
            if (writer->fini() != 0 && failure.empty()) {
                failure = "a writer did not finish " + base;
            }
        }
    }
    // The stream is a local object, so the environment must not keep its address after the return.
    bench.env.writerStream = nullptr;
    pwr::UniqueId::destroy();
    return failure;
}

std::size_t countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double threadCpuSeconds() {
    timespec now{};
    // Only the difference between two calls on the same thread is of use; work done on other
    // threads is not in it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace hxbench
