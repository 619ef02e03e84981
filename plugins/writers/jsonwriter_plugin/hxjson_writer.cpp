// The .hxjson document: file type and version, the system description, and
// per metric its state names, units and the points of every series.
#include "jsonwriter_plugin/hxjson_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/log.h"
#include "jsonwriter_plugin/json_routines.h"
#include "plugins/writer_plugin_capability.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"

using jsonwriter::DocumentWriter;
using jsonwriter::writeNumber;
using jsonwriter::writeText;

HXJSONWriter::HXJSONWriter() : JsonSeriesWriter("2e820d9e-2f9e-4cdb-a81d-056273a7a392", ".hxjson") {
    addCapability(new pwr::WriterPluginCapability(
        {}, "hxjson", "Write data trace file (.hxjson) in JSON format for visualization with Mardusk", ".hxjson",
        true));
}

namespace {

// Writes the "systemMetaData" member into the object the caller has open. Keys and values must
// strictly alternate, so a new entry needs both calls. The start tick is passed in because the
// caller takes it from the collection, while the stop tick and the duration come from the system
// metadata.
void writeSystem(DocumentWriter& w, const pwr::SystemMetadata& system, const pwr::CPUMetadata& cpu,
                 const std::string& toolVersion, const std::string& driverVersion, std::uint64_t start,
                 const std::string& commandLine) {
    w.Key("systemMetaData");
    w.StartObject();
    w.Key("platform");
    w.StartObject();
    w.Key("Platform ID");
    w.Uint(cpu.platformId);
    w.Key("Platform Name");
    writeText(w, system.platformName);
    w.Key("CPU Name");
    writeText(w, system.getFormattedCPUCodeName());
    w.Key("CPU Native Name");
    writeText(w, system.getCPUNativeModelName(cpu.model));
    w.Key("PCH Name");
    writeText(w, system.getFormattedPCHDeviceNamesStr(system.platformName));
    w.Key("Host Name");
    writeText(w, system.hostName);
    const pwr::TopTree& topology = cpu.getCPUTopology();
    w.Key("Num Packages");
    w.Uint(static_cast<unsigned>(topology.getNumPackages()));
    w.Key("Num Modules");
    w.Uint(static_cast<unsigned>(topology.getNumModules()));
    w.Key("Num Cores");
    w.Uint(static_cast<unsigned>(topology.getNumCores()));
    w.Key("Num Threads");
    w.Uint(static_cast<unsigned>(topology.getNumThreads()));
    w.Key("HFM Frequency MHz");
    writeNumber(w, cpu.hfmFreqMHz);
    w.Key("LFM Frequency MHz");
    writeNumber(w, cpu.lfmFreqMHz);
    w.Key("CPU Frequency MHz");
    writeNumber(w, cpu.baseOperatingFreqMHz);
    w.Key("Bus Frequency MHz");
    writeNumber(w, cpu.busFreqMHz);
    w.EndObject();
    w.Key("os");
    w.StartObject();
    w.Key("OS Name");
    writeText(w, system.osName);
    w.Key("OS Type");
    writeText(w, system.osType);
    w.Key("OS Version");
    writeText(w, system.osVersion);
    w.EndObject();
    w.Key("halvorix");
    w.StartObject();
    w.Key("Halvorix Version");
    writeText(w, toolVersion);
    w.Key("Halvorix Driver Version");
    writeText(w, driverVersion);
    w.Key("Collection Start Timestamp");
    w.Uint64(start);
    w.Key("Collection Stop Timestamp");
    w.Uint64(system.stopTsc);
    w.Key("Collection Duration");
    writeNumber(w, system.getCollectionDurationSec());
    w.Key("Collection Command Line");
    writeText(w, commandLine);
    w.EndObject();
    w.EndObject();
}

// `first` speaks for the whole category: type and units are taken from it alone, so all series of
// a category have to agree on them. The states are the merged list of all members, and a state's
// position in this array is the id that the points use as key.
void writeCategoryMetadata(DocumentWriter& w, const Series& first, const std::vector<std::string>& states) {
    w.Key("metaData");
    w.StartObject();
    w.Key("type");
    writeText(w, jsonwriter::getTypeString(first.getType()));
    if (first.hasStates()) {
        w.Key("states");
        w.StartArray();
        for (const std::string& state : states) {
            writeText(w, state);
        }
        w.EndArray();
    }
    const std::vector<JsonUnit>& units = first.units();
    w.Key("altUnits");
    w.StartArray();
    for (const JsonUnit& unit : units) {
        w.StartObject();
        w.Key("name");
        writeText(w, unit.getName());
        w.Key("unit");
        writeText(w, unit.getUnits());
        w.Key("conversion");
        writeNumber(w, unit.getRateConversion());
        w.Key("isCalculatedRate");
        w.Bool(unit.isCalculatedRate());
        w.EndObject();
    }
    w.EndArray();
    // Without units "altUnits" is an empty array and the "units" key is left out.
    if (!units.empty()) {
        w.Key("units");
        // Names the unit the points are really written in. With the units mJ and a calculated rate
        // mW, the points are converted and the text is "mW"; a series with states is never
        // converted, so it keeps the first unit.
        const bool rateUnit = units.back().isCalculatedRate() && !first.hasStates();
        writeText(w, rateUnit ? units.back().getUnits() : units.front().getUnits());
    }
    w.EndObject();
}

// A number as writeNumber gives it, appended at `at`; the end of its text.
char* putNumber(char* at, double value) {
    // JSON has no notation for NaN or infinity, so they become null, in points as elsewhere.
    if (!std::isfinite(value)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    return at + jsonwriter::formatDouble(value, at);
}

// Copies the text without its terminating zero and returns the place for the next piece. There is
// no bounds check: the caller's buffer must have room.
char* putText(char* at, const char* text) {
    const std::size_t size = std::strlen(text);
    std::memcpy(at, text, size);
    return at + size;
}

// The decimal digits of `value` appended at `at`, at most 20 of them; the end of
// its text. Formatted into a field of that size first, so the length of what is
// appended is bounded where the compiler can see it.
char* putUnsigned(char* at, unsigned long value) {
    // digits10 is one less than the digits of the largest value: with a 64-bit unsigned long it is
    // 19, and 18446744073709551615 has 20 digits. The field therefore fits each value, and the
    // error code of to_chars needs no check.
    char digits[std::numeric_limits<unsigned long>::digits10 + 1];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    const auto size = static_cast<std::size_t>(end - digits);
    std::memcpy(at, digits, size);
    return at + size;
}

// The points of a series, laid out here as the JSON writer would lay them out
// ({"x":..,"x1":..,"y":..} objects, no spaces), and written to the file
// directly: the writer only records that an array value was written.
void writePoints(DocumentWriter& w, jsonwriter::FileOutput& out, const Series& series, bool calculatedRate,
                 double conversion) {
    // Has to come before the '[': the call also puts out the colon after the "points" key and
    // leaves the writer ready for the next member.
    w.RawValue("", 0, rapidjson::kArrayType);
    out.Put('[');
    bool first = true;
    // A point without states: two 20-digit times, two numbers of at most 32 characters and the keys.
    char text[160];
    for (const Point& point : series.points()) {
        const unsigned long x = point.getStartTimestamp();
        const unsigned long x1 = point.getEndTimestamp();
        // Turns an amount into a rate per second, with times in microseconds: 500 over x = 0 to x1
        // = 100000 with conversion 1 gives 500 * 1000000 / 100000 = 5000. A point without length
        // shows 0 instead of dividing by zero. The difference is unsigned, so the end must not lie
        // before the start.
        const auto shown = [&](double value) {
            if (!calculatedRate) {
                return value;
            }
            return x1 == x ? 0.0 : value * conversion * 1000000.0 / static_cast<double>(x1 - x);
        };
        const Value& entries = point.getValue();
        char* at = text;
        if (!first) {
            *at++ = ',';
        }
        first = false;
        at = putText(at, "{\"x\":");
        at = putUnsigned(at, x);
        at = putText(at, ",\"x1\":");
        at = putUnsigned(at, x1);
        at = putText(at, ",\"y\":");
        // With states "y" is an object of state id and value, such as {"0":70,"2":30}. The values
        // are written as stored and never turned into a rate.
        if (series.hasStates()) {
            *at++ = '{';
            // The head goes out now and the buffer is used again for each entry, so its fixed size
            // holds however many states a point has.
            out.Write(text, static_cast<std::size_t>(at - text));
            for (std::size_t i = 0; i < entries.size(); ++i) {
                at = text;
                if (i > 0) {
                    *at++ = ',';
                }
                *at++ = '"';
                at = putUnsigned(at, entries[i].first);
                at = putText(at, "\":");
                at = putNumber(at, entries[i].second);
                out.Write(text, static_cast<std::size_t>(at - text));
            }
            // Closes the "y" object and the point; without entries the result is "y":{}.
            out.Write("}}", 2);
            continue;
        }
        // A series without states must have at least one value in each point. A second value
        // becomes "y1", and further ones are not written.
        at = putNumber(at, shown(entries[0].second));
        if (entries.size() >= 2) {
            at = putText(at, ",\"y1\":");
            at = putNumber(at, shown(entries[1].second));
        }
        *at++ = '}';
        out.Write(text, static_cast<std::size_t>(at - text));
    }
    out.Put(']');
}

// `w` must write into `out`: the points go to `out` directly, between the "points" key and the
// closing brace that `w` writes, and land in the right place only if both feed the same output.
void writeSeries(DocumentWriter& w, jsonwriter::FileOutput& out, const Series& series, bool calculatedRate,
                 double conversion) {
    w.Key(series.getKey().c_str());
    w.StartObject();
    w.Key("name");
    writeText(w, series.getKey());
    w.Key("friendlyName");
    writeText(w, series.getName());
    w.Key("points");
    writePoints(w, out, series, calculatedRate, conversion);
    w.EndObject();
}

// Writes one category with its metadata and series. Each series numbers its states by its own
// list, but the file has one list per category, so the lists are merged first and the points
// renumbered where needed. The member list must not be empty, since its first series is used for
// the type and the units.
void writeCategory(DocumentWriter& w, jsonwriter::FileOutput& out, const std::string& category,
                   const std::vector<Series*>& members) {
    std::vector<std::string> ordered;
    std::unordered_map<std::string, unsigned int> seen;
    for (const Series* series : members) {
        for (const std::string& state : series->getStates()) {
            // `seen` only tells whether a state is new; its mapped value is not used. The ids are
            // given after sorting, when the positions are final.
            if (seen.emplace(state, 0).second) {
                ordered.push_back(state);
            }
        }
    }
    jsonwriter::sortStates(ordered);
    std::unordered_map<std::string, unsigned int> ids;
    for (unsigned int i = 0; i < ordered.size(); ++i) {
        ids[ordered[i]] = i;
    }

    const Series& first = *members.front();
    const std::vector<JsonUnit>& units = first.units();
    const bool calculatedRate = !units.empty() && units.back().isCalculatedRate();
    // The factor stays 1 for states and for plain units; only a calculated rate brings its own.
    const double conversion = first.hasStates() ? 1.0 : (calculatedRate ? units.back().getRateConversion() : 1.0);

    w.Key(category.c_str());
    w.StartObject();
    writeCategoryMetadata(w, first, ordered);
    w.Key("data");
    w.StartObject();
    for (Series* series : members) {
        const std::vector<std::string> own = series->getStates();
        // With the merged list C0, C1, C6, a series listing C0, C1 already has the right ids 0 and
        // 1 and is left alone. One listing C0, C6 has C6 as 1 and must be changed to 2. The
        // comparison reads as many entries of `ordered` as `own` has, which holds as long as a
        // series lists no state twice.
        if (!std::equal(own.begin(), own.end(), ordered.begin())) {
            // Changes the stored points of the series, so it has to run before writeSeries() reads
            // them.
            series->updateStates(ids);
        }
        writeSeries(w, out, *series, calculatedRate, conversion);
    }
    w.EndObject();
    w.EndObject();
}

}  // namespace

// Returns 1 without a CPU description, and otherwise what closing the file reports. The check
// comes before the output is opened, so this failure does not touch the file.
int HXJSONWriter::writeDocument_i() {
    const pwr::CPUMetadata* cpu = m_systemMetadata != nullptr ? m_systemMetadata->getCPUMetadata() : nullptr;
    if (cpu == nullptr) {
        PW_LOG(1, "ERROR: No CPU description in the system metadata: %s is not written\n", m_outputFileName.c_str());
        return 1;
    }
    const auto categories = seriesByCategory_i();
    auto output = std::make_unique<jsonwriter::FileOutput>(m_outputFileName);
    // The writer and the direct output of the points share this one output, which must outlive the
    // writer.
    DocumentWriter w(*output);
    w.StartObject();
    w.Key("fileType");
    w.String("halvorix");
    w.Key("version");
    w.StartObject();
    w.Key("major");
    w.Uint(1);
    w.Key("minor");
    w.Uint(0);
    w.Key("rev");
    w.Uint(0);
    w.EndObject();
    writeSystem(w, *m_systemMetadata, *cpu, m_toolVersion, m_driverVersion, m_collectionStartTimestamp, m_commandLine);
    w.Key("data");
    w.StartObject();
    for (const auto& [category, members] : categories) {
        writeCategory(w, *output, category, members);
    }
    w.EndObject();
    w.EndObject();
    // Goes past the JSON writer, whose document is complete once the outermost object is closed.
    output->Put('\n');
    return output->close();
}
