// Report side of the S-state configuration: the S0ix residency metric from
// counter increases between S0ix records, and the ACPI state transitions from
// the time stamps of the boundary, suspend and hibernate records.
#include <cstring>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/conversions.h"
#include "kit/metric_factory.h"
#include "sstate/sstate.h"
#include "system/keyvalue_metadata.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_WARNING;

namespace {

// The ids are compared whole, not as bits. An id outside this list, such as 1, makes process treat
// the record as an S0ix counter record.
bool isAcpiRecord(uint8_t msgId) { return msgId == 2 || msgId == 4 || msgId == 8 || msgId == 16 || msgId == 255; }

// A 4-byte counter fills the low half of the zeroed value on a little-endian machine, so it comes
// back zero-extended. The copy also works for unaligned offsets. There is no bounds check here:
// size must be at most 8 and the caller must have checked that the bytes lie inside the payload.
uint64_t readCounter(const uint8_t* payload, uint64_t offset, uint64_t size) {
    uint64_t value = 0;
    std::memcpy(&value, payload + offset, static_cast<size_t>(size));
    return value;
}

std::unique_ptr<pwr::Metric> makeMetric(const std::string& name, pwr::Metric::MetricType type,
                                        const std::string& container, const std::string& feature,
                                        const pwr::SystemMetadata& system, const pwr::Quantity* quantity) {
    return kit::makeMetric(name, type, container, feature, system, quantity, [&name](const char* reason) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't create metric %s: %s\n", name.c_str(), reason);
    });
}

}  // namespace

// Needs the state keys and descriptions filled in beforehand, since it gives each listed state the
// element that the record handlers later write to. Returns 1 at the first step that fails.
int SStateConfiguration::initReports(const pwr::SystemMetadata& system) {
    s0ixMetric = makeMetric("S0ix State ", pwr::Metric::SampledResidency, "S0IX-SSTATE-RESIDENCY", "S0IX-SSTATE", system,
                            pwr::Quantity::time());
    if (!s0ixMetric || s0ixMetric->setLegacyMetricType(8) != 0 ||
        s0ixMetric->setDescriptorGroupInfo(pwr::FieldDescription("S-State", "")) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't set S0ix descriptor group info!\n");
        return 1;
    }
    acpiMetric = makeMetric("ACPI S-State ", pwr::Metric::TracedValueTransition, "TRACED-ACPI-SSTATE-RESIDENCY",
                            "ACPI-SSTATE", system, nullptr);
    if (!acpiMetric || acpiMetric->setValueGroupInfo(pwr::FieldDescription("ACPI State", "")) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't set ACPI value group info!\n");
        return 1;
    }
    pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("", systemEntity);
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    // The key order fixes the order of the combinations, and the element shares its entity and
    // descriptor pointers with its combination.
    for (const std::string& key : s0ixStateKeys) {
        SStateDescription& state = lookup_i(key);
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state.name, ""));
        state.element = std::make_unique<pwr::DataElement>(entity, descriptor);
        combinations.push_back({entity, descriptor});
    }
    if (s0ixMetric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't populate S0ix entity descriptor combinations!\n");
        return 1;
    }
    std::vector<const pwr::DataDescriptor*> values;
    // An ACPI state is a value of the system entity, not a column of its own. The element
    // therefore has no descriptor, and the state's descriptor joins the finite set of values
    // instead.
    for (const std::string& key : acpiStateKeys) {
        SStateDescription& state = lookup_i(key);
        state.element = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
        state.valueDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state.name, ""));
        values.push_back(state.valueDescriptor);
    }
    if (acpiMetric->setFiniteSetValues(values) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't populate finite set of ACPI values!\n");
        return 1;
    }
    return 0;
}

// Reports a transition for each state whose mask and method select this record. With ids 255, 8,
// 255, the first record reports nothing, the second is odd and uses the normal methods (S3 with
// mask 0x08), and the third is even and uses the wake-up methods.
int SStateConfiguration::processAcpi_i(const hx_driver_msg* msg, uint64_t now) {
    // The count covers the accepted records before this one, because process increments it only
    // after the handler returns.
    const bool even = recordCounts[c_acpiKind] % 2 == 0;
    for (const std::string& key : acpiStateKeys) {
        SStateDescription& state = lookup_i(key);
        // The mask is tested bit by bit: id 255 matches any mask with a bit among the low eight,
        // while mask 0 matches no record.
        if ((state.acpiMask & msg->msgId) == 0 || state.element == nullptr) {
            continue;
        }
        const SStateMethod method = even ? state.wakeupMethod : state.normalMethod;
        if (method != SSTATE_READTSC || !started[c_acpiKind]) {
            continue;
        }
        state.element->setValue(*state.valueDescriptor);
        if (acpiMetric->setData(now, *state.element, 0) != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't set data for ACPI Metric at TSC %llu!\n",
                   static_cast<unsigned long long>(now));
            return 1;
        }
    }
    return 0;
}

// Returns 0 for an accepted record, 1 when the metric refuses data and -1 for a dropped record.
// The read states are computed first, because the inferred ones need their sum, and the values are
// handed to the metric last.
int SStateConfiguration::processS0ix_i(const hx_driver_msg* msg, uint64_t now, uint64_t interval) {
    const bool sizeSupported = counterSize == 4 || counterSize == 8;
    // Every counter read must lie inside the payload, else the record is dropped.
    for (const std::string& key : s0ixStateKeys) {
        const SStateDescription& state = lookup_i(key);
        // The offset is compared first so that the unsigned subtraction cannot wrap. With a 4-byte
        // payload, a 4-byte counter at offset 4 has 0 bytes left and the record is dropped.
        if (sizeSupported && state.highestMethod == SSTATE_READ &&
            (state.offset > msg->payloadLength || msg->payloadLength - state.offset < counterSize)) {
            if (!m_shortRecordWarned) {
                m_shortRecordWarned = true;
                PW_LOG(PW_LOG_WARNING,
                       "WARNING: Dropping S0ix records of %u bytes: the counter at offset %llu does not fit\n",
                       static_cast<unsigned>(msg->payloadLength), static_cast<unsigned long long>(state.offset));
            }
            // Leaving before any baseline changes lets the next good record cover the whole gap.
            return -1;
        }
    }
    const bool even = recordCounts[c_s0ixKind] % 2 == 0;
    const bool measuring = started[c_s0ixKind];
    uint64_t sum = 0;
    for (const std::string& key : s0ixStateKeys) {
        SStateDescription& state = lookup_i(key);
        if (state.highestMethod != SSTATE_READ) {
            continue;
        }
        if (!sizeSupported) {
            // Said for every read state of every record.
            PW_LOG(PW_LOG_WARNING, "WARNING: Specified counter size (%zu) in SState residency is not yet supported\n",
                   static_cast<size_t>(counterSize));
            continue;
        }
        const uint64_t counter = readCounter(msg->payload(), state.offset, counterSize);
        if (!measuring || !state.hasBaseline) {
            state.lastRawValue = counter;
            state.hasBaseline = true;
            state.value = 0;
            continue;
        }
        // With a method other than READ the increase counts as 0, yet the raw value below still
        // advances, so that increase is not carried into the next interval.
        const SStateMethod method = even ? state.wakeupMethod : state.normalMethod;
        // A counter that went backwards was reset: its increase is unknown, not huge.
        const uint64_t delta = method == SSTATE_READ && counter >= state.lastRawValue ? counter - state.lastRawValue : 0;
        state.lastRawValue = counter;
        // The scale turns counter units into time stamp ticks: an increase of 5 microseconds at
        // 2400 MHz gives 12000.
        uint64_t residency = kit::saturatingU64(static_cast<double>(delta) * effectiveScale);
        sum += residency;
        // Residencies together may not exceed the interval, and earlier keys take their share
        // first. With an interval of 1000 and an increase of 1900, the excess of 900 is taken off,
        // leaving 1000, and a later state gets 0.
        if (sum > interval) {
            residency -= sum - interval;
            sum = interval;
        }
        state.value = residency;
    }
    // The first accepted record only sets baselines, so it yields no data point.
    if (!measuring) {
        return 0;
    }
    for (const std::string& key : s0ixStateKeys) {
        SStateDescription& state = lookup_i(key);
        // What the read states leave over goes to the inferred state: 2000 - (100 + 300) = 1600.
        if (state.normalMethod == SSTATE_INFER) {
            state.value = interval > sum ? interval - sum : 0;
        }
    }
    for (const std::string& key : s0ixStateKeys) {
        SStateDescription& state = lookup_i(key);
        if (state.element == nullptr) {
            continue;
        }
        state.element->setValue(state.value);
        if (s0ixMetric->setData(now, *state.element, 0) != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't set data for S0ix Metric at TSC %llu!\n",
                   static_cast<unsigned long long>(now));
            return 1;
        }
    }
    return 0;
}

// ACPI and S0ix records each keep their own start flag, previous time and count, so one kind does
// not disturb the other's intervals or parity.
int SStateConfiguration::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr || !s0ixMetric || !acpiMetric) {
        return 0;
    }
    const int kind = isAcpiRecord(msg->msgId) ? c_acpiKind : c_s0ixKind;
    // The first record of a kind is placed at the stored previous time instead of its own. If that
    // is 1000 and records come at 2000 and 3000, the second one gets an interval of 2000.
    const uint64_t now = started[kind] ? uint64_t{msg->tsc} : previousTsc[kind];
    // A time stamp older than the previous one gives an interval of 0 instead of a wrapped, huge
    // one.
    const uint64_t interval = now >= previousTsc[kind] ? now - previousTsc[kind] : 0;
    const int result = kind == c_acpiKind ? processAcpi_i(msg, now) : processS0ix_i(msg, now, interval);
    if (result > 0) {
        return 1;
    }
    // A dropped record leaves the start flag, the previous time and the count alone, so it does
    // not flip the parity that selects the methods.
    if (result < 0) {
        return 0;
    }
    started[kind] = true;
    previousTsc[kind] = now;
    ++recordCounts[kind];
    return 0;
}

// Does nothing until a record of either kind has been accepted, and skips finalizing a metric that
// holds no data.
int SStateConfiguration::createTables() {
    if (!started[c_s0ixKind] && !started[c_acpiKind]) {
        return 0;
    }
    if (s0ixMetric && !s0ixMetric->isEmpty() && s0ixMetric->finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't finalize S0ix Metric!\n");
        return 1;
    }
    if (acpiMetric && !acpiMetric->isEmpty() && acpiMetric->finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: sstate metric plugin couldn't finalize ACPI Metric!\n");
        return 1;
    }
    return 0;
}

// Appends the payload as tab-separated counters and ignores an incomplete tail: 10 bytes with
// 4-byte counters give two numbers. Accepting only sizes 4 and 8 also rules out a step of 0, which
// would never end the loop.
void SStateConfiguration::getOrgMsgPayload(const hx_driver_msg* msg, std::string& text) const {
    if (msg == nullptr || (counterSize != 4 && counterSize != 8)) {
        return;
    }
    for (uint64_t at = 0; at + counterSize <= msg->payloadLength; at += counterSize) {
        text += "\t" + std::to_string(readCounter(msg->payload(), at, counterSize));
    }
}
