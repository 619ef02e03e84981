// The state of the constant collector: the records built at configuration,
// the records each trigger writes, and the temp file they are written to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/constant_collector.h"
#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"

namespace pwr {
class InputMsg;
}
struct CollectionData;

class CONSTANTCollector::Impl {
public:
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // 1 records filed and temp file ready, 0 nothing to write, -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const std::string& tempPrefix);
    // 1 a record was built and filed, 0 the message has no pairs, -1 error.
    int addMessage_i(const pwr::InputMsg& message);
    // Writes the records of one trigger, stamped with one reading of the reference clock; 0 or -1.
    int produce_i(int trigger);
    int finalizeCollection(CollectionData& data);

    // Time stamps of the start and stop passes.
    void stampStart() { m_span.stampStart(); }
    void stampStop() { m_span.stampStop(); }

private:
    std::vector<std::vector<uint8_t>> m_records;
    std::array<std::vector<size_t>, 5> m_triggerLists;  // indexes into m_records
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    uint64_t m_byteCount = ~0ULL;
    pwr::CollectionSpan m_span;
};
