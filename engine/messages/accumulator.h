// Base of the accumulators attached to a metric: they are initialised at the
// metric's first push, fed every data point and turn what they gathered into
// summary tables at the end of the metric's data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "writer/text_notes.h"

class WriterStream;

namespace pwr {

class Metric;
class SystemMetadata;
class TableInfo;
class WriterInterfaceConfigFileParser;

class Accumulator {
public:
    // Throws the C string "ERROR: Writer stream is not initialized" without a writer stream.
    Accumulator();
    virtual ~Accumulator() = default;
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    // Each returns 0 on success.
    virtual int initialize(const Metric* metric, const SystemMetadata& metadata) = 0;
    virtual int finalize(const Metric* metric) = 0;
    virtual int processMessage(const Metric* metric) = 0;

protected:
    WriterStream* m_stream;
    WriterInterfaceConfigFileParser* m_parser;
};

// *notes := new notes holding the table's pre- (location 0) and post-table (location 1) notes; the caller owns them.
void setTextInfo(TextNotes** notes, const TableInfo& info);

}  // namespace pwr
