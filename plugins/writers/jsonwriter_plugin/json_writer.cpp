// The trace-event document: the process and thread names, then one counter
// event per point of every series, its arguments named by the series' state texts.
#include "jsonwriter_plugin/json_writer.h"

#include <unistd.h>

#include <memory>

#include "jsonwriter_plugin/json_routines.h"
#include "plugins/writer_plugin_capability.h"

using jsonwriter::DocumentWriter;
using jsonwriter::writeNumber;
using jsonwriter::writeText;

int getProcessId() { return static_cast<int>(::getpid()); }

int getThreadId() { return static_cast<int>(::gettid()); }

JSONWriter::JSONWriter() : JsonSeriesWriter("58166e5e-e927-4154-8614-fdee7f772f54", ".json") {
    auto* capability = new pwr::WriterPluginCapability(
        {}, "json", "Write data trace file (.json) in JSON trace event format for visualization in Perfetto", ".json",
        true);
    capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden);
    addCapability(capability);
}

void JSONWriter::seriesCreated_i(Series& series, const std::map<unsigned int, std::string>& declared) {
    series.stateTexts = declared;
}

void JSONWriter::pointAdded_i(Series& series, double startUs) { series.exactStartsUs.push_back(startUs); }

namespace {

// A value without a state (a power, a count) is the track's plain "value".
std::string stateText(const Series& series, const std::vector<std::string>& states, unsigned int id) {
    const auto text = series.stateTexts.find(id);
    if (text != series.stateTexts.end() && !text->second.empty()) {
        return text->second;
    }
    if (id < states.size()) {
        return states[id].empty() ? "value" : states[id];
    }
    return "state_" + std::to_string(id);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A viewer keeps one counter track per process and event name, so every
// series gets its own name: the metric and the series.
std::string trackName(const Series& series) {
    const std::string key = trimmed(series.getKey());
    return key.empty() ? series.getCategory() : series.getCategory() + ": " + key;
}

void writeNameEvent(DocumentWriter& w, const char* kind, std::int32_t pid, std::int32_t tid, const std::string& name) {
    w.StartObject();
    w.Key("name");
    w.String(kind);
    w.Key("ph");
    w.String("M");
    w.Key("pid");
    w.Int(pid);
    w.Key("tid");
    w.Int(tid);
    w.Key("args");
    w.StartObject();
    w.Key("name");
    writeText(w, name);
    w.EndObject();
    w.EndObject();
}

}  // namespace

int JSONWriter::writeDocument_i() {
    const auto categories = seriesByCategory_i();
    const std::int32_t pid = getProcessId();
    const std::int32_t tid = getThreadId();
    auto output = std::make_unique<jsonwriter::FileOutput>(m_outputFileName);
    DocumentWriter w(*output);
    w.StartObject();
    w.Key("traceEvents");
    w.StartArray();
    writeNameEvent(w, "process_name", pid, tid, "Halvorix" + m_commandLine);
    writeNameEvent(w, "thread_name", pid, tid, "Halvorix metrics");
    for (const auto& [category, members] : categories) {
        for (const Series* series : members) {
            const std::vector<std::string> states = series->getStates();
            const std::string name = trackName(*series);
            std::size_t index = 0;
            for (const Point& point : series->points()) {
                w.StartObject();
                w.Key("name");
                writeText(w, name);
                w.Key("cat");
                writeText(w, category);
                w.Key("ph");
                w.String("C");
                // Microseconds with their fraction: samples less than a microsecond apart keep their order.
                w.Key("ts");
                writeNumber(w, series->exactStartsUs[index++]);
                w.Key("pid");
                w.Int(pid);
                w.Key("tid");
                w.Int(tid);
                w.Key("args");
                w.StartObject();
                const Value& value = point.getValue();
                for (std::size_t i = 0; i < value.size(); ++i) {
                    writeText(w, stateText(*series, states, value[i].first));
                    writeNumber(w, value[i].second);
                }
                w.EndObject();
                w.EndObject();
            }
        }
    }
    w.EndArray();
    w.EndObject();
    output->Put('\n');
    return output->close();
}
