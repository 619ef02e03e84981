// Set-up side of a PMC residency feature: the configuration pairs become the
// SSRAM/PWRM base addresses (found through the SSRAM device's BAR and pointer
// registers), enabled PMC registers, the feature's MMIO counter message and the
// metadata the report side reads back; and the reading of that metadata.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "pch_active/chipset_plugin_support.h"
#include "pmc_residency/pmc_residency_instance.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "utils/pmt_helpers.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Collection starts in initializeCollection and reporting in processMetadata; what passes between
// them is the queued message and the metadata records. Collection sorts the pairs by key, finds
// the BAR, resolves the base addresses, enables registers and then builds the counter message, in
// that order because the later steps work from m_baseAddresses. Reporting takes counter names and
// bit ranges from the message's operations, and scale, mask, labels and lane data from metric
// records, accumulating over several calls. Keys are matched by substring and the first matching
// branch wins, so the order of the branches matters.
constexpr uint64_t c_allOnes = ~uint64_t{0};
constexpr const char* c_metadataFunction =
    "virtual int PMCResidencyInstance::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)";

// The counter name of a counter key or operation name: what follows the first
// ':' of its second '_'-separated token (the whole token without ':').
std::string counterNameOf(const std::string& name) {
    // "SSRAMBASE_COUNTER-OFFSET:S0i2.0" gives "S0i2.0" and "PCD_XHCI" gives "XHCI". The result is
    // empty for a name without a second token or with nothing after the ':'; processMsgMetadata_i
    // refuses the message then.
    const std::vector<std::string> tokens = kit::split(name, "_");
    if (tokens.size() < 2) {
        return "";
    }
    const size_t colon = tokens[1].find(':');
    return colon == std::string::npos ? tokens[1] : tokens[1].substr(colon + 1);
}

}  // namespace

// Puts every setting back to its default before a new configuration is read. Fields, descriptions
// and lane settings are appended to or merged while reading, so leftovers of an earlier run would
// mix with the new ones.
void PMCResidencyInstance::clearConfiguration_i() {
    // All ones leaves a 64-bit value unchanged, so nothing is cut off until a CALC-MASK arrives.
    m_counterMask = c_allOnes;
    m_scale = 1.0;
    m_counterSize = 4;
    m_counterColumnHeader = "Counter";
    m_measurementColumnHeader = "Residency";
    m_inferredState.clear();
    m_enableRegisters.clear();
    m_baseAddresses.clear();
    m_counterNames.clear();
    m_counterFields.clear();
    m_counterDescriptions.clear();
    m_laneSettings.clear();
    m_laneAssignment.clear();
    m_functionNames.clear();
    m_rateNames.clear();
    m_warned.clear();
    // Cleared here so that only the first metadata record after a finished run resets the
    // configuration; the records that follow add to it.
    m_reportsFinished = false;
}

// Returns 0 on success, 1 when the feature is refused and 2 when a register could not be enabled.
// Without a DISCOVER-SSRAM-WITH-BDF key the BAR stays 0: no message is queued, but the metadata is
// still produced and the result is 0.
int PMCResidencyInstance::initializeCollection(std::vector<pwr::InputMsg*>& inputMsgs,
                                               std::vector<pwr::Metadata*>& metadataOut,
                                               const MetricPlugin::KeyValues& keyValues,
                                               const pwr::SystemMetadata& system, const FeatureMetadata&) {
    clearConfiguration_i();
    if (keyValues.empty()) {
        return 1;
    }
    const auto* chipset = dynamic_cast<const pwr::PCHMetadata*>(system.getPlatformMetadata(pwr::PLATFORM_PCH));
    auto mainRecord =
        std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    bool discover = false;
    std::string discoveryList;
    std::map<std::string, uint64_t> baseOffsets;
    std::map<uint32_t, uint64_t> additionalOffsets;
    std::vector<pwr::KeyValuePair> enableList;
    // The default mask drops the low four bits, which hold flags in a PCI memory BAR: 0xFE000004
    // becomes 0xFE000000. The same mask is applied to the pointers read later.
    uint64_t barMask = 0xFFFFFFFFFFFFFFF0ull;
    std::vector<std::string> counterKeys;
    std::map<std::string, uint64_t> counterOffsets;
    std::vector<pwr::KeyValuePair> mseBmeList;
    std::vector<pwr::KeyValuePair> modPhyList;
    uint32_t modPhyOffset = 0;
    for (const auto& [key, value] : keyValues) {
        if (kit::contains(key, "DISCOVER-SSRAM-WITH-BDF")) {
            discover = true;
            discoveryList = value;
        } else if (kit::contains(key, "BASE-ADDRESS-OFFSET")) {
            baseOffsets[key] = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "ADDITIONAL-OFFSET")) {
            if (kit::contains(key, "SSRAM")) {
                // Index 0 stands for the SSRAM base and 1 for the PWRM base, the same numbering as
                // in m_baseAddresses.
                additionalOffsets[0] = kit::number<uint64_t>(value);
            } else if (kit::contains(key, "PWRM")) {
                additionalOffsets[1] = kit::number<uint64_t>(value);
            }
        } else if (kit::contains(key, "ENABLE-REGISTER")) {
            enableList.emplace_back(key, value);
        } else if (kit::contains(key, "SSRAMBAR-MASK")) {
            barMask = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "COUNTER-SIZE")) {
            // Needed on both sides: here it sets the width of the MMIO reads, and the copy in the
            // record tells the report side how wide the counters are.
            m_counterSize = kit::number<uint32_t>(value);
            mainRecord->addValue(key, value);
        } else if (kit::contains(key, "COUNTER-OFFSET")) {
            // counterKeys keeps the order of first appearance, which the map would lose by
            // sorting. That order becomes the order of the operations and so of the counter names.
            // A repeated key keeps its place and takes the last offset.
            if (counterOffsets.count(key) == 0) {
                counterKeys.push_back(key);
            }
            counterOffsets[key] = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "MSE-BME-ENABLE")) {
            mseBmeList.emplace_back(key, value);
        } else if (kit::contains(key, "MODPHY")) {
            if (kit::contains(key, "ADDNL-OFFSET")) {
                modPhyOffset = kit::number<uint32_t>(value);
            } else {
                modPhyList.emplace_back(key, value);
            }
        } else {
            // Keys not used for set-up, such as CALC-SCALE or INFERRED-STATE, go unchanged into
            // the record for processMetricMetadata_i.
            mainRecord->addValue(key, value);
        }
    }
    uint64_t bar = 0;
    std::string device;
    if (discover) {
        // On this chipset the candidates come from getZFNWSPCHBDF and the configured list is
        // ignored; elsewhere the value is split at its commas.
        const std::vector<std::string> candidates =
            chipset::isZFNWS(chipset) ? pwr::getZFNWSPCHBDF(chipset) : kit::split(discoveryList, ",");
        device = pwr::discoverSSRAMBar(&bar, candidates);
        // Leaves before anything is appended, so both output lists are as the caller passed them;
        // mainRecord is freed by its unique_ptr.
        if (device.empty()) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unable to locate SSRAM Base Address\n");
            return 1;
        }
    }
    // From here the record belongs to the caller's list and stays there even if a later step
    // fails.
    metadataOut.push_back(mainRecord.release());
    if (bar != 0) {
        bar &= barMask;
        // Marks where this feature's own messages begin, so that fail() can tell them from what
        // the list held before.
        const size_t restoreMark = inputMsgs.size();
        const auto fail = [&]() {
            pwr::performRestoreMessages(inputMsgs, restoreMark);
            return 1;
        };
        // Comes ahead of the version check and the pointer reads, the first accesses made through
        // the BAR.
        if (!mseBmeList.empty() && !pwr::enableSSRAMRead(inputMsgs, mseBmeList, static_cast<int>(m_pluginId),
                                                         static_cast<int>(m_metricId), device)) {
            return fail();
        }
        if (!chipset::ssramHasVersion(m_name, bar)) {
            return fail();
        }
        if (chipset::isZFNWS(chipset)) {
            // Replaces the configured pointers altogether. With no SSRAMBASE entry left, the SSRAM
            // base remains the BAR itself.
            baseOffsets = {{"PWRMBASE", 0x14}};
        }
        // The result is not needed here: a base that could not be resolved is missing from
        // m_baseAddresses, and buildMessage_i refuses the feature only if a counter depends on it.
        resolveBaseAddresses(bar, barMask, baseOffsets);
        if (!enableList.empty()) {
            if (pwr::addEnableRegisterInfo(enableList, m_baseAddresses, m_name, m_enableRegisters) != 0) {
                return fail();
            }
            // A failure returns 2 without going through fail(), so the restore messages queued so
            // far stay in inputMsgs and the status record in metadataOut tells the report side
            // which register failed.
            const int enabled = enableRegisters_i(inputMsgs, metadataOut);
            if (enabled != 0) {
                return enabled;
            }
        }
        if (buildMessage_i(inputMsgs, system, counterKeys, counterOffsets, additionalOffsets) != 0) {
            return fail();
        }
    }
    // Runs with or without a BAR, since plain name and mask pairs need no hardware access.
    addModPhyMetadata_i(metadataOut, modPhyList, modPhyOffset);
    return 0;
}

// Follows the pointers in key order, starting from the BAR. An SSRAMBASE pointer moves the address
// that later offsets are added to; a PWRMBASE pointer does not. With a BAR of 0x1000, an SSRAM
// offset of 0x10 is read at 0x1010; if that holds 0x5004, the default mask gives 0x5000 and a
// later offset of 0x20 is read at 0x5020.
int PMCResidencyInstance::resolveBaseAddresses(uint64_t bar, uint64_t mask,
                                               const std::map<std::string, uint64_t>& offsets) {
    uint64_t current = bar & mask;
    // The BAR serves as SSRAM base until a pointer replaces it, so features without an SSRAMBASE
    // pointer still have one.
    m_baseAddresses[0] = current;
    for (const auto& [key, offset] : offsets) {
        const bool ssram = kit::contains(key, "SSRAMBASE");
        if (!ssram && !kit::contains(key, "PWRMBASE")) {
            continue;
        }
        uint64_t value = 0;
        if (!chipset::readMmio64(offset + current, value)) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: MMIO read failed!\n");
            // A base whose pointer could not be followed is unknown: nothing is read relative to it.
            m_baseAddresses.erase(ssram ? 0u : 1u);
            return 1;
        }
        if ((value & mask) == 0) {
            // A pointer that holds nothing leaves its base unknown; nothing is read or written at raw offsets.
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: the pointer %s holds no address\n",
                       m_name.c_str(), key.c_str());
            m_baseAddresses.erase(ssram ? 0u : 1u);
            // Later offsets would be relative to this base, so the walk ends. A missing PWRM base
            // affects only the counters that use it, and the walk goes on.
            if (ssram) {
                return 1;
            }
            continue;
        }
        if (ssram) {
            current = value & mask;
            m_baseAddresses[0] = current;
        } else {
            m_baseAddresses[1] = value & mask;
        }
    }
    return 0;
}

// Registers are enabled in the order the register map walks them; each
// written register's restore is scheduled before it is written, and a register
// whose current content cannot be saved is not written.
int PMCResidencyInstance::enableRegisters_i(std::vector<pwr::InputMsg*>& inputMsgs,
                                            std::vector<pwr::Metadata*>& metadataOut) {
    auto status = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    std::string statusText = "SUCCESS";
    for (const auto& [id, entry] : m_enableRegisters) {
        if (entry->countOption) {
            continue;
        }
        pwr::EnableRegisterPMC& reg = *entry;
        // The || matters: handleRegister is not reached when the restore could not be scheduled.
        if (reg.addRestoreMessage(m_pluginId, m_metricId, id, inputMsgs) != 0 || reg.handleRegister() != 0) {
            const std::vector<std::string> tokens = kit::split(id, "_");
            const std::string token = tokens.size() >= 2 ? tokens[1] : id;
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s register enablement failed for %s!\n",
                       m_name.c_str(), token.c_str());
            statusText = token;
            // Registers after the failed one are left untouched.
            break;
        }
    }
    // Written on success as well as failure; on failure the value is the register's token, which
    // processMetricMetadata_i recognises by the absence of "SUCCESS".
    status->addValue("ENABLE-REGISTER-STATUS", statusText);
    metadataOut.push_back(status.release());
    return statusText == "SUCCESS" ? 0 : 2;
}

// Creates one MMIO read per counter key, in the order of counterKeys. The message is queued only
// when complete: a key whose base is unknown returns 1 and the partial message is freed.
int PMCResidencyInstance::buildMessage_i(std::vector<pwr::InputMsg*>& inputMsgs, const pwr::SystemMetadata& system,
                                         const std::vector<std::string>& counterKeys,
                                         const std::map<std::string, uint64_t>& counterOffsets,
                                         const std::map<uint32_t, uint64_t>& additionalOffsets) {
    auto message = std::make_unique<pwr::InputMsg>("PMC Residency: " + m_name, static_cast<int32_t>(m_pluginId),
                                                   static_cast<int32_t>(m_metricId), 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    if (system.maxDetail != 0) {
        message->addReadTrigger("POLL");
    }
    for (const std::string& key : counterKeys) {
        uint32_t baseIndex = 0;
        if (kit::contains(key, "PWRMBASE")) {
            baseIndex = 1;
        } else if (!kit::contains(key, "SSRAMBASE")) {
            continue;
        }
        const auto base = m_baseAddresses.find(baseIndex);
        if (base == m_baseAddresses.end() || base->second == 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s Invalid base address!\n", m_name.c_str());
            return 1;
        }
        const auto extra = additionalOffsets.find(baseIndex);
        // For example, base 0xFE001000, additional offset 0x100 and counter offset 0x20 give
        // 0xFE001120.
        const uint64_t address =
            (extra == additionalOffsets.end() ? 0 : extra->second) + base->second + counterOffsets.at(key);
        auto op = std::make_unique<MMIOOperation>(address);
        op->setSize(m_counterSize);
        // The key travels as the operation's name; counterNameOf later takes the counter name from
        // it.
        op->setName(key);
        message->addOperation(op.release());
    }
    inputMsgs.push_back(message.release());
    return 0;
}

// Register contents named by "_SSRAM-MMIO_" keys are read now, relative to the
// SSRAM base; without a known SSRAM base they are left out.
void PMCResidencyInstance::addModPhyMetadata_i(std::vector<pwr::Metadata*>& metadataOut,
                                               const std::vector<pwr::KeyValuePair>& modPhyPairs,
                                               uint32_t modPhyOffset) {
    if (modPhyPairs.empty()) {
        return;
    }
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    const auto ssram = m_baseAddresses.find(0);
    for (const auto& [key, value] : modPhyPairs) {
        if (!kit::contains(key, "_SSRAM-MMIO_")) {
            record->addValue(key, value);
        } else if (ssram == m_baseAddresses.end() || ssram->second == 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: no SSRAM base address for %s\n", m_name.c_str(),
                       key.c_str());
        } else {
            const uint64_t address = kit::number<uint64_t>(value) + modPhyOffset + ssram->second;
            // The stored value is the register's content in decimal, although the key still speaks
            // of an offset. In the lane test a content of 0x110 with start bit 4 and mask 0xF
            // yields code 1, the one named "PCIe".
            record->addValue(key, std::to_string(pwr::mmioRead32(address)));
        }
    }
    metadataOut.push_back(record.release());
}

int PMCResidencyInstance::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: metadata is NULL\n", c_metadataFunction);
        return 1;
    }
    // Without this, a second run over the same instance would append its counters to those of the
    // first, giving four fields instead of two.
    if (m_reportsFinished) {
        clearConfiguration_i();
    }
    return chipset::dispatchMetadata(
        m_name, *metadata, [this](const pwr::MsgMetadata& message) { return processMsgMetadata_i(message); },
        [this](const pwr::MetricMetadata& metric) { return processMetricMetadata_i(metric); }, 1);
}

// A bit range "<msb>:<lsb>" is taken as given (a value that is no such pair reads
// as 0:0); the samples are read with its shift and width modulo 64.
void PMCResidencyInstance::addBitRange_i(const std::string& counterName, const std::string& range) {
    // Nothing is checked or reordered: "15" is stored as 0:0 and "20:25" as msb 20, lsb 25. The
    // fields keep the order in which they are added.
    m_counterFields.emplace_back(counterName, static_cast<uint8_t>(pwr::retrieveMsbFromMask(range)),
                                 static_cast<uint8_t>(pwr::retrieveLsbFromMask(range)));
}

int PMCResidencyInstance::processMsgMetadata_i(const pwr::MsgMetadata& metadata) {
    if (metadata.getOperations().empty()) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: empty message metadata\n", c_metadataFunction);
        return 1;
    }
    uint32_t index = 0;
    for (const auto& operation : metadata.getOperations()) {
        const std::string counterName = counterNameOf(operation->getName());
        if (counterName.empty()) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: operation %s names no counter\n",
                       m_name.c_str(), operation->getName().c_str());
            return 1;
        }
        // The index is the operation's position in the message and restarts at 0 with each
        // message, so a repeated message overwrites the names.
        m_counterNames[index++] = counterName;
        for (const auto& [key, value] : operation->getValues()) {
            if (kit::contains(key, "BIT-RANGE")) {
                addBitRange_i(counterName, value);
            }
        }
    }
    if (m_modPhy) {
        modPhyCreateFuncRateMap_i();
    }
    return 0;
}

int PMCResidencyInstance::processMetricMetadata_i(const pwr::MetricMetadata& metadata) {
    if (metadata.getValues().empty()) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: empty metric metadata\n", c_metadataFunction);
        return 1;
    }
    for (const auto& [key, value] : metadata.getValues()) {
        if (kit::contains(key, "ENABLE-REGISTER-STATUS")) {
            if (!kit::contains(value, "SUCCESS")) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s register enablement failed for %s!\n",
                           m_name.c_str(), value.c_str());
                return 1;
            }
        } else if (kit::contains(key, "CALC-SCALE")) {
            const double scale = kit::number<double>(value);
            // A refused scale leaves the previous one in force, 1.0 if none was set. Zero is
            // accepted.
            if (!std::isfinite(scale) || scale < 0.0) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s ignores CALC-SCALE %s\n", m_name.c_str(),
                           value.c_str());
            } else {
                m_scale = scale;
            }
        } else if (kit::contains(key, "CALC-MASK")) {
            m_counterMask = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "INFERRED-STATE")) {
            m_inferredState = value;
        } else if (kit::contains(key, "COUNTER-SIZE")) {
            // Any number is stored. A size other than 4 or 8 shows up later, when each record is
            // refused with its own warning.
            m_counterSize = kit::number<uint32_t>(value);
        } else if (kit::contains(key, "COUNTER-COLUMN-HEADER")) {
            m_counterColumnHeader = value;
        } else if (kit::contains(key, "MEASUREMENT-COLUMN-HEADER")) {
            m_measurementColumnHeader = value;
        } else if (kit::contains(key, "COUNTER-BIT-RANGE")) {
            // Only the msb is checked, against the size known at this point, so a COUNTER-SIZE
            // must be read before the range it is to govern. With 4 bytes the limit is 32: "31:0"
            // passes and "32:0" is refused, which also ends the reading of this record.
            if (pwr::retrieveMsbFromMask(value) >= 8 * m_counterSize) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s msb out of range!\n", m_name.c_str());
                return 1;
            }
            const std::vector<std::string> tokens = kit::split(key, ":");
            addBitRange_i(tokens.size() >= 2 ? tokens[1] : "", value);
        } else if (kit::contains(key, "COUNTER-DESCRIPTION")) {
            // The key names no counter and may occur repeatedly, so the descriptions are kept in
            // order of arrival.
            m_counterDescriptions.push_back(value);
        } else if (kit::contains(key, "-MAPPING")) {
            const std::vector<std::string> tokens = kit::split(key, "_");
            // The number of tokens tells the two kinds apart: "..._MODPHY-FUNC-MAPPING_1" has
            // three and names function 1, "..._MODPHY-RATE-MAPPING_1_2" has four and names rate 2
            // of function 1. Other counts are ignored.
            if (tokens.size() == 3) {
                m_functionNames[kit::number<uint32_t>(tokens[2])] = value;
            } else if (tokens.size() == 4) {
                m_rateNames[{kit::number<uint32_t>(tokens[2]), kit::number<uint32_t>(tokens[3])}] = value;
            }
        } else if (kit::contains(key, "FUNC-LANE") || kit::contains(key, "RATE-LANE")) {
            createModPhyLaneTableData_i({key, value});
        }
    }
    // Called after message and metric records alike, so that it runs again whenever a further
    // record has added to the lane settings or names.
    if (m_modPhy) {
        modPhyCreateFuncRateMap_i();
    }
    return 0;
}
