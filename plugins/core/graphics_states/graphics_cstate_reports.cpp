// Reporting side of the graphics C-state computation: the C-state and slice
// metrics, the per-sample residencies (C0 inferred, small excesses capped) and
// the end of the collection.
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "graphics_states/graphics_cstate.h"
#include "graphics_states/graphics_log.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_DEBUG;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// Inserted into the text of the note that counterNote_i builds.
const char* const s_graphicsCStateDescription = "Integrated Graphics C-States";
// The note on counters that exceed the collection is given at most once per process.
bool s_counterNoteGiven = false;
const char* const c_feature = "hw-igfx-cstate";
// Readings equal to one of these are not taken as counts; process decides what such a reading
// means for the interval.
constexpr uint64_t c_invalidCounterValues[] = {0xFFFFFFFFull, 0xF7F7F7F7ull, 0xF2F2F2F2ull};

const pwr::DataDescriptor* descriptor(const std::string& name) {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

// A non-negative finite float truncated to 64 bits; anything else 0.
uint64_t ticks(float value) {
    // NaN fails the first comparison, and infinity, as from a division by a zero clock, fails the
    // second. Converting either to an integer would be undefined.
    if (!(value >= 0.0f) || value >= 18446744073709551616.0f) return 0;
    return static_cast<uint64_t>(value);
}

}  // namespace

GraphicsCstate::GraphicsCstate(uint32_t pluginId) : m_pluginId(pluginId) {}

// Defined here, not in the header, because the unique_ptr members need the complete Metric and
// DataElement types to destroy them, and the header has just their forward declarations.
GraphicsCstate::~GraphicsCstate() = default;

bool GraphicsCstate::isValidValue_i(uint32_t value) {
    for (uint64_t invalid : c_invalidCounterValues) {
        if (uint64_t{value} == invalid) return false;
    }
    return true;
}

// Chooses how counts are converted to time: by m_czFrequency on these models, by
// m_rc6ScalingFactor on the others. Missing CPU metadata counts as another model.
bool GraphicsCstate::czClockModel_i(const pwr::SystemMetadata& system) const {
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    return cpu != nullptr && cpu->family == 6 &&
           (cpu->model == igfx::c_modelPllMap || cpu->model == igfx::c_modelClockPort);
}

// Must run before process. The address of the system metadata is kept for finalizeReports, so the
// object has to live until then. On a return of 1 the metrics are already gone, which makes
// process refuse its records and leaves finalizeReports with nothing to do.
int GraphicsCstate::initReports(const pwr::SystemMetadata& system, const pwr::EntityHandle* parent) {
    m_systemMetadata = &system;
    processMetadata_getSystemMetadata(system);
    m_clockMHz = system.clockFreqMHz;
    // Intervals shorter than this many milliseconds have excess residency capped, however large
    // the excess; see process.
    m_minCapDurationMs = m_clockMHz >= 1000.0f ? 1.0f : 20.0f;
    m_czWarningGiven = false;
    // Every collection (and every read of its result) reports into metrics of its own; its first
    // record is a baseline.
    m_gfxCStateMetric.reset();
    m_gfxSliceMetric.reset();
    m_prevValues.clear();
    m_prevTsc = 0;
    m_lastTsc = 0;
    m_firstSample = true;
    m_hasData = false;
    m_passDuration = true;
    // The product is limited to 255, the largest total an 8-bit count such as m_numCounters can
    // hold.
    if (m_ipNames.size() != m_numIps || m_cstateNames.size() != m_numCStates || m_numCStates == 0 ||
        unsigned{m_numIps} * m_numCStates > 255) {
        // One entity per IP block and one state per C-state: anything else leaves counters without a place,
        // and IP blocks without C-states have no C0 to report.
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: hw-igfx-cstate: %zu IP names for %u IP blocks and %zu C-state names for %u C-states\n",
                   m_ipNames.size(), static_cast<unsigned>(m_numIps), m_cstateNames.size(),
                   static_cast<unsigned>(m_numCStates));
        return 1;
    }
    m_gfxCStateMetric = std::make_unique<pwr::Metric>("Integrated Graphics C-State ", pwr::Metric::SampledResidency,
                                                      "IGFX-CSTATE-RESIDENCY", pwr::getUpperCaseString(c_feature),
                                                      system, pwr::Quantity::time());
    m_gfxCStateMetric->setLegacyMetricType(4);
    m_ipEntities.clear();
    for (const std::string& name : m_ipNames) {
        m_ipEntities.push_back(pwr::EntityHandle::create(name, const_cast<pwr::EntityHandle*>(parent)));
    }
    m_cstateDescriptors.clear();
    for (const std::string& name : m_cstateNames) m_cstateDescriptors.push_back(descriptor(name));
    // Sampled once here, because outputSample_i uses this flag to decide whether the extra
    // elements may be indexed.
    m_hasUnknown = kit::resetsRecorded();
    const pwr::DataDescriptor* unknown = m_hasUnknown ? descriptor("Unknown") : nullptr;
    // The order fixes the element indices used later: state s of IP block p is at p * S + s, and
    // the "Unknown" elements follow at S * P + p. With two blocks and three states the blocks take
    // 0 to 2 and 3 to 5, and "Unknown" takes 6 and 7.
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const pwr::EntityHandle* ip : m_ipEntities) {
        for (const pwr::DataDescriptor* state : m_cstateDescriptors) combinations.push_back({ip, state});
    }
    if (unknown != nullptr) {
        for (const pwr::EntityHandle* ip : m_ipEntities) combinations.push_back({ip, unknown});
    }
    m_gfxCStateMetric->setEntityDescriptorCombinations(combinations);
    m_gfxCStateMetric->setEntityGroupInfo(pwr::FieldDescription("Integrated Graphics IP blocks", ""));
    m_gfxCStateMetric->setDescriptorGroupInfo(pwr::FieldDescription("C-State", ""));
    m_cstateElements.clear();
    for (const auto& combination : combinations) {
        m_cstateElements.push_back(std::make_unique<pwr::DataElement>(combination.entity, combination.descriptor));
    }
    // The slice metric is optional and exists when slice patterns are configured. It has a single
    // element, which outputSample_i points at another IP block and slice count before each value.
    if (!m_sliceBits.empty() && !m_ipEntities.empty()) {
        m_gfxSliceMetric = std::make_unique<pwr::Metric>("Integrated Graphics Slice Concurrency ",
                                                         pwr::Metric::SampledResidency, "GT-SLICE-CONCURRENCY-RESIDENCY",
                                                         pwr::getUpperCaseString(c_feature), system,
                                                         pwr::Quantity::time());
        m_gfxSliceMetric->setPreMetricTextInfo(
            "Note: 0 slice active time includes both time when GT is powered off (RC6 or not yet booted) and GT is in "
            "RC0 but no slices are active.");
        m_gfxSliceMetric->setEntityGroupInfo(pwr::FieldDescription("Integrated Graphics IP blocks", ""));
        m_gfxSliceMetric->setDescriptorGroupInfo(pwr::FieldDescription("# Active Slices", ""));
        m_sliceDescriptors[0] = descriptor("0");
        m_sliceElement = std::make_unique<pwr::DataElement>(m_ipEntities.front(), m_sliceDescriptors[0]);
    }
    return 0;
}

// The position of the matching pattern is the number of active slices. With m_sliceMask 3 and
// patterns {0, 1, 3}, a word of 0x7 is masked to 3 and gives 2. An unlisted non-zero pattern is
// logged and counted as 0; an unlisted zero gives 0 silently.
uint32_t GraphicsCstate::getNumSlicesActive(uint32_t value) {
    const uint32_t masked = value & m_sliceMask;
    for (size_t i = 0; i < m_sliceBits.size(); ++i) {
        if (m_sliceBits[i] == masked) return static_cast<uint32_t>(i);
    }
    if (masked != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Invalid iGFX slice information obtained from the hardware (0x%x), value ignored.\n", masked);
    }
    return 0;
}

void GraphicsCstate::rearmCounterNote() { s_counterNoteGiven = false; }

// Needs an existing C-state metric, which process checks on entry. The flag is set first, so the
// note reaches one metric and the log once until rearmCounterNote clears it.
void GraphicsCstate::counterNote_i() {
    if (s_counterNoteGiven) return;
    s_counterNoteGiven = true;
    const std::string note = std::string("Warning: Total residency read from counters is greater than total collection. "
                                         "This indicates the data being reported for ") +
                             s_graphicsCStateDescription +
                             " may be incorrect (possibly due to incorrect hardware counters).\n";
    m_gfxCStateMetric->setPreMetricTextInfo(note);
    pwr::logText(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, note.c_str());
}

// The first accepted record is stored as a baseline and yields no output; later ones are compared
// with the record before. An interval that cannot be used returns 0 like a good one, but still
// moves the baseline, so the next interval starts afresh.
int GraphicsCstate::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg, Plugin::ResetReason reason) {
    const size_t n = m_numCounters;
    const size_t S = m_numCStates;
    const size_t P = m_numIps;
    // Taken before any check, so that finalizeReports has an end time even when the record is
    // rejected.
    m_lastTsc = msg->tsc;
    if (!m_gfxCStateMetric) return 1;
    // The payload holds the counters, one further word and, when slices are configured, a slice
    // word, 4 bytes each. Four counters with slices need (4 + 1 + 1) * 4 = 24 bytes.
    const size_t needed = (n + 1 + (m_sliceBits.empty() ? 0 : 1)) * 4;
    if (msg->payloadLength < needed) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: hw-igfx-cstate record at TSC %llu holds %u bytes; %zu expected\n",
                   static_cast<unsigned long long>(msg->tsc), static_cast<unsigned>(msg->payloadLength), needed);
        return 1;
    }
    // The extra word is stored along with the counters. It also keeps m_prevValues non-empty after
    // the first record, even with no counters, which lets an empty vector mean "no baseline yet".
    std::vector<uint32_t> raw(n + 1);
    std::memcpy(raw.data(), msg->payload(), (n + 1) * 4);
    uint32_t slices = 0;
    if (!m_sliceBits.empty()) {
        uint32_t word = 0;
        std::memcpy(&word, msg->payload() + (n + 1) * 4, 4);
        slices = getNumSlicesActive(word);
    }
    if (system.getCPUMetadata() == nullptr) return 1;
    const bool czModel = czClockModel_i(system);
    if (m_prevValues.empty()) {
        // A set range bit scales the clock down by 256. This is done on the baseline record alone;
        // repeating it for later records would divide the frequency again and again.
        if (czModel && ((raw[n] >> (m_rangeOffsetBit % 32)) & 1u) != 0) m_czFrequency /= 256.0f;
        m_prevValues = raw;
        m_prevTsc = msg->tsc;
        return 0;
    }
    const uint64_t duration = msg->tsc - m_prevTsc;
    const bool igpu = system.igfxCapable != 0;
    uint64_t durationGpu = 0;
    if (igpu) {
        // The interval in GPU ticks, needed just for the text of the warning below.
        durationGpu = czModel ? ticks(static_cast<float>(duration) * m_czFrequency / m_clockMHz)
                              : ticks(static_cast<float>(duration) / (m_rc6ScalingFactor * m_clockMHz));
    }
    // Intervals that end in one of these two resets are not reported.
    bool valid = reason != Plugin::RESET_STATE_4 && reason != Plugin::RESET_STATE_5;
    if (valid && czModel && igpu && !(m_czFrequency > 0.0f)) {
        // Counts of an unknown clock cannot be turned into time: the interval is not reported.
        if (!m_czWarningGiven) {
            m_czWarningGiven = true;
            PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                       "WARNING: hw-igfx-cstate: the iGPU C-state clock frequency is unknown; residencies are not "
                       "reported\n");
        }
        valid = false;
    }
    std::vector<uint64_t> residency(n, 0);
    std::vector<uint64_t> nonC0(P, 0);
    // Counters are grouped by IP block: with three states, counter 4 belongs to block 1, state 1.
    for (size_t i = 0; valid && i < n; ++i) {
        const size_t p = i / S;
        const size_t s = i % S;
        uint64_t r = 0;
        if (!isValidValue_i(raw[i])) {
            // An unusable reading before anything has been output drops the interval. Later on it
            // is read as the block having spent the whole interval in its last state and no time
            // in the others.
            if (m_firstSample) {
                valid = false;
                break;
            }
            r = s == S - 1 ? duration : 0;
        } else if (!isValidValue_i(m_prevValues[i])) {
            valid = false;
            break;
        } else {
            // Unsigned subtraction stays right across one wrap of the counter: from 0xFFFFFFF0 to
            // 0x10 is 0x20. The comparison below serves the log alone.
            const uint32_t delta = raw[i] - m_prevValues[i];
            if (raw[i] < m_prevValues[i]) {
                PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: HW-IGFX-CSTATE: Counter %d over-flowed\n",
                           static_cast<int>(i));
            } else if (pwr::logEnabled(4)) {
                pwr::logFormat(pwr::logTarget(4), 4, "%llu, ", static_cast<unsigned long long>(delta));
            }
            if (igpu) {
                // Converts counts to TSC ticks. With a 2000 MHz TSC, 1000 counts of a 200 MHz
                // clock are 10000 ticks; on the other models, 1000 counts with a scaling factor of
                // 1 are 2000000 ticks.
                r = czModel ? ticks(std::floor(static_cast<float>(delta) * m_clockMHz / m_czFrequency))
                            : ticks(std::floor(static_cast<float>(delta) * m_clockMHz * m_rc6ScalingFactor));
            }
            if (r > duration) {
                PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                           "WARNING: Residency counter for iGPU C-state deltaIpCxCycles[%u] = %llu TSC ticks or %u "
                           "iGPU ticks, but actual sample duration = %llu TSC ticks or %llu GPU ticks. Is the iGPU "
                           "C-state clock tick correct?\n",
                           static_cast<unsigned>(i), static_cast<unsigned long long>(r), delta,
                           static_cast<unsigned long long>(duration), static_cast<unsigned long long>(durationGpu));
            }
        }
        // State 0 is C0. Its reading is checked above but its value is not used, as C0 is inferred
        // once the other states are summed.
        if (s == 0) continue;
        const uint64_t sum = nonC0[p] + r;
        // Small excesses are trimmed and large ones noted. If 900 of 1000 ticks are taken and this
        // state brings 120, the sum is 102% and the state is cut to 100. With 200 it would be
        // 110%, which is kept and noted unless the interval is short. A zero duration makes the
        // percentage infinite, but then the length test applies the cap.
        if (sum > duration) {
            const double percent = static_cast<double>(sum) / static_cast<double>(duration) * 100.0;
            const double durationMs = static_cast<double>(duration) / (static_cast<double>(m_clockMHz) * 1000.0);
            if (percent < 105.0 || durationMs < m_minCapDurationMs) {
                PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                           "WARNING: Sum of residencies of non-C0 iGPU C-states = %llu TSC ticks which is less than 2%% "
                           "of the sample duration = %llu TSC ticks or the sample duration is too small. Capping the "
                           "total non - C0 residencies to the sample duration.\n",
                           static_cast<unsigned long long>(sum), static_cast<unsigned long long>(duration));
                // This cannot wrap. The running total passes the duration only through the branch
                // below, and once it has, later sums are at least as large and take that branch
                // again.
                r = duration - nonC0[p];
            } else {
                counterNote_i();
            }
        }
        nonC0[p] += r;
        residency[i] = r;
    }
    if (pwr::logEnabled(PW_LOG_DEBUG)) pwr::logText(pwr::logTarget(PW_LOG_DEBUG), PW_LOG_DEBUG, "\n");
    int result = 0;
    if (valid) {
        m_hasData = true;
        for (size_t p = 0; p < P; ++p) {
            // Stays 0 when the other states already exceed the interval, where the subtraction
            // would wrap.
            uint64_t c0 = 0;
            if (nonC0[p] > duration) {
                PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                           "WARNING: Sum of residencies of non-C0 iGPU C-states = %llu TSC ticks, but actual sample "
                           "duration = %llu TSC ticks.\n",
                           static_cast<unsigned long long>(nonC0[p]), static_cast<unsigned long long>(duration));
            } else {
                c0 = duration - nonC0[p];
            }
            residency[p * S] = c0;
        }
        result = outputSample_i(msg->tsc, duration, static_cast<uint8_t>(reason), residency, slices);
    }
    // The counters and the interval start move together, so the next interval's counts and duration match.
    m_prevValues = raw;
    m_prevTsc = msg->tsc;
    // After a skipped or failed interval the metric's last point is older than the new baseline,
    // so the next output has to state its own length.
    if (!valid || result != 0) m_passDuration = true;
    return result;
}

// Writes one interval for all IP blocks and stops with 1 at the first value that is refused;
// values written before that stay in the metrics. With reason 0 the states get zero and the whole
// interval goes to "Unknown", where that element exists.
int GraphicsCstate::outputSample_i(uint64_t tsc, uint64_t duration, uint8_t reason,
                                   const std::vector<uint64_t>& residency, uint32_t slices) {
    const size_t S = m_numCStates;
    const size_t P = m_numIps;
    const uint64_t given = m_passDuration ? duration : 0;
    auto put = [&](pwr::Metric& metric, pwr::DataElement& element, uint64_t value, uint64_t d) {
        if (element.setValue(static_cast<unsigned long>(value)) == 0 && metric.setData(tsc, element, d) == 0) {
            return true;
        }
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Could not set data for current message\n");
        return false;
    };
    // The C0 time of the last IP block serves as the slice-active time for all blocks below.
    const uint64_t lastC0 = P != 0 ? residency[(P - 1) * S] : 0;
    for (size_t p = 0; p < P; ++p) {
        for (size_t s = 0; s < S; ++s) {
            if (!put(*m_gfxCStateMetric, *m_cstateElements[p * S + s], reason == 0 ? 0 : residency[p * S + s], given)) {
                return 1;
            }
        }
        if (m_hasUnknown && !put(*m_gfxCStateMetric, *m_cstateElements[S * P + p], reason == 0 ? duration : 0, given)) {
            return 1;
        }
        if (!m_gfxSliceMetric) continue;
        m_sliceElement->setEntity(m_ipEntities[p]);
        if (reason == 0) {
            m_sliceElement->setDescriptor(descriptor("Unknown"));
            if (!put(*m_gfxSliceMetric, *m_sliceElement, duration, duration)) return 1;
            continue;
        }
        // The slice values add up to the interval. For 1000 ticks with 300 of C0 and two active
        // slices, "2" gets 300 and "0" gets 700; with no active slices "0" gets all 1000.
        const uint64_t active = slices != 0 ? lastC0 : 0;
        if (slices != 0) {
            // A reference into the map: a count seen for the first time creates a null entry,
            // which the next line fills, so the descriptor is made once per count.
            const pwr::DataDescriptor*& state = m_sliceDescriptors[slices];
            if (state == nullptr) state = descriptor(std::to_string(slices));
            m_sliceElement->setDescriptor(state);
            if (!put(*m_gfxSliceMetric, *m_sliceElement, active, duration)) return 1;
        }
        m_sliceElement->setDescriptor(m_sliceDescriptors[0]);
        if (!put(*m_gfxSliceMetric, *m_sliceElement, active > duration ? 0 : duration - active, duration)) return 1;
    }
    // Cleared after a complete output, so a failed one leaves the stricter first-sample handling
    // of invalid readings in force.
    m_firstSample = false;
    m_passDuration = false;
    return 0;
}

// Closes the metrics after the last record. If the C-state metric fails, the function returns
// before the slice metric is finalized.
int GraphicsCstate::finalizeReports() {
    if (m_gfxCStateMetric) {
        if (!m_hasData && m_systemMetadata != nullptr && m_numCStates != 0) {
            // No interval was ever measured: the whole collection counts as the deepest state,
            // an empty collection span included (its summary has no time to divide by).
            const uint64_t start = m_systemMetadata->startTsc;
            uint64_t stop = m_systemMetadata->stopTsc;
            // A stop time of 0 or all ones is treated as not set, and the time of the last record
            // passed to process is used instead. A stop that is not after the start gives a span
            // of 0 where the difference would wrap.
            if (stop == 0 || stop == ~uint64_t{0}) stop = m_lastTsc;
            const uint64_t span = stop > start ? stop - start : 0;
            const size_t S = m_numCStates;
            for (size_t p = 0; p < m_numIps; ++p) {
                for (size_t s = 0; s < S; ++s) {
                    pwr::DataElement& element = *m_cstateElements[p * S + s];
                    // The last state of the block receives the whole span and the others 0. The
                    // span is passed explicitly because no earlier point exists from which an
                    // interval could be derived.
                    element.setValue(static_cast<unsigned long>(s == S - 1 ? span : 0));
                    if (m_gfxCStateMetric->setData(stop, element, span) != 0) {
                        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                                   "WARNING: Could not set data for current message\n");
                        return 1;
                    }
                }
            }
        }
        // A metric that got no value (no IP block to report) cannot be finalised; the end says so.
        if (m_gfxCStateMetric->finalize() != 0) {
            PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Could not finalize m_gfxCStateMetric\n");
            return 1;
        }
    }
    // A slice metric that got no interval cannot be finalised either; the end says so.
    if (m_gfxSliceMetric && m_gfxSliceMetric->finalize() != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Could not finalize m_gfxSliceMetric\n");
        return 1;
    }
    return 0;
}
