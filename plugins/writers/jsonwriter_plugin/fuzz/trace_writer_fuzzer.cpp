// Fuzz target of the trace-file writers ("json" and "hxjson") fed names that
// come from configuration: the input's lines name a metric, its report tag,
// the entities and the states of a traced metric (a line a name, at most eight
// of each). A sampled metric and a traced state metric go through both writers,
// and each finished file must read back as JSON: a name the writer does not
// escape would break every consumer of the trace.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "base/logger.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "jsonwriter_plugin/hxjson_writer.h"
#include "jsonwriter_plugin/json_writer.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t c_maxNames = 8;

// Drops whatever the writers and the parser log, so that a run over many inputs does not drown the
// fuzzer's own output.
class QuietLogger : public pwr::Logger {
protected:
    void flush_i() override {}
};

// Private directory of this process, set once by LLVMFuzzerInitialize() and used by each input for
// its layout and trace files.
std::string g_dir;

// Splits the input at newlines; any other byte is kept as it is, including zero bytes. The result
// starts with one empty string, so names[0] exists even for empty input. "a\nb" gives "a" and "b",
// while "a\n" gives "a" and an empty name. Whatever follows the last line that is needed is
// ignored.
std::vector<std::string> lines(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size && out.size() <= 2 + 2 * c_maxNames; ++i) {
        if (data[i] == '\n') {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    return out;
}

// A file that does not exist passes, because a writer may have had nothing to write. A file that
// does not parse ends the process, which is how libFuzzer learns of a finding and keeps the input.
void expectJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    rapidjson::Document document;
    // The length is passed along so that a zero byte in the file is parsed as content and does not
    // end the text early.
    document.Parse(text.str().c_str(), text.str().size());
    if (document.HasParseError()) {
        std::fprintf(stderr, "%s does not read back as JSON (error %d at %zu)\n", path.c_str(),
                     static_cast<int>(document.GetParseError()), document.GetErrorOffset());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                          "/hx_trace_writer_fuzz_XXXXXX";
    // mkdtemp() replaces the six X in place, so it needs a writable string. A directory per
    // process keeps parallel fuzzers from overwriting each other's traces.
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::abort();
    }
    g_dir = pattern;
    // Temporary files that other code places by TMPDIR now land in the same directory.
    setenv("TMPDIR", g_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, because the global environment pointer still refers to these objects after this call
    // returns.
    static QuietLogger s_log;
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    s_environment.outputLogger = &s_log;
    s_environment.errorLogger = &s_log;
    s_environment.nullLogger = &s_log;
    g_pluginEnvironment = &s_environment;

    const std::vector<std::string> names = lines(data, size);
    const std::string metricName = names[0].empty() ? "M" : names[0];
    const std::string tag = names.size() > 1 && !names[1].empty() ? names[1] : "TAG";
    std::vector<std::string> entities;
    std::vector<std::string> states;
    // From the third line on, lines alternate: indexes 2, 4, 6 are entities and 3, 5, 7 are
    // states.
    for (size_t i = 2; i < names.size(); ++i) {
        (i % 2 == 0 ? entities : states).push_back(names[i]);
    }
    if (entities.empty()) {
        entities.push_back("Core0");
    }
    // At least one state is needed: the loop below takes an index modulo the number of
    // descriptors.
    if (states.empty()) {
        states.push_back("C0");
    }

    pwr::SystemMetadata metadata;
    metadata.clockFreqMHz = 2000.0f;
    metadata.startTsc = 1000;
    metadata.stopTsc = 100000;
    const std::string layout = g_dir + "/layout.txt";
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before parse() reads it. The layout names the same tag the metrics use.
    std::ofstream(layout) << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=" << tag << "\n";
    pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, metadata);
    pwr::UniqueId::initialize();
    {
        // The inner block makes the writers and the stream go away before the parser and the ids
        // are destroyed below.
        JSONWriter json;
        HXJSONWriter hxjson;
        WriterStream::Registry registry{&json, &hxjson};
        WriterStream stream(&registry, {0});
        // Points to a local object, so it must be reset before the block ends.
        s_environment.writerStream = &stream;
        const std::string base = g_dir + "/trace";
        // Not continuous: each writer produces a single file, whose path getOutputFileName() gives
        // afterwards.
        json.init(base, false);
        hxjson.init(base, false);
        pwr::SystemMessage system(metadata);
        stream.pushMessage(system);
        std::vector<pwr::EntityHandle*> handles;
        for (const std::string& name : entities) {
            handles.push_back(pwr::EntityHandle::create(name, nullptr));
        }
        std::vector<const pwr::DataDescriptor*> descriptors;
        for (const std::string& name : states) {
            descriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")));
        }
        try {
            pwr::Metric sampled(metricName, pwr::Metric::SampledDelta, tag, "F", metadata, pwr::Quantity::energy());
            pwr::Metric traced(metricName + " State", pwr::Metric::TracedValueTransition, tag, "F", metadata,
                               nullptr);
            traced.setFiniteSetValues(descriptors);
            uint64_t tsc = 1000;
            for (size_t point = 0; point < 3; ++point) {
                // The points lie at ticks 21000, 41000 and 61000, inside the collection that ends
                // at 100000.
                tsc += 20000;
                for (size_t e = 0; e < handles.size(); ++e) {
                    pwr::DataElement value(handles[e], nullptr);
                    value.setValue(static_cast<unsigned long>(100 + point * 7 + e));
                    sampled.setData(tsc, value, 20000);
                    // Shifts the state by one per point and per entity. With two states, entity 0
                    // goes 0, 1, 0 and entity 1 goes 1, 0, 1, so each point is a real transition.
                    const pwr::DataDescriptor* state = descriptors[(point + e) % descriptors.size()];
                    pwr::DataElement transition(handles[e], state);
                    transition.setValue(*state);
                    traced.setData(tsc, transition, 0);
                }
            }
            // Completes the last sampled point; it has to happen before the stream is flushed and
            // the writers finish.
            sampled.finalize();
            traced.finalize();
        } catch (const char*) {
            // A metric the report layouts do not allow; nothing was written for it.
        }
        stream.flush();
        json.fini();
        hxjson.fini();
        s_environment.writerStream = nullptr;
        expectJson(json.getOutputFileName());
        expectJson(hxjson.getOutputFileName());
        // The error code keeps a missing file from throwing. Removing the files matters for the
        // next input: a trace left behind would be checked again if that input produced none.
        std::error_code ignored;
        fs::remove(json.getOutputFileName(), ignored);
        fs::remove(hxjson.getOutputFileName(), ignored);
    }
    // Drops the layout and the ids of this input, so that the next one starts from the same state
    // and a finding can be reproduced from its input alone.
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    pwr::UniqueId::destroy();
    return 0;
}
