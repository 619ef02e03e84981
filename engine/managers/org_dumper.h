// Text dump of raw records into the ".org" file next to a result: one line per
// record, its payload decoded by the hardware-operation kinds of its message,
// in raw form (one shared dumper) or timeline form (one dumper per message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/hx_driver_msg.h"

class MetricPlugin;
namespace pwr {
class Metadata;
class MsgMetadata;
}  // namespace pwr

class OrgDumper {
public:
    using MetaMap = std::map<long long, const pwr::MsgMetadata*>;
    // Formats `size` bytes (or, for key-value payloads, the rest) at `cursor`; 0 or -1.
    using PayloadFormatter = int (*)(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end);

    struct OperationDumper {
        PayloadFormatter formatter;
        size_t elementSize;
    };

    static constexpr size_t c_bufferCapacity = 1048576;

    OrgDumper(float clockFreqMHz, bool timeline, std::ostream& out);
    OrgDumper(const OrgDumper&) = delete;
    OrgDumper& operator=(const OrgDumper&) = delete;

    // Formats one record of `plugin` (which may be null); 0, or -1 when the
    // record's message is unknown (nothing written) or its payload does not fit
    // the message's operations (its line shows the payload's bytes instead). A
    // payload longer than its operations shows their values; the rest is not shown.
    int dump(const hx_driver_msg* msg, const MetricPlugin* plugin);
    // Records whose payload did not fit their message's operations.
    uint64_t undecodable() const { return m_undecodable; }
    // Writes the pending text to the file and empties the buffer.
    void flush();

    // The messages whose records can be dumped, by message key.
    static MetaMap& metaMap();
    // (plug-in id << 32) | (metric id << 16) | message id.
    static long long messageKey(int pluginId, int metricId, int msgId);

private:
    void dumpHeader_i(const pwr::MsgMetadata& metadata);
    void put_i(uint16_t cpu, uint64_t tsc);
    void putLine_i(const std::string& text);
    void append_i(const char* text, size_t length);
    int dumpPayload_i(std::ostream& line, const pwr::MsgMetadata& metadata, const hx_driver_msg* msg) const;

    float m_clockFreqMHz;
    uint64_t m_firstTsc = 0;
    bool m_haveFirstTsc = false;
    bool m_headerWritten = false;
    bool m_timeline;
    std::ostream& m_out;
    std::vector<char> m_buffer;
    size_t m_used = 0;
    std::map<std::string, OperationDumper> m_operationDumpers;
    uint64_t m_undecodable = 0;
};

// A line of 47 '-', the title and another such line, each ending a line.
void printOrgSampleHeader(std::ostream& out, const std::string& title);
// Writes system, message and metric metadata with their text form; others write nothing.
void dumpMetadata_i(std::ostream& out, const pwr::Metadata* metadata);

int dumpUnsignedPayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end);
int dumpFilePayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end);
int dumpTelemPayload(std::ostream& out, size_t size, const uint8_t*& cursor, const uint8_t* end);
