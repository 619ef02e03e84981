// MODPHY lanes of the PMC residency features that decode PCIe lane use: the
// raw lane registers and code positions from metadata, the function and rate
// names, and the lane table that goes out before the residency tables.
#include <cctype>

#include "data/conversions.h"
#include "kit/text.h"
#include "messages/table_message.h"
#include "pmc_residency/pmc_residency_instance.h"

namespace {

// Both the lane digits and the metadata values of the lane keys go through this conversion, so the
// two follow the same number rules.
uint32_t u32(const std::string& text) { return pwr::extractNumber<uint32_t>(text, false); }

}  // namespace

// Files one key and value pair under its lane and returns 1 when the key has no "LANE". The
// register value, start bit and mask of a lane come in separate pairs, in whatever order, and
// gather in one m_laneSettings entry. A lane key that matches none of the tests below still
// creates its entry and returns 0.
int PMCResidencyInstance::createModPhyLaneTableData_i(const std::pair<std::string, std::string>& pair) {
    const std::string& key = pair.first;
    const size_t at = key.find("LANE");
    if (at == std::string::npos) {
        return 1;
    }
    // For "LANE12_FUNC" the scan starts at 4 and stops at 6, so the lane is 12. The bound of 13
    // admits at most nine digits, which keeps the number within 32 bits. With no digit after
    // "LANE" the lane is 0.
    size_t end = at + 4;
    while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end])) != 0 && end - at < 13) {
        ++end;
    }
    const uint32_t lane = end > at + 4 ? u32(key.substr(at + 4, end - at - 4)) : 0;
    modPhyLaneInfo_t& info = m_laneSettings[lane];
    info.lane = lane;
    const uint32_t value = u32(pair.second);
    // FUNC is tested first, so a key that holds both words sets the function side.
    if (kit::contains(key, "FUNC")) {
        if (kit::contains(key, "MMIO_ADDR-OFFSET") || kit::contains(key, "AGGR-TELEM_IMMEDIATE")) {
            info.functionValue = value;
        } else if (kit::contains(key, "METADATA_START-BIT")) {
            info.functionStartBit = value;
        } else if (kit::contains(key, "METADATA_MASK")) {
            info.functionMask = value;
        }
    } else if (kit::contains(key, "RATE")) {
        if (kit::contains(key, "MMIO_ADDR-OFFSET")) {
            info.rateValue = value;
        } else if (kit::contains(key, "METADATA_START-BIT")) {
            info.rateStartBit = value;
        } else if (kit::contains(key, "METADATA_MASK")) {
            info.rateMask = value;
        }
    }
    return 0;
}

void PMCResidencyInstance::modPhyCreateFuncRateMap_i() {
    for (const auto& [lane, info] : m_laneSettings) {
        // The mask applies after the shift, so it is aligned to bit 0: value 0x320, start bit 4
        // and mask 0xF give 0x32, then 2. The & 31 keeps the shift defined for 32-bit values. A
        // lane whose mask was not given decodes to code 0.
        const uint32_t function = (info.functionValue >> (info.functionStartBit & 31)) & info.functionMask;
        const uint32_t rate = (info.rateValue >> (info.rateStartBit & 31)) & info.rateMask;
        const auto functionName = m_functionNames.find(function);
        // Rate codes are looked up together with the function code, so the same rate code can
        // carry a different name under another function.
        const auto rateName = m_rateNames.find({function, rate});
        m_laneAssignment[lane] = {functionName != m_functionNames.end() ? functionName->second : "Unknown",
                                  rateName != m_rateNames.end() ? rateName->second : "Unknown"};
    }
}

// Rows are labelled by lane number, so lanes 2 and 5 read "LANE2" and "LANE5".
void PMCResidencyInstance::createModPhyTable_i() {
    m_laneTable = std::make_unique<pwr::TableMessage>(m_title + " Physical Mode Lane Assignment", nullptr);
    pwr::TableMessage& table = *m_laneTable;
    table.addField("Lane ID", pwr::DataType::STRING, false);
    table.addField("Lane Function", pwr::DataType::STRING, false);
    table.addField("LANE Rate", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    // m_laneAssignment is an ordered map, so rows come out by ascending lane although
    // m_laneSettings is unordered.
    for (const auto& [lane, names] : m_laneAssignment) {
        table.setFieldValue(0, "LANE" + std::to_string(lane));
        table.setFieldValue(1, names.first);
        table.setFieldValue(2, names.second);
        m_metric->addStaticTableRowInfo(&table);
    }
}
