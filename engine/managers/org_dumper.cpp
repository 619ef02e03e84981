/*
 * Turns driver messages into lines of text on an output stream. dump() finds a message's metadata
 * by a packed key, writes the header once, then builds the line either from the plugin's own text
 * or by running the metadata's operations through a table of formatters. These formatters share
 * one cursor, so the order of operations decides which bytes each one reads. Finished text
 * collects in m_buffer and reaches m_out only through flush(), which append_i() calls when the
 * buffer fills; text after that waits for another flush().
 */
#include "managers/org_dumper.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "base/log.h"
#include "plugins/metric_plugin.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/serializer.h"

namespace {

// Starts at the highest byte and shifts down, so the result doesn't depend on the host's byte
// order or on alignment: bytes 34 12 give 0x1234. A size above 8 would shift the top bytes out.
uint64_t readLittleEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// The second '_'-separated token of an operation name, or empty when it has fewer than two.
std::string secondToken(const std::string& name) {
    const size_t first = name.find('_');
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t second = name.find('_', first + 1);
    return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

// Bytes 34 12 with size 2 print as "  0x1234": the width of 4 pads only the "0x". On failure
// neither the stream nor the cursor has changed.
int dumpUnsignedPayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end) {
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        PW_LOG(2, "WARNING: Unsupported size %zu passed to dumpUnsignedPayload!\n", size);
        return -1;
    }
    // Checked before any byte is read. The cursor must not be past end, since the cast would turn
    // a negative distance into a huge one.
    if (static_cast<size_t>(end - cursor) < size) {
        return -1;
    }
    // std::hex stays set on a stream, so the flags are restored for whatever the caller prints
    // next.
    const std::ios::fmtflags flags = out.flags();
    out << std::setw(4) << std::right << "0x" << std::hex << std::nouppercase << readLittleEndian(cursor, size);
    out.flags(flags);
    cursor += size;
    return 0;
}

// Prints the pairs sorted by key, because they pass through a std::map. The cursor is left where
// it was; dumpPayload_i() moves it to the end.
int dumpFilePayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end) {
    std::map<std::string, std::string> pairs;
    const size_t length = std::min(size, static_cast<size_t>(end - cursor));
    if (length < sizeof(pwr::hx_key_value_payload) ||
        pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(cursor), length, pairs) != 0) {
        PW_LOG(2, "WARNING: couldn't parse file payload!\n");
        return -1;
    }
    for (const auto& pair : pairs) {
        out << "  \"" << pair.first << "\"=>" << pair.second;
    }
    return 0;
}

// Prints whole 8-byte values only. It can fail after printing some of them, which is harmless to
// the output because dump() drops the text of a failed decode.
int dumpTelemPayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end) {
    for (size_t done = 0; done + 8 <= size; done += 8) {
        if (end - cursor < 8) {
            return -1;
        }
        out << "  " << std::hex << readLittleEndian(cursor, 8) << std::dec;
        cursor += 8;
    }
    return 0;
}

void printOrgSampleHeader(std::ostream& out, const std::string& title) {
    const std::string line(47, '-');
    out << line << '\n' << title << '\n' << line << '\n';
}

// The type tag decides the downcast, so getType() must match the object's real class. Null and
// other types print nothing.
void dumpMetadata_i(std::ostream& out, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return;
    }
    switch (metadata->getType()) {
    case pwr::METADATA_SYSTEM:
        out << static_cast<const pwr::SystemMetadata&>(*metadata);
        break;
    case pwr::METADATA_MSG:
        out << static_cast<const pwr::MsgMetadata&>(*metadata);
        break;
    case pwr::METADATA_METRIC:
        out << static_cast<const pwr::MetricMetadata&>(*metadata);
        break;
    default:
        break;
    }
}

OrgDumper::OrgDumper(float clockFreqMHz, bool timeline, std::ostream& out)
    : m_clockFreqMHz(clockFreqMHz), m_timeline(timeline), m_out(out), m_buffer(c_bufferCapacity) {
    // The number is the width used when an operation gives no size, and also the widest single
    // element. Zero means the formatter takes all the remaining payload.
    m_operationDumpers = {
        {"MSR", {dumpUnsignedPayload, 8}},      {"PCI", {dumpUnsignedPayload, 4}},
        {"MMIO", {dumpUnsignedPayload, 4}},     {"CONFIGDB", {dumpUnsignedPayload, 4}},
        {"IPC", {dumpUnsignedPayload, 4}},      {"MAILBOX", {dumpUnsignedPayload, 4}},
        {"I2C", {dumpUnsignedPayload, 1}},      {"AGGR-TELEM", {dumpUnsignedPayload, 8}},
        {"TELEM", {dumpTelemPayload, 8}},       {"FILE", {dumpFilePayload, 0}},
        {"CONSTANT", {dumpFilePayload, 0}},     {"FTRACE", {dumpFilePayload, 0}},
        {"ETW", {dumpFilePayload, 0}},
    };
}

OrgDumper::MetaMap& OrgDumper::metaMap() {
    // Never destroyed: a result's reading may make it first, also one that another thread's
    // exit() lets finish after the statics made since the collection's start are gone.
    static MetaMap& s_metaMap = *new MetaMap;
    return s_metaMap;
}

// Plugin 1, metric 2, message 3 give 4295098371 (2^32 + 2 * 65536 + 3). Keys stay distinct only
// while metricId and msgId lie in 0 to 65535. Entries in metaMap() must be stored under the same
// packing for dump() to find them.
long long OrgDumper::messageKey(int pluginId, int metricId, int msgId) {
    return static_cast<long long>(pluginId) << 32 | static_cast<long long>(metricId) << 16 | msgId;
}

// Returns -1 in two cases: without metadata nothing is written, while an undecodable payload still
// gets its line and is counted in m_undecodable.
int OrgDumper::dump(const hx_driver_msg* msg, const MetricPlugin* plugin) {
    const long long key = messageKey(msg->pluginId, msg->metricId, msg->msgId);
    const pwr::MsgMetadata* metadata = metaMap()[key];
    if (metadata == nullptr) {
        PW_LOG(2, "WARNING: couldn't find a valid msg metadata for msg with key = %lld\n", key);
        return -1;
    }
    // The first message with known metadata shapes the header; in timeline mode the columns are
    // those of its operations.
    if (!m_headerWritten) {
        dumpHeader_i(*metadata);
        m_headerWritten = true;
    }
    std::string tag;
    std::string payloadText;
    // In timeline mode both strings stay empty, so the values are always decoded and the plugin
    // isn't asked.
    if (!m_timeline) {
        if (plugin != nullptr) {
            plugin->getOrgMsgTag(msg, tag);
            plugin->getOrgMsgPayload(msg, payloadText);
        }
        if (tag.empty()) {
            tag = metadata->getSwitchName() + "::" + metadata->getMsgName();
        }
    }
    std::ostringstream line;
    if (!tag.empty()) {
        line << '\t' << tag;
    }
    int result = 0;
    if (!payloadText.empty()) {
        line << payloadText;
    } else {
        // A separate stream keeps the partial text of a failed decode out of the line.
        std::ostringstream decoded;
        if (dumpPayload_i(decoded, *metadata, msg) == 0) {
            line << decoded.str();
        } else {
            // The record keeps its own line, with its bytes as they are.
            line << "  [payload of " << msg->payloadLength << " bytes does not fit its operations:" << std::hex
                 << std::setfill('0');
            // std::hex and the fill character persist, but setw applies to one item and is
            // repeated. The cast prints a byte as a number, not a character.
            for (uint16_t i = 0; i < msg->payloadLength; ++i) {
                line << ' ' << std::setw(2) << static_cast<unsigned>(msg->payload()[i]);
            }
            line << ']';
            ++m_undecodable;
            result = -1;
        }
    }
    put_i(msg->cpuidx, msg->tsc);
    putLine_i(line.str());
    return result;
}

int OrgDumper::dumpPayload_i(std::ostream& line, const pwr::MsgMetadata& metadata, const hx_driver_msg* msg) const {
    const uint8_t* const begin = msg->payload();
    const uint8_t* const end = begin + msg->payloadLength;
    const uint8_t* cursor = begin;
    // The operations are decoded in order; payload bytes after them are not shown.
    for (const auto& operation : metadata.getOperations()) {
        // An operation without a formatter takes no bytes, so the next one reads from the same
        // position.
        const auto found = m_operationDumpers.find(operation->getOperation());
        if (found == m_operationDumpers.end()) {
            continue;
        }
        const OperationDumper& dumper = found->second;
        const size_t size = operation->getSize();
        if (dumper.elementSize == 0) {
            const size_t rest = static_cast<size_t>(end - cursor);
            if (dumper.formatter(line, rest, cursor, end) != 0) {
                return -1;
            }
            // Nothing is left for later operations, so one that has a formatter and needs bytes
            // makes the decode fail.
            cursor = end;
            continue;
        }
        // With an element size of 8, size 0 gives one 8-byte value, size 4 one 4-byte value and
        // size 16 two 8-byte values.
        const size_t element = size != 0 && size <= dumper.elementSize ? size : dumper.elementSize;
        const size_t total = size != 0 ? size : dumper.elementSize;
        const size_t calls = total == element ? 1 : total / element;
        for (size_t i = 0; i < calls; ++i) {
            if (dumper.formatter(line, element, cursor, end) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

void OrgDumper::dumpHeader_i(const pwr::MsgMetadata& metadata) {
    std::ostringstream title;
    if (m_timeline) {
        title << metadata.getSwitchName() << "::" << metadata.getMsgName() << '\n'
              << "CPU\t" << std::setw(7) << std::right << "Time";
        for (const auto& operation : metadata.getOperations()) {
            if (m_operationDumpers.count(operation->getOperation()) == 0) {
                PW_LOG(2, "WARNING: no org dump function for operation %s found!\n", operation->getName().c_str());
                continue;
            }
            std::string column = operation->getMsgTag();
            if (column.empty()) {
                column = secondToken(operation->getName());
                // A name such as "A__B" has an empty second token and keeps an empty column; a
                // name with no underscore gets none.
                if (column.empty() && operation->getName().find('_') == std::string::npos) {
                    PW_LOG(2, "WARNING: invalid op metadata name %s: MUST have at least two tokens!\n",
                           operation->getName().c_str());
                    continue;
                }
            }
            title << '\t' << column;
        }
    } else {
        title << "Dumping RAW Messages";
    }
    std::ostringstream framed;
    printOrgSampleHeader(framed, title.str());
    const std::string text = framed.str();
    append_i(text.data(), text.size());
}

void OrgDumper::put_i(uint16_t cpu, uint64_t tsc) {
    std::ostringstream start;
    start << cpu << '\t';
    if (m_timeline) {
        if (!m_haveFirstTsc) {
            m_firstTsc = tsc;
            m_haveFirstTsc = true;
        }
        // Ticks divided by MHz are microseconds, then milliseconds: 3000000 ticks at 2000 MHz show
        // as 1.50. The subtraction is unsigned, so it relies on the first dumped message having
        // the lowest tsc.
        const double ms = static_cast<double>(tsc - m_firstTsc) / m_clockFreqMHz / 1000.0;
        start << std::fixed << std::setprecision(2) << std::setw(7) << std::right << ms;
    } else {
        start << tsc;
    }
    const std::string text = start.str();
    append_i(text.data(), text.size());
}

void OrgDumper::putLine_i(const std::string& text) {
    append_i(text.data(), text.size());
    append_i("\n", 1);
}

// On entry m_used is below the capacity, because a full buffer is flushed at once; each pass
// therefore copies at least one byte, provided the capacity isn't zero. With 2 bytes free, a
// 5-byte text is split into 2, a flush, and 3.
void OrgDumper::append_i(const char* text, size_t length) {
    while (length > 0) {
        const size_t piece = std::min(length, m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, text, piece);
        m_used += piece;
        text += piece;
        length -= piece;
        if (m_used == m_buffer.size()) {
            flush();
        }
    }
}

void OrgDumper::flush() {
    m_out.write(m_buffer.data(), static_cast<std::streamsize>(m_used));
    m_used = 0;
}
