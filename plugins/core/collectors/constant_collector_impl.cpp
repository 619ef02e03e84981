/*
 * Encodes each message's pairs into a finished record, files the record's index under the triggers
 * that write it, and in each pass puts the current time into those records and writes them to the
 * temp section. After configuration only the time bytes of a record change. The byte count grows
 * with each record written and ends up in the descriptor. A failed write discards the section, so
 * later passes and finalizing return -1.
 */
#include "collectors/constant_collector_impl.h"


#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/clock_source.h"
#include "base/log.h"
#include "collectors/collector_section.h"
#include "collectors/constant_operation.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "resultfile/collection_descriptor.h"

namespace {

constexpr int c_notifier = 2;
constexpr int c_tracepoint = 3;
// The record stores its payload length in 16 bits, so this is the largest length it can express.
constexpr size_t c_maxPayload = 0xFFFF;

// Appends a u16 length (text length + 1) and the text with its NUL.
void appendText(std::vector<uint8_t>& out, const std::string& text) {
    uint8_t length[2];
    // The length includes the NUL: "A" becomes 2, 0, 'A', 0. A text of 65535 bytes or more would
    // wrap here, but it also makes the payload too large, and addMessage_i refuses the record.
    pwr::le::putU16(length, static_cast<uint16_t>(text.size() + 1));
    out.insert(out.end(), length, length + 2);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

int CONSTANTCollector::Impl::configure(const std::vector<pwr::InputMsg*>& messages, const std::string& tempPrefix) {
    int filed = 0;
    for (const pwr::InputMsg* message : messages) {
        // A null entry ends the list; messages behind it are not read.
        if (message == nullptr) break;
        const int result = addMessage_i(*message);
        if (result < 0) return -1;
        if (result != 0) ++filed;
    }
    if (filed == 0) return 0;

    // Created only after every message has been encoded, so a refused message leaves no file
    // behind.
    if (!pwr::createCollectorSection(m_section, tempPrefix, c_tempName,
                                     "ERROR: Cannot create output files because the file system is not writable. \n")) {
        return -1;
    }
    m_byteCount = 0;
    return 1;
}

int CONSTANTCollector::Impl::addMessage_i(const pwr::InputMsg& message) {
    std::vector<uint8_t> payload;
    uint16_t count = 0;
    for (const pwr::Operation* operation : message.getOperations()) {
        const auto* constant = dynamic_cast<const pwr::CONSTANTOperation*>(operation);
        if (constant == nullptr) return -1;
        for (const auto& pair : constant->getPairs()) {
            // Leaves room for the count ahead of the first pair. A payload that is still empty
            // after the loops therefore means that no pair was found.
            if (payload.empty()) payload.resize(2);
            appendText(payload, pair.first);
            appendText(payload, pair.second);
            ++count;
        }
    }
    if (payload.empty()) return 0;
    if (payload.size() > c_maxPayload) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: constants of message %s need %zu bytes, more than a record holds (%zu)\n",
               message.getFullName().c_str(), payload.size(), c_maxPayload);
        return -1;
    }
    // A pair takes at least 6 bytes, so a payload within the limit holds at most 10922 pairs and
    // the count cannot have wrapped.
    pwr::le::putU16(payload.data(), count);

    std::vector<uint8_t> record;
    // The time is 0 for now; produce_i overwrites it before each write.
    pwr::appendRecord(record, 0, 0, static_cast<uint8_t>(message.getPluginId()),
                      static_cast<uint8_t>(message.getMetricId()), static_cast<uint8_t>(message.getMsgId()),
                      payload.data(), static_cast<uint16_t>(payload.size()));
    m_records.push_back(std::move(record));
    const size_t index = m_records.size() - 1;

    const uint8_t mask = pwr::getTriggerMask(message.getActiveTrigger().triggerNames);
    for (int trigger = 0; trigger < static_cast<int>(m_triggerLists.size()); ++trigger) {
        // Bit n stands for trigger n: NOTIFIER sets bit 2, value 4. A message with several
        // triggers has its index put in several lists.
        if ((mask & (1u << trigger)) == 0) continue;
        if (trigger == c_notifier || trigger == c_tracepoint) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Invalid trigger %d passed to constant collector!\n", trigger);
            return -1;
        }
        m_triggerLists[trigger].push_back(index);
    }
    return 1;
}

int CONSTANTCollector::Impl::produce_i(int trigger) {
    if (!m_section.isOpen()) return -1;
    // Read once, so that all records of a pass carry the same time.
    const uint64_t tsc = pwr::getHXATimestamp();
    for (const size_t index : m_triggerLists[trigger]) {
        std::vector<uint8_t>& record = m_records[index];
        // The time fills the first 8 bytes, low byte first: 300 is stored as 44, 1 and six zeros.
        pwr::le::putU64(record.data(), tsc);
        if (std::fwrite(record.data(), 1, record.size(), m_section.stream()) != record.size()) {
            const int errnum = errno;
            PW_LOGS(pwr::PW_LOG_WARNING) << "fwrite error in constant collector" << ": errnum=" << errnum << ": "
                                         << std::strerror(errnum) << std::endl;
            m_section.discard();
            return -1;
        }
        m_byteCount += record.size();
    }
    return 0;
}

int CONSTANTCollector::Impl::finalizeCollection(CollectionData& data) {
    data.reset();
    if (!m_section.isOpen()) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: nothing to finalize in CONSTANTCollector!\n");
        return -1;
    }
    // Passes are appended one after another, each with a single time, so the whole file is in time
    // order as long as the clock does not run backwards.
    const pwr::TempSectionFile::Failure failure =
        m_section.finish({m_byteCount, pwr::SORTING_GLOBAL, pwr::getHXAClockUUID()});
    if (failure != pwr::TempSectionFile::Failure::None) {
        const int errnum = errno;
        PW_LOGS(pwr::PW_LOG_WARNING) << (failure == pwr::TempSectionFile::Failure::Rewind
                                             ? "fseek error in CONSTANTCollector"
                                             : "fwrite error while writing descriptor in CONSTANTCollector")
                                     << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
        return -1;
    }
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}
