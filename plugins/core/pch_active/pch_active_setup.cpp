// Collection set-up of the chipset IP-active worker: base addresses of the
// chipset's register blocks (configured, or discovered through SSRAM), the
// counter reads and their messages, the sampling interval, options, resets
// and the metric metadata the reports read back.
#include <limits>

#include "base/log.h"
#include "data/conversions.h"
#include "environment/plugin_environment.h"
#include "kit/text.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "pch_active/chipset_plugin_support.h"
#include "pch_active/pch_active_instance.h"
#include "pch_active/pch_active_text.h"
#include "pch_active/pch_enable_register.h"
#include "pch_active/pch_out_tables.h"
#include "system/keyvalue_metadata.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "utils/chipset_helpers.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// The workstation variant of the server chipset: "ZFN-WS-PCH-BUS" holds a value.

bool isWriteMessage(const pwr::InputMsg* message) {
    // The FINI trigger is what marks a restore. A write message without it is not one that waits
    // for the end of the collection, so it must not be replayed by undoAppendedRestores.
    return message != nullptr && message->getCommand() == pwr::HX_OP_WRITE &&
           message->getActiveTrigger().triggerNames.count("FINI") != 0;
}

// Performs now the restore messages a helper appended from `mark` on: the set-up
// is failing, so they would never run at the end of the collection.
void undoAppendedRestores(const std::vector<pwr::InputMsg*>& messages, size_t mark) {
    // Starting at `mark` leaves alone the messages that were in the list before this set-up began,
    // since their restores are still due at the end of the collection.
    for (size_t i = mark; i < messages.size(); ++i) {
        if (!isWriteMessage(messages[i])) {
            continue;
        }
        for (pwr::Operation* op : messages[i]->getOperations()) {
            pwr::Operation::dispatchWrite(op, "ANY");
        }
    }
}

}  // namespace

// Stores only what identifies the worker. Options arrive through handleBroadcastOption, and
// hardware work waits for initializeCollection.
PCHActiveInstance::PCHActiveInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                     const std::string& title, const std::string& metricKey, const std::string& device)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_metricKey(metricKey), m_device(device) {}

PCHActiveInstance::~PCHActiveInstance() = default;

// Works in two passes over the configuration. The first gathers bases, offsets and counters. The
// second handles register keys, which need the bases resolved in between. Messages are built next
// and the metadata records last. Returns 0 on success, 1 when the set-up fails and 2 when the
// feature is not enabled on this system. Options must have been handed over before the call,
// because the count option and the requested interval are read here.
int PCHActiveInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                            const KeyValues& configuration, const pwr::SystemMetadata& system) {
    const char* tag = m_name.c_str();
    if (configuration.empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: No initValues!\n");
        return 1;
    }
    // The cast yields null when the platform metadata is missing or of another type. The pointer
    // is handed to the chipset helpers as it is, without a check here.
    const auto* chipset = dynamic_cast<const pwr::PCHMetadata*>(system.getPlatformMetadata(pwr::PLATFORM_PCH));

    BaseAttributes bases;
    Counters counters;
    CounterLists lists;
    std::map<std::string, uint64_t> ssramOffsets;
    std::vector<pwr::KeyValuePair> ssramEnableEntries;
    std::set<std::string> neededNames;
    uint64_t ssramBar = 0;

    for (const auto& [key, value] : configuration) {
        // The branches are tried in order and the first match takes the key. The underscores
        // matter: a name such as SSRAMOFFSET-0-PWRMBASE has a hyphen before PWRMBASE, so it passes
        // this test by and reaches the SSRAMOFFSET branch.
        if (kit::contains(key, "_PWRMBASE_")) {
            bases[c_pwrmKind]["PWRMBASE"] = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "_SSRAMBASE_")) {
            bases[c_ssramKind]["SSRAMBASE"] = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "DISCOVER-SSRAM-WITH-BDF")) {
            if (!discoverSSRAM_i(value, chipset, ssramBar)) {
                return 1;
            }
        } else if (kit::contains(key, "SSRAMOFFSET")) {
            const std::vector<std::string> tokens = kit::split(key, "_");
            if (tokens.size() < 2) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Ignoring SSRAM offset key %s without a name\n", key.c_str());
                continue;
            }
            // The second token is kept as the name because resolveBaseAddresses later looks inside
            // it for SSRAMBASE or PWRMBASE, and because its sort order decides the order of the
            // reads.
            ssramOffsets[tokens[1]] = kit::number<uint64_t>(value);
        } else if (kit::contains(key, "_PCH-MAILBOX_")) {
            parseHWOperationConfiguration(c_mailboxKind, key, value, counters, bases, lists);
        } else if (kit::contains(key, "_PWRM-MMIO_")) {
            parseHWOperationConfiguration(c_pwrmKind, key, value, counters, bases, lists);
        } else if (kit::contains(key, "_SSRAM-MMIO_")) {
            parseHWOperationConfiguration(c_ssramKind, key, value, counters, bases, lists);
        } else if (kit::contains(key, "INTERVAL-MILLISECONDS")) {
            m_recommendedInterval = kit::number<uint16_t>(value);
        } else if (kit::contains(key, "ER-POLICY")) {
            // A policy value of 0 counts as not configured, the same as having no ER-POLICY key.
            m_countingPolicyConfigured = kit::number<uint16_t>(value) != 0;
        } else if (kit::contains(key, "MSE-BME-ENABLE")) {
            // Held back until the loop ends: enabling needs m_ssramLocation, and the discovery key
            // may come later in the configuration than this one.
            ssramEnableEntries.emplace_back(key, value);
        }
    }

    // From here on a failure must leave the hardware as it was found.
    const size_t restoreMark = messages.size();
    // Two undo steps are needed because register changes are tracked in two places: those of this
    // worker through rollbackRegisters, and those of pwr::enableSSRAMRead as restore messages
    // appended after restoreMark. The value 1 is returned so that callers can write `return
    // fail()`.
    auto fail = [&]() {
        rollbackRegisters();
        undoAppendedRestores(messages, restoreMark);
        return 1;
    };
    // Has to come before resolveBaseAddresses, which reads through the SSRAM address range.
    // Without enable entries the step is skipped and does not count as a failure.
    if (!ssramEnableEntries.empty() &&
        !pwr::enableSSRAMRead(messages, ssramEnableEntries, static_cast<int>(m_pluginId), static_cast<int>(m_metricId),
                              m_ssramLocation)) {
        return fail();
    }
    // With no discovered device, the bases given directly by the _PWRMBASE_ and _SSRAMBASE_ keys
    // stay in force.
    if (!m_ssramLocation.empty()) {
        if (chipset::isZFNWS(chipset)) {
            // Replaces the whole map, so configured offsets are dropped for this chipset. The one
            // entry left leads to a single read at offset 20 from the SSRAM base, and its name
            // routes the result to PWRMBASE.
            ssramOffsets = {{"SSRAMOFFSET-0-PWRMBASE", 20}};
        }
        if (!resolveBaseAddresses(ssramBar, ssramOffsets, bases)) {
            return fail();
        }
    }
    // The second pass cannot be merged into the first: processRegisterMetadata takes the bases,
    // and these are final only after resolveBaseAddresses.
    for (const auto& [key, value] : configuration) {
        if (kit::contains(key, "-REG") || kit::contains(key, "-ENABLECHK") || kit::contains(key, "-WRITE")) {
            processRegisterMetadata(key, value, bases);
        }
    }

    const bool poll = system.maxDetail != 0;
    if (isSlpS0()) {
        // Cleared before COUNT-OPTION is written further down, so the reports of this worker read
        // back 0 and not the redundant option. With a counting policy configured the option is
        // left as the user set it.
        if (m_countAlways && !m_countingPolicyConfigured) {
            m_countAlways = false;
            pch_text::printNote(
                "Use of option 'pch-count-always' is redundant for this platform which can only count always.\n");
        }
        if (initializePCHSlpS0Message(messages, poll, counters, bases) != 0) {
            return fail();
        }
        neededNames.insert("SLP-S0");
    }
    // Called for both kinds of worker, but a nonzero result ends the set-up only for the IP-active
    // one. For SLP-S0 it merely means that no restore is scheduled.
    const int enabled = enableEnergyReporting(m_name);
    if (!isSlpS0()) {
        if (enabled != 0) {
            const std::string text = "WARNING: " + m_name + " is not enabled on this system";
            pch_text::printNote(text + "\n");
            // The warning is queued as well as printed when a plug-in environment exists; without
            // one, printing is all that happens.
            if (g_pluginEnvironment != nullptr) {
                g_pluginEnvironment->queuedTextMessages.push_back(text);
            }
            return 2;
        }
        // Indexing `lists` creates an empty list for a missing name. An empty COUNTER list is a
        // failure, while an empty MODPHY list is accepted and gives no message. The literal false
        // keeps the lane message free of the POLL trigger whatever the detail level, so lanes are
        // read at BEGIN and END.
        if (initializePCHActiveMessage(messages, poll, counters, bases, lists["COUNTER"]) != 0 ||
            initializePCHModphyMessage(messages, false, counters, bases, lists["MODPHY"]) != 0) {
            return fail();
        }
        for (const auto& [listName, names] : lists) {
            neededNames.insert(names.begin(), names.end());
        }
    }
    // Placed after the last call of fail(), so a restore is scheduled only for a set-up that goes
    // through.
    if (enabled == 0) {
        scheduleRestore(messages);
    }

    // Must precede the ER-POLICY record pushed below, because the reading side applies records in
    // order. With COUNT-OPTION 1 followed by ER-POLICY 0, count-always ends up cleared; in the
    // opposite order it would end up set.
    auto count = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    count->addValue("COUNT-OPTION", m_countAlways ? "1" : "0");
    // The list holds raw pointers, so ownership leaves the unique_ptr here and passes to whoever
    // owns the list.
    metadata.push_back(count.release());
    for (const auto& [key, value] : configuration) {
        // Per-counter metadata is kept only for counters that are collected:
        // PCH-IP-ACTIVE_GBE-METADATA_METHOD is left out if no GBE counter was listed. Mapping,
        // table, lane-number and policy keys belong to no single counter and are kept regardless.
        const bool kept = (kit::contains(key, "-METADATA") && isMetadataNeeded(key, neededNames)) ||
                          kit::contains(key, "-MAPPING") || kit::contains(key, "-TABLE") ||
                          kit::contains(key, "-LANE-NUMBER") || kit::contains(key, "ER-POLICY");
        if (kept) {
            auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
            record->addValue(key, value);
            metadata.push_back(record.release());
        }
    }
    return 0;
}

// Leaves its result in two places: the register base in `bar` and the device's location in
// m_ssramLocation, which later steps use both as an address and as the sign that discovery took
// place. For the workstation variant the configured value is ignored and the candidates come from
// the chipset helper; otherwise `value` is a comma-separated list.
bool PCHActiveInstance::discoverSSRAM_i(const std::string& value, const pwr::PCHMetadata* chipset, uint64_t& bar) {
    std::vector<std::string> candidates;
    if (chipset::isZFNWS(chipset)) {
        candidates = pwr::getZFNWSPCHBDF(chipset);
    } else {
        candidates = kit::split(value, ",");
    }
    m_ssramLocation = pwr::discoverSSRAMBar(&bar, candidates);
    if (m_ssramLocation.empty()) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unable to locate SSRAM Base Address\n");
        return false;
    }
    return true;
}

// The number of underscore-separated tokens decides what a key means. Three, as in
// X_PWRM-MMIO_ADDR-MASK, set an attribute of the whole register block. Four, as in
// X_XHCI_PWRM-MMIO_OFFSET, give the offset of counter XHCI; the last token is not looked at. Keys
// of other lengths are passed over without a message.
void PCHActiveInstance::parseHWOperationConfiguration(uint32_t kind, const std::string& key, const std::string& value,
                                                      Counters& counters, BaseAttributes& bases, CounterLists& lists) {
    const std::vector<std::string> tokens = kit::split(key, "_");
    if (tokens.size() == 3) {
        bases[kind][tokens[2]] = kit::number<uint64_t>(value);
    } else if (tokens.size() == 4) {
        const std::string& counter = tokens[1];
        counters[counter] = {kind, kit::number<uint64_t>(value)};
        // List order becomes the order of the reads in the message, and it affects the reports: a
        // reference counter placed after an IP is seen there with the value of the previous
        // record.
        lists[kit::contains(counter, "MODPHY") ? "MODPHY" : "COUNTER"].push_back(counter);
    }
}

// Starts from the discovered register base and follows the offsets in the map's order, which is
// that of the names as text, so "10" sorts before "2". An SSRAMBASE entry moves the base that
// later entries read from; a PWRMBASE entry only stores its result. On a failed read `bases` may
// be partly updated, and the caller gives up the set-up.
bool PCHActiveInstance::resolveBaseAddresses(uint64_t ssramBar, const std::map<std::string, uint64_t>& offsets,
                                             BaseAttributes& bases) {
    const auto maskOf = [&bases](uint32_t kind) {
        const auto& attributes = bases[kind];
        const auto it = attributes.find("ADDR-MASK");
        // The default clears the low four bits, which hold flags in a PCI memory base register:
        // 0xFE000004 becomes 0xFE000000. It is not stored in `bases`, so initializeHWOperation
        // still requires a configured ADDR-MASK.
        return it != attributes.end() ? it->second : ~uint64_t{0xF};
    };
    const uint64_t ssramMask = maskOf(c_ssramKind);
    const uint64_t pwrmMask = maskOf(c_pwrmKind);
    uint64_t ssramBase = ssramBar & ssramMask;
    bases[c_ssramKind]["SSRAMBASE"] = ssramBase;
    for (const auto& [name, offset] : offsets) {
        const bool ssram = kit::contains(name, "SSRAMBASE");
        if (!ssram && !kit::contains(name, "PWRMBASE")) {
            continue;
        }
        uint64_t found = 0;
        if (!chipset::readMmio64(ssramBase + offset, found)) {
            return false;
        }
        if (ssram) {
            ssramBase = found & ssramMask;
            bases[c_ssramKind]["SSRAMBASE"] = ssramBase;
        } else {
            bases[c_pwrmKind]["PWRMBASE"] = found & pwrmMask;
        }
    }
    // A PWRMBASE given by the configuration satisfies this too, even if no offset led to one.
    return bases[c_pwrmKind].count("PWRMBASE") != 0;
}

bool PCHActiveInstance::isMetadataNeeded(const std::string& key, const std::set<std::string>& names) {
    if (!kit::contains(key, "-METADATA")) {
        return false;
    }
    // For PCH-IP-ACTIVE_XHCI-METADATA_METHOD the text without the marker is
    // PCH-IP-ACTIVE_XHCI_METHOD, whose middle token is the counter. The exact count of three means
    // that a counter name containing an underscore would not match.
    const std::vector<std::string> tokens = kit::split(pch_text::withoutFirst(key, "-METADATA"), "_");
    return tokens.size() == 3 && names.count(tokens[1]) != 0;
}

// Builds the read for one counter from its offset and the attributes of its register block. `out`
// is assigned only on success; an unknown counter, a missing attribute or a zero address gives 1.
int PCHActiveInstance::initializeHWOperation(const std::string& counter, const Counters& counters,
                                             const BaseAttributes& bases, std::unique_ptr<HWOperation>& out) {
    const auto entry = counters.find(counter);
    if (entry == counters.end()) {
        return 1;
    }
    const auto [kind, offset] = entry->second;
    const auto block = bases.find(kind);
    if (block == bases.end()) {
        return 1;
    }
    const std::map<std::string, uint64_t>& attributes = block->second;
    const auto has = [&attributes](const char* name) { return attributes.count(name) != 0; };
    std::unique_ptr<HWOperation> op;
    if (kind == c_pwrmKind) {
        if (!has("PWRMBASE") || !has("ADDR-MASK")) {
            return 1;
        }
        // The mask applies to the base alone and the offset is added afterwards. Base 0xFE000004
        // with mask 0xFFFFFFF0 and offset 0x1000 gives 0xFE001000.
        const uint64_t address = (attributes.at("PWRMBASE") & attributes.at("ADDR-MASK")) + offset;
        if (address == 0) {
            return 1;
        }
        op = std::make_unique<MMIOOperation>(address);
    } else if (kind == c_ssramKind) {
        if (!has("SSRAMBASE") || !has("ADDR-MASK")) {
            return 1;
        }
        const uint64_t ssramBase = attributes.at("SSRAMBASE");
        MMIOOperation versionRead(ssramBase);
        versionRead.setSize(8);
        uint64_t version = 0;
        // This probe is made before the counter's operation is built. A PCI device that does not
        // answer typically reads as all ones, so that value is refused along with 0; otherwise the
        // collection would record such values as counter readings.
        if (versionRead.read(version) != 0 || version == 0 || version == ~uint64_t{0}) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR,
                       "ERROR: %s Invalid SSRAM version specifier!\n       It is possible that the device is in D3 state "
                       "and cannot be accessed. Please see Known Issues' section of the Release Notes for potential "
                       "workarounds.\n       Or the system has an IFWI that does not support the SSRAM for this device. "
                       "Look to upgrade the system's IFWI if this metric is needed.\n",
                       m_name.c_str());
            return 1;
        }
        // ADDNL-OFFSET is the one optional attribute here and counts as 0 when absent. It is added
        // outside the mask, so its low bits survive.
        const uint64_t extra = has("ADDNL-OFFSET") ? attributes.at("ADDNL-OFFSET") : 0;
        const uint64_t address = extra + (ssramBase & attributes.at("ADDR-MASK")) + offset;
        if (address == 0) {
            return 1;
        }
        op = std::make_unique<MMIOOperation>(address);
    } else {
        static const char* const c_mailboxSettings[] = {"BUS",
                                                         "DEVICE",
                                                         "FUNCTION",
                                                         "BAR-OFFSET",
                                                         "ADDR-MASK",
                                                         "MTPMC-ADDR-OFFSET",
                                                         "MSG-FULL-STS-ADDR-OFFSET",
                                                         "MFPMC-ADDR-OFFSET"};
        // Reached for any kind other than the two memory-mapped ones. All eight settings are
        // required, and since the operation takes them as text, the parsed numbers are turned back
        // into decimal strings.
        auto mailbox = std::make_unique<PCHMailboxOperation>();
        for (const char* setting : c_mailboxSettings) {
            if (!has(setting)) {
                return 1;
            }
            mailbox->set(setting, std::to_string(attributes.at(setting)));
        }
        // For a mailbox counter the configured offset is passed on as ADDRESS rather than added to
        // a base. It is the only setting that differs between counters of the block.
        mailbox->set("ADDRESS", std::to_string(offset));
        op = std::move(mailbox);
    }
    // This is the same name that the -METADATA keys carry as their second token, so it must stay
    // the plain counter name.
    op->setName(counter);
    out = std::move(op);
    return 0;
}

// Takes the operations by value and hands each one to the message, then the message to the list,
// so the caller keeps nothing to free. The message ids in use, 10, 20 and 30, must stay distinct
// and match what the reading side expects.
void PCHActiveInstance::initializeMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const std::string& name,
                                          uint32_t msgId, std::vector<std::unique_ptr<HWOperation>> operations) {
    auto message = std::make_unique<pwr::InputMsg>(name, static_cast<int32_t>(m_pluginId),
                                                   static_cast<int32_t>(m_metricId), static_cast<int32_t>(msgId));
    message->setCPU("ANY");
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    if (poll) {
        message->addReadTrigger("POLL");
    }
    // The order of the operations is the order of the values in each record, so it must not be
    // changed here.
    for (auto& op : operations) {
        message->addOperation(op.release());
    }
    messages.push_back(message.release());
}

// The counter must be called exactly "SLP-S0". The sampling interval is not applied to this
// message; only the IP-active one goes through setupPCHInterval.
int PCHActiveInstance::initializePCHSlpS0Message(std::vector<pwr::InputMsg*>& messages, bool poll,
                                                 const Counters& counters, const BaseAttributes& bases) {
    std::unique_ptr<HWOperation> op;
    if (initializeHWOperation("SLP-S0", counters, bases, op) != 0) {
        return 1;
    }
    std::vector<std::unique_ptr<HWOperation>> operations;
    operations.push_back(std::move(op));
    initializeMessage(messages, poll, "PCH-SLPS0", 10, std::move(operations));
    return 0;
}

// A listed name without a counter entry is skipped, but a known counter whose operation cannot be
// built fails the whole list. Ending up with no operation is a failure too, so no empty message is
// made.
int PCHActiveInstance::listedOperations_i(const std::vector<std::string>& list, const Counters& counters,
                                          const BaseAttributes& bases,
                                          std::vector<std::unique_ptr<HWOperation>>& operations) {
    for (const std::string& counter : list) {
        if (counters.count(counter) == 0) {
            continue;
        }
        std::unique_ptr<HWOperation> op;
        if (initializeHWOperation(counter, counters, bases, op) != 0) {
            return 1;
        }
        operations.push_back(std::move(op));
    }
    return operations.empty() ? 1 : 0;
}

int PCHActiveInstance::initializePCHActiveMessage(std::vector<pwr::InputMsg*>& messages, bool poll,
                                                  const Counters& counters, const BaseAttributes& bases,
                                                  const std::vector<std::string>& list) {
    if (list.empty()) {
        return 1;
    }
    std::vector<std::unique_ptr<HWOperation>> operations;
    if (listedOperations_i(list, counters, bases, operations) != 0) {
        return 1;
    }
    // Built in a list of its own so that setupPCHInterval changes this message alone and not those
    // already collected in `messages`.
    std::vector<pwr::InputMsg*> own;
    initializeMessage(own, poll, "PCH-ACTIVE", 20, std::move(operations));
    setupPCHInterval(m_requestedInterval, m_recommendedInterval, own);
    messages.insert(messages.end(), own.begin(), own.end());
    return 0;
}

int PCHActiveInstance::initializePCHModphyMessage(std::vector<pwr::InputMsg*>& messages, bool poll,
                                                  const Counters& counters, const BaseAttributes& bases,
                                                  const std::vector<std::string>& list) {
    if (isSlpS0()) {
        return 1;
    }
    // Lanes are optional: without any, the set-up goes on and no PCH-MODPHY message is added.
    if (list.empty()) {
        return 0;
    }
    std::vector<std::unique_ptr<HWOperation>> operations;
    if (listedOperations_i(list, counters, bases, operations) != 0) {
        return 1;
    }
    initializeMessage(messages, poll, "PCH-MODPHY", 30, std::move(operations));
    return 0;
}

void PCHActiveInstance::setupPCHInterval(uint16_t requested, uint16_t recommended, std::vector<pwr::InputMsg*>& list) {
    // The user's interval wins even when it is shorter than recommended. A request of 50 ms
    // against a recommended 100 ms is used as 50 with a warning; with no request the two values
    // are equal and nothing is logged.
    const uint16_t interval = requested != 0 ? requested : recommended;
    if (interval < recommended) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: Requested interval %u ms for PCH data collection is less than the recommended interval %u "
                   "ms, which may prevent entry to deep sleep.\n",
                   static_cast<unsigned>(interval), static_cast<unsigned>(recommended));
    }
    // With neither value set, the messages keep the interval they were created with.
    if (interval != 0) {
        for (pwr::InputMsg* message : list) {
            message->setSamplingIntervalMs(interval);
        }
    }
}

// Accepts both "name" and "name=value". An equals sign with nothing after it makes the whole
// option ignored, and unknown names are passed over silently. The values are only stored here, for
// initializeCollection to use.
void PCHActiveInstance::handleBroadcastOption(const std::string& option) {
    std::string name = option;
    std::string value;
    const size_t equals = option.find('=');
    if (equals != std::string::npos) {
        name = option.substr(0, equals);
        value = option.substr(equals + 1);
        if (value.empty()) {
            return;
        }
    }
    if (name == "pch-count-always") {
        m_countAlways = true;
    } else if (name == "pch-int") {
        m_requestedInterval = kit::number<uint16_t>(value);
    }
}

// Only notes that a reset happened; the interval is booked when a later sample is processed. There
// is room for one pending reset, so a second one before that replaces the first.
uint8_t PCHActiveInstance::reset(uint8_t reason, uint64_t tsc) {
    // c_noReset and above are refused before the pending fields are touched, so an invalid reason
    // leaves an earlier pending reset intact.
    if (reason >= c_noReset) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: Invalid reset reason %u\n",
                   "Plugin::ResetReturnCode PCHActiveInstance::reset(Plugin::ResetReason, pw_u64_t, const "
                   "pwr::SystemMetadata &)",
                   static_cast<unsigned>(reason));
        return 1;
    }
    m_pendingResetTsc = tsc;
    m_pendingResetReason = reason;
    return 0;
}
