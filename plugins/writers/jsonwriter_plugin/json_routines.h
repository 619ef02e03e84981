// Routines the trace-file writers share: the text of a typed value, the state
// name of a measurement, metric type names, state ordering, time scaling and
// the JSON number and text forms of their documents.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_paths.h"
#include "messages/metric.h"

namespace pwr {
class AttributeValueManager;
class Data;
class DataDescriptor;
class DataElement;
class Quantity;
}  // namespace pwr

namespace jsonwriter {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Quantities of this type (9) are rates: their values are per time already.
constexpr int c_quantityTypeRate = 9;
bool isRateQuantity(const pwr::Quantity* quantity);

// "SAMPLED_DELTA" ... "TRACED_EVENT", "UNKNOWN" for any other value.
std::string getTypeString(pwr::Metric::MetricType type);
// True when strtol reads the whole text as one base-10 integer (the empty text included).
bool isNumeric(const std::string& text);
// Orders the state names of one category (numbers by value, common-prefix names by their numeric rest).
void sortStates(std::vector<std::string>& states);
// 0 and the text of a value; 1 (text unchanged) for values without a text form.
int getStringFromData(const pwr::Data* data, std::string* text);
// The text of the first attribute value of the set; 1 when there is none or it has no text form.
int getFirstDataAttributeAsString(const pwr::AttributeValueManager* attributes, std::string* text);
// The state of a descriptor: its first attribute value's text, else its name.
std::string getDescriptorState(const pwr::DataDescriptor& descriptor);
// The descriptor a value names: a handle of the descriptor kind that is a
// descriptor. `notDescriptor` is set for a descriptor-kind handle that is none.
const pwr::DataDescriptor* descriptorOfValue(const pwr::Data& value, bool& notDescriptor);
// The state name of one measurement: from its value (traced metrics) or its descriptor.
std::string getState(const pwr::DataElement* element, bool fromValue);

// The unit of residency values in the trace files: the writers turn the
// residency's clock ticks into microseconds.
constexpr const char* c_residencyUnits = "us";

// Microseconds of `ticks` of a clock of `clockFreqMHz`, with their fraction; 0 without a clock frequency.
double ticksToExactMicros(std::uint64_t ticks, float clockFreqMHz);

// Whole microseconds of `ticks` of a clock of `clockFreqMHz`; 0 without a clock frequency.
std::uint64_t ticksToMicros(std::uint64_t ticks, float clockFreqMHz);
// Microseconds per tick (1 / MHz); 0 without a clock frequency.
double microsPerTick(float clockFreqMHz);

// Replaces the file at `path` by the bytes, written beside it and renamed once complete;
// 0, or 1 with an error naming the file and the error (no part of the bytes is left under
// `path` then). What an open of `path` for writing refuses (a folder, a file this thread
// may not write) is refused before anything is written.
int writeOutputFile(const std::string& path, const char* data, std::size_t size);
// The same with the bytes given in pieces, written one after the other.
int writeOutputFile(const std::string& path, const std::vector<std::pair<const char*, std::size_t>>& pieces);
// Writes bytes to the file; false once a write failed.
using FileSink = std::function<bool(const char*, std::size_t)>;
// The same with the bytes handed to a sink by `produce`, which answers false when they are not all written.
int writeOutputFile(const std::string& path, const std::function<bool(const FileSink&)>& produce);
// Hands the pieces to the sink one after the other; false once one was not written.
bool writePieces(const FileSink& write, const std::vector<std::pair<const char*, std::size_t>>& pieces);

// A finite double laid out as RapidJSON's writer lays out doubles (1.0, 0.5,
// 0.000001, 1e-7, 1.5e30), with the shortest digits that read back to it.
std::string formatDouble(double value);
// Writes formatDouble's text into `out` (32 bytes at least); its length.
std::size_t formatDouble(double value, char* out);
// A RapidJSON output stream onto a file, written in 1 MiB pieces so a large
// document is never held whole in memory. The pieces go to a file beside `path`
// that replaces the file there once closed complete; what an open of `path` for
// writing refuses (a folder, a file this thread may not write) is not replaced.
class FileOutput {
public:
    using Ch = char;

    explicit FileOutput(const std::string& path);
    ~FileOutput();
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    void Put(char c) {
        if (m_used == sizeof(m_buffer)) {
            drain_i();
        }
        m_buffer[m_used++] = c;
    }
    void Flush() {}
    // Appends text laid out by the caller, as a run of Put calls would.
    void Write(const char* data, std::size_t size) {
        while (size > 0) {
            if (m_used == sizeof(m_buffer)) {
                drain_i();
            }
            const std::size_t piece = std::min(size, sizeof(m_buffer) - m_used);
            std::memcpy(m_buffer + m_used, data, piece);
            m_used += piece;
            data += piece;
            size -= piece;
        }
    }
    // Writes what is left and closes; 0, or 1 with an error naming the file and the
    // error (nothing is left under the path then).
    int close();

private:
    void drain_i();

    pwr::StagedOutput m_staged;
    int m_descriptor = -1;
    int m_error = 0;
    std::size_t m_used = 0;
    char m_buffer[1 << 20];
};

using DocumentWriter = rapidjson::Writer<FileOutput>;

// A double as formatDouble gives it, or null for a value JSON has no number for (NaN, infinity).
template <typename Writer>
void writeNumber(Writer& writer, double value) {
    if (std::isfinite(value)) {
        char text[48];
        writer.RawValue(text, formatDouble(value, text), rapidjson::kNumberType);
    } else {
        writer.Null();
    }
}

// A text up to its first NUL character, escaped by the writer.
template <typename Writer>
void writeText(Writer& writer, const std::string& text) {
    writer.String(text.c_str());
}

}  // namespace jsonwriter
