/*
 * Turns the sleep-state settings into driver messages for collection and into a state
 * configuration for reporting. On the collection side `initializeCollection` splits the key/value
 * pairs: MMIO keys shape the counter message, and the rest travel as metadata. On the report side
 * `processMetadata` rebuilds the states from that metadata, `initReports` resets the running
 * values and fixes the scale, and `process` and `finalizeReports` delegate to the configuration.
 * Both sides share `m_configuration`, and `m_reportsDone` decides when metadata starts a new one.
 */
#include "sstate/sstate.h"

#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_WARNING;

// Indexed by the numeric value of `SStateMethod`: the translator casts the position to the enum,
// so the order here must match it.
const char* const g_methodNames[5] = {"NONE", "NOP", "READ", "INFER", "READTSC"};

SStateMethodTranslator::SStateMethodTranslator() {
    for (uint8_t i = 0; i < 5; ++i) {
        m_methods[g_methodNames[i]] = static_cast<SStateMethod>(i);
    }
}

SStateMethod SStateMethodTranslator::get(const std::string& name) const {
    const auto it = m_methods.find(name);
    if (it == m_methods.end()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Invalid SState method specified '%s'\n", name.c_str());
        return SSTATE_NONE;
    }
    return it->second;
}

const SStateMethodTranslator g_translate;

namespace {

// The state a key describes: its text from the last underscore on.
std::string stateKeyOf(const std::string& key) {
    // "NAME_S3" and "OFFSET_S3" both give "_S3" and so describe one state. A key without an
    // underscore gives the empty string.
    const size_t at = key.rfind('_');
    return at == std::string::npos ? std::string() : key.substr(at);
}

uint64_t decimal(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
// Base 16 accepts the digits with or without a "0x" prefix, while base 10 stops at the "x" and
// reads "0x10" as 0.
uint64_t hexadecimal(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }

}  // namespace

SStateConfiguration::SStateConfiguration() = default;
SStateConfiguration::~SStateConfiguration() = default;

// Creates the state on first use, so a state's keys may arrive in any order. The returned
// reference stays valid when more states are added, because the map holds pointers.
SStateDescription& SStateConfiguration::lookup_i(const std::string& stateKey) {
    std::unique_ptr<SStateDescription>& state = states[stateKey];
    if (!state) {
        state = std::make_unique<SStateDescription>();
    }
    return *state;
}

void SStateConfiguration::processMetadata(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        const std::string stateKey = stateKeyOf(key);
        // The tests look for substrings and the first match wins, so their order is part of the
        // format: a key containing both "NAME" and "ACPI" is a name. Whatever matches none of the
        // earlier tests is taken as a method.
        if (kit::contains(key, "NAME")) {
            // Only a NAME key enters a state in one of the two lists; other keys just fill in its
            // description.
            lookup_i(stateKey).name = value;
            (kit::contains(key, "ACPI") ? acpiStateKeys : s0ixStateKeys).push_back(stateKey);
        } else if (kit::contains(key, "SIZE")) {
            counterSize = decimal(value);
        } else if (kit::contains(key, "OFFSET")) {
            lookup_i(stateKey).offset = decimal(value);
        } else if (kit::contains(key, "MULTIPLIER")) {
            if (value == "TSC") {
                // 0 marks a counter that already runs in clock ticks; `SState::initReports` turns
                // it into a factor of 1.
                scale = 0.0;
                continue;
            }
            const double parsed = std::strtod(value.c_str(), nullptr);
            // Infinity, NaN and negative values leave the earlier scale in place.
            if (!std::isfinite(parsed) || parsed < 0.0) {
                PW_LOG(PW_LOG_WARNING, "WARNING: Ignoring the S-state multiplier %s\n", value.c_str());
                continue;
            }
            scale = parsed;
        } else if (kit::contains(key, "ACPI-MASK")) {
            // Only the low eight bits are kept: 0x1FF becomes 0xFF.
            lookup_i(stateKey).acpiMask = static_cast<uint8_t>(pwr::extractNumber<uint64_t>(value, false) & 0xFF);
        } else {
            const SStateMethod method = g_translate.get(value);
            SStateDescription& state = lookup_i(stateKey);
            // Relies on the numeric order of the enum: READ (2) for normal and INFER (3) for
            // wakeup give INFER. An unknown name yields NONE (0) and cannot lower it.
            state.highestMethod = std::max(state.highestMethod, method);
            if (kit::contains(key, "METHOD")) {
                // Sets both methods at once. Pairs are applied in order, so a later NORMAL or
                // WAKEUP key overrides its half.
                state.wakeupMethod = state.normalMethod = method;
            } else if (kit::contains(key, "NORMAL")) {
                state.normalMethod = method;
            } else if (kit::contains(key, "WAKEUP")) {
                state.wakeupMethod = method;
            }
        }
    }
    // ACPI states end up in key order, "_S3" before "_S4", however they arrived; S0ix states keep
    // their arrival order.
    std::sort(acpiStateKeys.begin(), acpiStateKeys.end());
}

// Both metric kinds start from the same time stamp. Names, offsets, methods and scale are
// configuration and survive.
void SStateConfiguration::beginCollection(uint64_t startTsc) {
    previousTsc = {startTsc, startTsc};
    recordCounts = {0, 0};
    started = {false, false};
    for (auto& [key, state] : states) {
        state->lastRawValue = 0;
        state->value = 0;
        state->hasBaseline = false;
    }
    m_shortRecordWarned = false;
}

void MMIOInfo::initField(const std::string& key, const std::string& value) {
    if (kit::contains(key, "ADDR")) {
        // The address is read as decimal, but the offset and the mask below as hexadecimal.
        baseAddress = decimal(value);
        hasAddress = true;
    } else if (kit::contains(key, "OFFSET")) {
        baseOffset = hexadecimal(value);
    } else if (kit::contains(key, "ZERO")) {
        zeroMask = hexadecimal(value);
    }
}

void MMIOInfo::configureMMIO(std::vector<pwr::InputMsg*>& messages) const {
    if (!hasAddress || baseAddress == 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: s0ix sstate: no MMIO base address configured; the counters are not read\n");
        return;
    }
    auto message = std::make_unique<pwr::InputMsg>("SSTATE-MMIO", pluginId, 1, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("POLL");
    message->addReadTrigger("END");
    message->setCPU("ANY");
    // The mask is applied before the offset is added, so it cannot clear offset bits. Address
    // 4261412865 (0xFE000001) with mask 0xF and offset 0x1000 gives 0xFE001000; a state offset of
    // 8 then reads 0xFE001008.
    const uint64_t base = (baseAddress & ~zeroMask) + baseOffset;
    for (uint64_t offset : stateOffsets) {
        auto op = std::make_unique<MMIOOperation>(base + offset);
        op->setSize(readSize);
        message->addOperation(op.release());
    }
    messages.push_back(message.release());
}

// Reads the time-stamp counter (MSR 0x10) at the start and end of the collection, which brackets
// the notifier stamps. Its id 255 differs from those of the notifier messages.
void ACPIInfo::configureACPIBoundary(std::vector<pwr::InputMsg*>& messages) const {
    auto message = std::make_unique<pwr::InputMsg>("SSTATE-ACPI", pluginId, 0, 255);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->setCPU("ANY");
    message->addOperation(new MSROperation(0x10));
    messages.push_back(message.release());
}

void ACPIInfo::configureACPI(std::vector<pwr::InputMsg*>& messages) const {
    configureACPIBoundary(messages);
    const struct {
        int32_t id;
        const char* state;
        const char* notifier;
    } c_notifiers[] = {{8, "S3", "SUSPEND-NOTIFIER"}, {16, "S4", "HIBERNATE-NOTIFIER"}};
    for (const auto& entry : c_notifiers) {
        auto message = std::make_unique<pwr::InputMsg>(std::string("SSTATE-ACPI-") + entry.state, pluginId, 0, entry.id);
        // Read only when the named notifier fires, not at begin, poll or end; the message id then
        // tells S3 (8) from S4 (16).
        message->addReadTrigger("NOTIFIER");
        message->getTrigger().notifierNames.insert(entry.notifier);
        message->setCPU("ANY");
        message->addOperation(new MSROperation(0x10));
        messages.push_back(message.release());
    }
}

SState::SState() : MetricPlugin(c_uuid) {
    auto acpi = std::make_unique<pwr::MetricPluginCapability>("acpi-sstate", "Measure acpi sstate residencies",
                                                              "TRACED-ACPI-SSTATE", 0);
    auto s0ix = std::make_unique<pwr::MetricPluginCapability>("s0ix-sstate", "Measure s0ix residencies", "S0IX-SSTATE", 1);
    for (auto* capability : {acpi.get(), s0ix.get()}) {
        capability->groupNames().insert("sstate");
        capability->groupNames().insert("sys");
    }
    addCapability(acpi.release());
    addCapability(s0ix.release());
}

SState::~SState() = default;

int SState::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                 const KeyValues& initValues, const pwr::SystemMetadata&, const FeatureMetadata&) {
    m_configuration = std::make_unique<SStateConfiguration>();
    // Cleared so that `processMetadata` on this same object adds to the new configuration instead
    // of replacing it.
    m_reportsDone = false;
    m_configuration->pluginId = getId();
    m_configuration->metricMetadata = std::make_unique<pwr::MetricMetadata>(getId(), 0);
    if (initValues.empty()) {
        return 0;
    }
    MMIOInfo mmio;
    mmio.pluginId = getId();
    ACPIInfo acpi;
    acpi.pluginId = getId();
    bool wantMMIO = false;
    bool wantACPI = false;
    bool stored = false;
    for (const auto& [key, value] : initValues) {
        // Must come first: an MMIO key containing "OFFSET" would otherwise be taken for a state's
        // offset. These keys are not stored in the metadata.
        if (kit::contains(key, "MMIO-")) {
            mmio.initField(key, value);
            wantMMIO = true;
            continue;
        }
        m_configuration->metricMetadata->addValue(key, value);
        stored = true;
        // An ACPI key stops here, so its offset or size never reaches the MMIO message.
        if (kit::contains(key, "ACPI-")) {
            wantACPI = true;
        } else if (kit::contains(key, "OFFSET")) {
            mmio.stateOffsets.push_back(pwr::extractNumber<uint64_t>(value, false));
        } else if (kit::contains(key, "SIZE")) {
            mmio.readSize = pwr::extractNumber<uint32_t>(value, false);
        }
    }
    if (stored) {
        // Ownership moves to the caller and the member becomes null, so no value can be added
        // after this.
        metadata.push_back(m_configuration->metricMetadata.release());
    }
    // Messages are built after the loop because address, mask, size and state offsets may come in
    // any order.
    if (wantMMIO) {
        mmio.configureMMIO(msgs);
    }
    if (wantACPI) {
        acpi.configureACPI(msgs);
    }
    return 0;
}

int SState::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    // Several metadata records of one collection accumulate; the first after finished reports
    // starts afresh. This happens before the type check, so even a null or foreign record triggers
    // it.
    if (!m_configuration || m_reportsDone) {
        m_reportsDone = false;
        m_configuration = std::make_unique<SStateConfiguration>();
        m_configuration->pluginId = getId();
    }
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_METRIC) {
        return 0;
    }
    const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (metric == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: acpi/s0ix sstate: Unable to retrieve metadata\n");
        return 1;
    }
    m_configuration->processMetadata(metric->getValues());
    return 0;
}

// Needs the configuration from `processMetadata`, and CPU metadata for the frequency; without
// either it returns 1.
int SState::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr || !m_configuration) {
        return 1;
    }
    SStateConfiguration& config = *m_configuration;
    config.beginCollection(system.startTsc);
    // A multiplier of 122 at 2400 MHz gives 292800 clock ticks per counter tick.
    config.effectiveScale =
        config.scale == 0.0 ? 1.0 : config.scale * static_cast<double>(cpu->baseOperatingFreqMHz);
    return config.initReports(system);
}

int SState::finalizeReports() {
    // Only the flag is set; the configuration stays readable through `configuration()` until it is
    // replaced.
    m_reportsDone = true;
    return m_configuration ? m_configuration->createTables() : 0;
}

int SState::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    return m_configuration ? m_configuration->process(system, msg) : 0;
}

void SState::getOrgMsgPayload(const hx_driver_msg* msg, std::string& out) const {
    if (m_configuration) {
        m_configuration->getOrgMsgPayload(msg, out);
    }
}
