/*
 * Turns samples of raw 32-bit telemetry counters into metric values for three kinds of component.
 * FlexTelem::processMessage stores a baseline sample, forms the difference of each counter from
 * the previous one, and passes the differences to the subclass's processDiffSamples. The residency
 * and voltage regulator classes turn them into clock ticks spent in each state, the thermal class
 * into a temperature per component. initialize has to run first, since it creates the metric and
 * the elements that the values are reported through. m_lastTsc is shared: the subclasses take the
 * interval's length from it, so the base moves it on only after they return.
 */
#include "flexible_telemetry/flex_telem.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "plugins/hx_driver_msg.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// Given in place of a duration with the first temperatures after a restart.
constexpr uint64_t c_allOnes = ~uint64_t{0};
// Residency counters count in units of 1.28 microseconds.
constexpr double c_tickUs = 1.28;
const char* const c_invalidTemperature =
    "Warning: Invalid temperature value received for comp-max-temp metric. Report will be empty if all temperature "
    "values received are invalid.\n";

const pwr::DataDescriptor* descriptor(const std::string& name) {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

// The interval in whole microseconds: duration (single precision) / clock MHz, truncated.
uint64_t elapsedMicroseconds(uint64_t duration, float clockMHz) {
    const float us = static_cast<float>(duration) / clockMHz;
    // Written as a negated comparison so that a NaN also gives 0. At 1000 MHz, 2500 ticks are 2.5
    // and give 2, while 900 ticks give 0, which callers treat as an interval they cannot use.
    if (!(us >= 1.0f)) return 0;
    return static_cast<uint64_t>(us);
}

// Sets the element's value and hands it to the metric.
bool report(pwr::Metric& metric, pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration) {
    // The metric is not touched when the element refuses the value.
    return element.setValue(static_cast<unsigned long>(value)) == 0 && metric.setData(tsc, element, duration) == 0;
}

// Cuts a counter name at the first marker, so "EDRAM-X" with "-" gives "EDRAM"; a name without the
// marker becomes "unknown".
std::string nameBefore(const std::string& name, const std::string& marker) {
    const size_t at = name.find(marker);
    return at == std::string::npos ? "unknown" : name.substr(0, at);
}

}  // namespace

FlexTelem::FlexTelem(const std::vector<std::string>& counterNames)
    : m_previous(counterNames.size(), 0), m_counterNames(counterNames) {}

FlexTelem::~FlexTelem() = default;

// Handles one sample. False means that it was not used, and then the baseline and the last time
// are left as they were.
bool FlexTelem::processMessage(uint64_t tsc, const hx_driver_msg* msg, Plugin::ResetReason reason) {
    // A component made after the report set-up (its message metadata came later) has nowhere to report.
    if (!m_metric) return false;
    // These samples are accepted but leave the baseline alone, so the next difference reaches back
    // across them.
    if (reason == Plugin::RESET_STATE_4 || reason == Plugin::RESET_STATE_5) return true;
    // Counters are four bytes wide; one to three bytes left at the end are ignored.
    const size_t n = msg->payloadLength / 4;
    if (n > m_previous.size()) {
        // Values without a counter name belong to no counter of this component.
        PW_LOG(PW_LOG_WARNING, "WARNING: flexible telemetry sample at TSC %llu holds %zu values for %zu counters\n",
               static_cast<unsigned long long>(tsc), n, m_previous.size());
        return false;
    }
    std::vector<uint32_t> values(n);
    if (n != 0) std::memcpy(values.data(), msg->payload(), n * 4);
    // A baseline sample has nothing to be compared with, so it only sets the starting values and
    // time and reports nothing.
    if (m_needBaseline) {
        std::copy(values.begin(), values.end(), m_previous.begin());
        m_needBaseline = false;
        m_lastTsc = tsc;
        return true;
    }
    std::vector<uint32_t> differences(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned subtraction carries a counter over one wrap: from 0xFFFFFFF0 to 0x10 the
        // difference is 0x20.
        differences[i] = values[i] - m_previous[i];
        m_previous[i] = values[i];
    }
    // Must come before m_lastTsc moves on, because the subclasses compute the duration as tsc -
    // m_lastTsc.
    processDiffSamples(tsc, differences, reason == Plugin::RESET_SYSTEM_STATE);
    m_lastTsc = tsc;
    return true;
}

// False when there is no metric, when it received no data, or when finalizing it fails.
bool FlexTelem::finalizeReport() { return m_metric && !m_metric->isEmpty() && m_metric->finalize() == 0; }

ResidencyFlexTelem::ResidencyFlexTelem(const std::vector<std::string>& counterNames) : FlexTelem(counterNames) {
    // One entity per counter, in counter order, so that a counter's index also finds its elements.
    for (const std::string& name : counterNames) m_entityNames.push_back(nameBefore(name, "-"));
}

bool ResidencyFlexTelem::initialize(const pwr::SystemMetadata& system) {
    m_clockMHz = system.clockFreqMHz;
    // Read once and kept, because it fixes the layout of m_elements: one element per counter, or
    // two when resets were recorded. A change between here and the processing would shift every
    // index.
    m_hasUnknown = kit::resetsRecorded();
    m_elements.clear();
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    const pwr::DataDescriptor* ec0 = descriptor("EC0");
    const pwr::DataDescriptor* unknown = m_hasUnknown ? descriptor("Unknown") : nullptr;
    for (const std::string& name : m_entityNames) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle());
        // EC0 comes before Unknown for each entity; processDiffSamples relies on this order.
        for (const pwr::DataDescriptor* state : {ec0, unknown}) {
            if (state == nullptr) continue;
            m_elements.push_back(std::make_unique<pwr::DataElement>(entity, state));
            combinations.push_back({entity, state});
        }
    }
    m_metric = std::make_unique<pwr::Metric>("EDRAM State Alive", pwr::Metric::SampledResidency, "EDRAM-EC0-RESIDENCY",
                                             pwr::getUpperCaseString("edram-state"), system, pwr::Quantity::time());
    m_metric->setEntityDescriptorCombinations(combinations);
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    return true;
}

// Reports each counter's share of the interval in clock ticks. At 1000 MHz an interval of 1000000
// ticks is 1000 microseconds; a difference of 500 is 640 microseconds, a share of 0.64, and so
// about 640000 ticks.
bool ResidencyFlexTelem::processDiffSamples(uint64_t tsc, std::vector<uint32_t>& differences, bool resetInterval) {
    // A second sample at the same time spans no interval, so there is nothing to divide among the
    // states.
    if (tsc == m_lastTsc) return true;
    const uint64_t duration = tsc - m_lastTsc;
    if (differences.empty()) {
        m_firstInterval = false;
        return true;
    }
    const uint64_t elapsedUs = elapsedMicroseconds(duration, m_clockMHz);
    if (elapsedUs == 0) {
        // Shorter than a microsecond (or no clock): the counters cannot be turned into shares.
        return true;
    }
    const size_t perCounter = m_hasUnknown ? 2 : 1;
    // Only the first interval hands its duration to the metric; later ones pass 0.
    const uint64_t given = m_firstInterval ? duration : 0;
    // With two elements per counter, counter 1 uses elements 2 and 3. The second condition stops
    // at the last element that exists.
    for (size_t i = 0; i < differences.size() && i * perCounter < m_elements.size(); ++i) {
        // The cap is needed because the microseconds are truncated: 2.5 counted as 2 can push a
        // full residency above 1.
        const double share = std::min(1.0, differences[i] * c_tickUs / static_cast<double>(elapsedUs));
        const auto residency = static_cast<uint64_t>(share * static_cast<double>(duration));
        // An interval with a system reset says nothing about EC0, so EC0 gets 0 and Unknown below
        // gets the whole duration.
        if (!report(*m_metric, *m_elements[i * perCounter], resetInterval ? 0 : residency, tsc, given)) {
            PW_LOG(PW_LOG_WARNING, m_firstInterval ? "WARNING: Could not set data and duration for the first EC0 message\n"
                                                   : "WARNING: Could not set data for current EC0 message\n");
            return false;
        }
        // Unknown elements exist only when resets were recorded before the metric was built.
        if (m_hasUnknown &&
            !report(*m_metric, *m_elements[i * perCounter + 1], resetInterval ? duration : 0, tsc, given)) {
            PW_LOG(PW_LOG_WARNING, m_firstInterval
                                       ? "WARNING: Could not set data and duration for the first Unknown message\n"
                                       : "WARNING: Could not set data for current Unknown message\n");
            return false;
        }
    }
    // Reached only after every report succeeded, so after a failure the next interval still passes
    // its duration.
    m_firstInterval = false;
    return true;
}

VRPSFlexTelem::VRPSFlexTelem(const std::vector<std::string>& counterNames) : FlexTelem(counterNames) {}

bool VRPSFlexTelem::initialize(const pwr::SystemMetadata& system) {
    m_clockMHz = system.clockFreqMHz;
    m_metric = std::make_unique<pwr::Metric>("Voltage Regulator Power State", pwr::Metric::SampledResidency,
                                             "VRPS-GROUP", "VR-PWR-STATE", system, pwr::Quantity::time());
    m_metric->setPreMetricTextInfo("Note: Unknown state occurs when the system enters a platform idle state(ACPI S3 or S4)");
    m_metric->setPreMetricTextInfo(
        "Note: The PS Unknown state is attributed to the time when the Package is in a sleep state Pkg-C3 or deeper "
        "due to limitation of the counter mechanism. It may include any state from PS0 to PS4.");
    m_metric->setPreMetricTextInfo(
        "Note: If the numbers look unreasonably large it may be because you have older firmware where this metric is "
        "not enabled. Update to latest firmware to get valid results.");
    // The position in this array is the state's key and also its element's index, and the values
    // in processDiffSamples are listed in the same order.
    const char* const names[] = {"PS0", "PS1", "PS2", "PS3", "PS Unknown", "Unknown"};
    std::vector<const pwr::DataDescriptor*> states;
    m_states.clear();
    for (int key = 0; key < 6; ++key) {
        m_states[key] = descriptor(names[key]);
        states.push_back(m_states[key]);
    }
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("Voltage Regulator", pwr::EntityHandle::getSystemHandle());
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    m_elements.clear();
    for (const pwr::DataDescriptor* state : states) {
        m_elements.push_back(std::make_unique<pwr::DataElement>(entity, state));
        combinations.push_back({entity, state});
    }
    m_metric->setFiniteSetValues(states);
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: VR-PWR-STATE metric plugin couldn't set Entity<->Descriptor combinations!\n");
    }
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    return true;
}

// Splits the interval among the five power states from four of the six counters. Counters 1 and 5
// are used directly as ticks, while counters 2 and 3 count 1.28 microsecond units and are first
// turned into shares of the interval.
bool VRPSFlexTelem::processDiffSamples(uint64_t tsc, std::vector<uint32_t>& d, bool resetInterval) {
    if (tsc == m_lastTsc) return true;
    const uint64_t duration = tsc - m_lastTsc;
    const uint64_t given = m_firstInterval ? duration : 0;
    if (!resetInterval) {
        const uint64_t elapsedUs = elapsedMicroseconds(duration, m_clockMHz);
        // Counter 5 is read below, so all six are needed. A skipped interval leaves
        // m_firstInterval set, so the next one that is reported still passes its duration.
        if (d.size() < 6 || elapsedUs == 0) {
            PW_LOG(PW_LOG_WARNING,
                   "WARNING: VR-PWR-STATE interval at TSC %llu skipped: %zu of 6 counters over %llu microseconds\n",
                   static_cast<unsigned long long>(tsc), d.size(), static_cast<unsigned long long>(elapsedUs));
            return true;
        }
        const double D = static_cast<double>(duration);
        const double E = static_cast<double>(elapsedUs);
        double a = std::min(1.0, d[2] * c_tickUs / E);
        double b = std::min(1.0, d[3] * c_tickUs / E);
        const double s = a + b;
        // Each share is capped by itself, but together they may still exceed the interval. Shares
        // of 1.0 and 0.6 are scaled to 0.625 and 0.375, which keeps their ratio.
        if (s > 1.0) {
            a /= s;
            b /= s;
        }
        // Counter 1's time is taken out of share a and counter 5's out of share b, so no tick is
        // counted twice. With 1000000 ticks, a = 0.64, b = 0.32, d[1] = 40000 and d[5] = 20000,
        // the states get about 40000, 600000, 300000, 20000 and 40000, which add up to the
        // interval. The min and max keep the differences from going negative, which must not be
        // converted to an unsigned value.
        const uint64_t values[] = {
            d[1],
            static_cast<uint64_t>((a - std::min(a, d[1] / D)) * D),
            static_cast<uint64_t>((b - std::min(b, d[5] / D)) * D),
            d[5],
            static_cast<uint64_t>(std::max(0.0, 1.0 - (a + b)) * D),
        };
        for (int k = 0; k < 5; ++k) {
            m_elements[k]->setDescriptor(m_states[k]);
            if (!report(*m_metric, *m_elements[k], values[k], tsc, given)) {
                PW_LOG(PW_LOG_WARNING, m_firstInterval
                                           ? "WARNING: Could not set data and duration for the first VR-PWR-STATE message\n"
                                           : "WARNING: Could not set data for current VR-PWR-STATE message\n");
                return false;
            }
        }
    }
    // The Unknown element is always created, so this can be asked anew for every interval without
    // moving the other indexes.
    if (kit::resetsRecorded() && !report(*m_metric, *m_elements[5], 0, tsc, given)) {
        PW_LOG(PW_LOG_WARNING, m_firstInterval ? "WARNING: Could not set data and duration for the first Unknown message\n"
                                               : "WARNING: Could not set data for current Unknown message\n");
        return false;
    }
    m_firstInterval = false;
    return true;
}

ThermalFlexTelem::ThermalFlexTelem(const std::vector<std::string>& counterNames) : FlexTelem(counterNames) {
    // Two neighbouring counters describe one component, so only names 0, 2, 4 and so on are used.
    // "PCH-MAX-X" gives "PCH".
    for (size_t i = 0; i < counterNames.size(); i += 2) m_entityNames.push_back(nameBefore(counterNames[i], "-MAX"));
}

bool ThermalFlexTelem::initialize(const pwr::SystemMetadata& system) {
    const pwr::Quantity* temperature = pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Temperature", "oC", nullptr, 1.0);
    m_metric = std::make_unique<pwr::Metric>("Max Temperature", pwr::Metric::SampledValue, "MAX-TEMP",
                                             pwr::getUpperCaseString("comp-max-temp"), system, temperature);
    const std::string& platform = system.platformName;
    // On platforms with one of these texts in their name the PCH component is left out of the
    // reports, and the note about it is not needed.
    m_skipPch = platform.find("RVPH") != std::string::npos || platform.find("ZLPH") != std::string::npos;
    if (!m_skipPch) {
        m_metric->setPreMetricTextInfo(
            "Note: PCH temperature will not be available (always report 0) if PCH reporting is not enabled or PCH is "
            "discrete.");
    }
    m_elements.clear();
    for (size_t k = 0; k < m_entityNames.size(); ++k) {
        // Remembers which component is the PCH, by its position, so that processDiffSamples can
        // pass over it; with several matches the last one counts.
        if (m_entityNames[k].find("PCH") != std::string::npos) m_pchIndex = static_cast<int32_t>(k);
        const pwr::EntityHandle* entity = pwr::EntityHandle::create(m_entityNames[k], pwr::EntityHandle::getSystemHandle());
        // A temperature has no state to tell apart, so the element carries an entity and no
        // descriptor.
        m_elements.push_back(std::make_unique<pwr::DataElement>(entity, nullptr));
    }
    return true;
}

// Turns each counter pair into one temperature and reports those that are not zero. After a reset
// interval a restart stays pending until an interval brings a value that can be reported.
bool ThermalFlexTelem::processDiffSamples(uint64_t tsc, std::vector<uint32_t>& e, bool resetInterval) {
    if (e.empty()) {
        m_restartPending = false;
        return true;
    }
    // Component j owns the pair (2j, 2j + 1); an unpaired last value belongs to no component.
    std::vector<uint64_t> values;
    bool anyValue = false;
    for (size_t j = 0; 2 * j + 1 < e.size() && j < m_elements.size(); ++j) {
        // The second difference is divided by the first: 4 and 202 give 50.5, stored as 50. A
        // first difference of 0 would divide by zero, so it gives 0, which below means that there
        // is no valid temperature.
        values.push_back(e[2 * j] != 0 ? static_cast<uint64_t>(static_cast<double>(e[2 * j + 1]) / e[2 * j]) : 0);
        anyValue = anyValue || values.back() != 0;
    }
    // Kept across calls, because the interval with the reset may itself bring no temperature.
    m_restartPending = m_restartPending || resetInterval;
    for (size_t j = 0; j < values.size(); ++j) {
        if (static_cast<int32_t>(j) == m_pchIndex && m_skipPch) continue;
        // Leaves the restart pending for a later interval, and does so without the invalid-value
        // warning.
        if (m_restartPending && !anyValue) return true;
        if (values[j] != 0) {
            // A failed report returns before the restart is cleared, so the next interval is
            // marked as a restart again.
            if (!report(*m_metric, *m_elements[j], values[j], tsc, m_restartPending ? c_allOnes : 0)) return false;
        } else if (!m_invalidValueWarned) {
            // Set on the first zero value, so the log and the report's introduction get the text
            // only once however many zeros follow.
            m_invalidValueWarned = true;
            pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, c_invalidTemperature);
            m_metric->setPreMetricTextInfo(c_invalidTemperature);
        }
    }
    m_restartPending = false;
    return true;
}
