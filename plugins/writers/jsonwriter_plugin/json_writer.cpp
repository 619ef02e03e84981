// The trace-event document: one counter event per point of every series,
// named after its series, its arguments named by the series' state texts.
#include "jsonwriter_plugin/json_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "jsonwriter_plugin/json_routines.h"
#include "plugins/writer_plugin_capability.h"

using jsonwriter::DocumentWriter;
using jsonwriter::writeNumber;
using jsonwriter::writeText;

int getProcessId() { return static_cast<int>(::getpid()); }

unsigned long getThreadId() { return static_cast<unsigned long>(::pthread_self()); }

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

namespace {

// The text the series holds for the id, else its state of that id, else "state_<id>".
std::string stateText(const Series& series, const std::vector<std::string>& states, unsigned int id) {
    const auto text = series.stateTexts.find(id);
    if (text != series.stateTexts.end()) {
        return text->second;
    }
    if (id < states.size()) {
        return states[id];
    }
    return "state_" + std::to_string(id);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The event's name tells its series apart: a metric's series of different
// entities carry the same category, states, process and thread, so without it
// no reader could say which entity a value belongs to.
std::string trackName(const Series& series) {
    const std::string key = trimmed(series.getKey());
    return key.empty() ? series.getCategory() : series.getCategory() + ": " + key;
}

}  // namespace

int JSONWriter::writeDocument_i() {
    const auto categories = seriesByCategory_i();
    const std::int32_t pid = getProcessId();
    const auto tid = static_cast<std::int32_t>(static_cast<std::uint32_t>(getThreadId()));
    auto output = std::make_unique<jsonwriter::FileOutput>(m_outputFileName);
    DocumentWriter w(*output);
    w.StartObject();
    w.Key("traceEvents");
    w.StartArray();
    for (const auto& [category, members] : categories) {
        for (const Series* series : members) {
            const std::vector<std::string> states = series->getStates();
            const std::string name = trackName(*series);
            for (const Point& point : series->points()) {
                w.StartObject();
                w.Key("name");
                writeText(w, name);
                w.Key("cat");
                writeText(w, category);
                w.Key("ph");
                w.String("C");
                w.Key("ts");
                w.Uint64(point.getStartTimestamp());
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
