// Metadata records of the CPU C/P-state plug-in: which message carries which
// samples, the per-level C-state counter maps and inferred states, the wakeup
// and name message ids, the P-state payload positions and constants, and the
// available frequencies. Texts read back from a result file are validated.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/line_reader.h"
#include "utils/text_utils.h"
#include "writer/text_message.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

// The C-state number named by the specifier `prefix`<number> that ends at the
// next "_" of an operation name (CC6 in CORE_CC6_RES); -1 when there is none.
// The number is read up to its first non-digit, so CC6.1 is C-state 6.
int getIndex_i(const std::string& name, const std::string& prefix) {
    const size_t p = name.find(prefix);
    if (p == std::string::npos) {
        return -1;
    }
    const size_t q = name.find('_', p);
    if (q == std::string::npos) {
        return -1;
    }
    const std::string specifier = name.substr(p, q - p);
    const std::string number = specifier.substr(prefix.size());
    if (!pwr::isNumber(number)) {
        PW_LOGS(PW_LOG_ERROR) << "Error: c-state specifier " << specifier << " MUST be a number!" << std::endl;
        return -1;
    }
    const auto value = pwr::extractNumber<unsigned long>(number, false);
    return value > 0xFFFF ? -1 : static_cast<int>(value);
}

int CPUCPState::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* record) {
    if (record == nullptr) {
        return -1;
    }
    beginRun_i();
    if (record->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record);
        if (metric == nullptr) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return -1;
        }
        switch (metric->getMetricID()) {
        case 1:
        case 3:
            extractPStateValues_i(metric->getValues());
            return 0;
        case 0:
            if (extractInferredAndInterrupts_i(metric->getValues()) != 0) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: couldn't extract inferred states!\n");
            }
            return 0;
        default:
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unknown metric ID %d in metric metadata data!\n",
                       metric->getMetricID());
            return -1;
        }
    }
    if (record->getType() == pwr::METADATA_MSG) {
        const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(record);
        if (msg == nullptr) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return -1;
        }
        switch (msg->getMetricID()) {
        case 0:
            processCStateMetaMsg_i(msg);
            return 0;
        case 2:
            return processWakeupMetaMsg_i(msg);
        case 3:
            return processPStateMetaMsg_i(msg);
        case 1: {
            static bool logged = false;
            static bool pushed = false;
            static bool loggedRelease = false;
            static bool pushedRelease = false;
            const std::string first = "Attempting to post-process an older result containing per-core P-state data!\n";
            const std::string second =
                "Please use Halvorix version 2.5.0 or earlier to get per-core P-state data.\n";
            auto pushHeader = [](const std::string& text) {
                if (g_pluginEnvironment != nullptr && g_pluginEnvironment->writerStream != nullptr) {
                    pwr::HeaderTextMessage message;
                    message.setMessage(text);
                }
            };
            if (!std::exchange(logged, true)) {
                PW_LOG(PW_LOG_ERROR, "%s", first.c_str());
            }
            if (!std::exchange(pushed, true)) {
                pushHeader(first);
            }
            if (!std::exchange(loggedRelease, true)) {
                PW_LOG(PW_LOG_ERROR, "%s", second.c_str());
            }
            if (!std::exchange(pushedRelease, true)) {
                pushHeader(second);
            }
            return -1;
        }
        default:
            return 0;
        }
    }
    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: unknown metadata msg type!\n");
    return 0;
}

int CPUCPState::processCStateMetaMsg_i(const pwr::MsgMetadata* m) {
    m_state.m_hasCStateMsg = true;
    const std::string& name = m->getMsgName();
    if (kit::contains(name, "PROC-NAMES")) {
        m_nameMsgIds[NAME_PROCESSES] = static_cast<uint32_t>(m->getMsgID());
        return 0;
    }
    if (kit::contains(name, "IRQ-NAMES")) {
        m_nameMsgIds[NAME_IRQS] = static_cast<uint32_t>(m->getMsgID());
        return 0;
    }
    if (kit::contains(name, "_RESET-ANY-THREAD_") || m->getOperations().empty()) {
        return 0;
    }
    m_state.m_cstateMsgId = static_cast<uint32_t>(m->getMsgID());
    if (m->triggerNames().count("POLL") != 0) {
        m_state.m_cstatePolled = true;
    } else if (m->triggerNames().count("TRACEPOINT") != 0) {
        m_state.m_cstateTraced = true;
    }
    static const std::pair<const char*, pwr::top_node_type> c_prefixes[] = {
        {"CC", pwr::TOP_CORE}, {"MC", pwr::TOP_MODULE}, {"PC", pwr::TOP_PACKAGE}, {"DC", pwr::TOP_DIE}};
    const auto& operations = m->getOperations();
    int highestIndex = -1;
    for (size_t i = 0; i < operations.size(); ++i) {
        const std::string& opName = operations[i]->getName();
        int cstate = -1;
        pwr::top_node_type level = pwr::TOP_NONE;
        for (const auto& [prefix, candidate] : c_prefixes) {
            cstate = getIndex_i(opName, prefix);
            if (cstate >= 0) {
                level = candidate;
                break;
            }
        }
        // An operation that names no C-state is not a counter of any level.
        if (cstate < 0) {
            continue;
        }
        if (cstate != m_state.m_inferredStates[level]) {
            m_cstateMaps[level].emplace_back(cstate, static_cast<int>(i));
            highestIndex = std::max(highestIndex, static_cast<int>(i));
            if (level == pwr::TOP_CORE && (cstate == 0 || cstate == 1)) {
                m_coreC0C1Summed = false;
            }
        }
    }
    for (int level = 1; level < c_topLevels; ++level) {
        std::sort(m_cstateMaps[level].begin(), m_cstateMaps[level].end());
    }
    // The maps keep the entries of every C-state message of the run, so a record
    // must hold the counters of the longest of them.
    m_state.setCStatePayloadBytes(
        std::max(m_state.cstatePayloadBytes(), static_cast<uint32_t>(8 * (highestIndex + 1))));
    return 0;
}

int CPUCPState::processWakeupMetaMsg_i(const pwr::MsgMetadata* m) {
    if (m->getOperations().size() != 1) {
        return -1;
    }
    static const std::pair<const char*, size_t> c_tests[] = {
        {"IRQ", WAKEUP_IRQ},         {"HRTIMER", WAKEUP_HRTIMER},   {"TIMER", WAKEUP_TIMER},
        {"SCHED", WAKEUP_SCHED},     {"IPI", WAKEUP_IPI},           {"WORKQUEUE", WAKEUP_WORKQUEUE},
        {"PROCESS_FORK", WAKEUP_PROCESS_FORK}, {"PROCESS_EXIT", WAKEUP_PROCESS_EXIT}};
    const std::string& name = m->getOperations().front()->getName();
    for (const auto& [text, position] : c_tests) {
        if (kit::contains(name, text)) {
            m_wakeupMsgIds[position] = static_cast<uint32_t>(m->getMsgID());
            return 0;
        }
    }
    PW_LOGS(PW_LOG_ERROR) << "Unknown value " << name << " in metadata msg with metricID = " << m->getMetricID()
                          << ", msgID = " << m->getMsgID() << std::endl;
    return -1;
}

int CPUCPState::processPStateMetaMsg_i(const pwr::MsgMetadata* m) {
    m_state.m_hasPStateMsg = true;
    const auto& operations = m->getOperations();
    if (operations.empty()) {
        return 0;
    }
    int aperf = -1;
    int mperf = -1;
    int perfStatus = -1;
    for (size_t i = 0; i < operations.size(); ++i) {
        const std::string& name = operations[i]->getName();
        if (kit::contains(name, "APERF") || kit::contains(name, "FIXED-CTR1")) {
            aperf = static_cast<int>(i);
        } else if (kit::contains(name, "MPERF") || kit::contains(name, "FIXED-CTR2")) {
            mperf = static_cast<int>(i);
        } else if (kit::contains(name, "PERF-STATUS")) {
            perfStatus = static_cast<int>(i);
            m_pstateHasPerfStatus = true;
        } else {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unknown p-state meta-data received!\n");
            return -1;
        }
    }
    if (perfStatus < 0 && (aperf < 0 || mperf < 0)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Aperf index = %d, Mperf index = %d; Need both an APERF AND an MPERF value!\n", aperf, mperf);
        return -1;
    }
    m_state.m_aperfIndex = aperf < 0 ? c_noMsgId : static_cast<uint32_t>(aperf);
    m_state.m_mperfIndex = mperf < 0 ? c_noMsgId : static_cast<uint32_t>(mperf);
    m_state.m_perfStatusIndex = perfStatus < 0 ? c_noMsgId : static_cast<uint32_t>(perfStatus);
    return 0;
}

int CPUCPState::extractInferredAndInterrupts_i(const KeyValues& values) {
    for (const auto& [key, value] : values) {
        int result = 0;
        if (key == "INFERRED-STATES") {
            result = extractInferredStates_i(value);
        } else if (key == "INTERRUPTS") {
            result = extractInitIRQMappings_i(value);
        } else {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: unknown key %s while processing c-state metadata message\n", key.c_str());
            return 0;
        }
        if (result != 0) {
            return -1;
        }
    }
    return 0;
}

// Tokens are taken in order; a refused token leaves the states of the tokens
// before it in place.
int CPUCPState::extractInferredStates_i(const std::string& text) {
    for (std::string token : kit::split(text, ",")) {
        pwr::LineReader::trim(token);
        if (token.empty()) {
            continue;
        }
        // One digit only: "PC10" would otherwise be read as PC1.
        if (token.size() != 3 || !std::isdigit(static_cast<unsigned char>(token[2]))) {
            PW_LOGS(PW_LOG_WARNING) << "malformed inferred c-state value: " << token << std::endl;
            return -1;
        }
        const pwr::top_node_type level = kit::contains(token, "CC")   ? pwr::TOP_CORE
                                         : kit::contains(token, "MC") ? pwr::TOP_MODULE
                                         : kit::contains(token, "PC") ? pwr::TOP_PACKAGE
                                         : kit::contains(token, "DC") ? pwr::TOP_DIE
                                                                      : pwr::TOP_NONE;
        if (level == pwr::TOP_NONE) {
            PW_LOGS(PW_LOG_WARNING) << "unknown inferred c-state value: " << token << std::endl;
            return -1;
        }
        const int cstate = token[2] - '0';
        if (!m_cstateMaps[level].empty()) {
            PW_LOG(PW_LOG_FATAL, "FATAL: non-empty c-state indices list when extracting inferred states?!\n");
            return -1;
        }
        int& inferred = m_state.m_inferredStates[level];
        if (inferred != -1) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: trying to infer multiple states (%d and %d) for type %s?!\n", inferred, cstate,
                       pwr::s_top_node_types[level]);
            return -1;
        }
        inferred = cstate;
        m_cstateMaps[level].emplace(m_cstateMaps[level].begin(), cstate, -1);
    }
    return 0;
}

int CPUCPState::extractInitIRQMappings_i(const std::string& text) {
    return extractIRQMappings_i(text, m_state.m_irqNameMap);
}

int CPUCPState::storeInferredStates_i(std::vector<pwr::Metadata*>& metadata, const KeyValues& initValues,
                                      bool fixedCountersFailed) {
    const auto found = std::find_if(initValues.begin(), initValues.end(),
                                    [](const auto& pair) { return kit::contains(pair.first, "INFERRED-STATES"); });
    if (found == initValues.end() || found->second.empty()) {
        return -1;
    }
    std::string text = found->second;
    if (fixedCountersFailed) {
        text = "CC0";
        for (const std::string& token : kit::split(found->second, ",")) {
            if (!kit::contains(token, "CC")) {
                text += "," + pwr::LineReader::trim(token);
            }
        }
    }
    auto record = std::make_unique<pwr::MetricMetadata>(getId(), 0);
    record->addValue("INFERRED-STATES", text);
    metadata.push_back(record.release());
    return 0;
}

void CPUCPState::extractPStateValues_i(const KeyValues& values) {
    uint64_t mask = 0;
    uint64_t shift = 0;
    uint32_t aperfScaling = 1;
    uint32_t mperfScaling = 1;
    std::string frequencies;
    for (const auto& [key, value] : values) {
        if (key == "PERF-STATUS-MASK") {
            mask = pwr::extractNumber<unsigned long long>(value, false);
        } else if (key == "PERF-STATUS-SHIFT") {
            shift = pwr::extractNumber<unsigned long long>(value, false);
        } else if (key == "APERF-SCALING-FACTOR") {
            aperfScaling = pwr::extractNumber<unsigned int>(value, false);
        } else if (key == "MPERF-SCALING-FACTOR") {
            mperfScaling = pwr::extractNumber<unsigned int>(value, false);
        } else if (key == "AVAIL-FREQS-LIST") {
            frequencies = value;
        } else {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING, "WARNING: Unknown key %s: cannot extract p-state meta value!\n",
                       key.c_str());
        }
    }
    // A field position outside the 64-bit register comes from a damaged record.
    if (shift >= 64) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Invalid PERF-STATUS-SHIFT %llu: p-state status field ignored!\n",
                   static_cast<unsigned long long>(shift));
        mask = 0;
        shift = 0;
    }
    m_state.m_perfStatusMask = mask;
    m_state.m_perfStatusShift = shift;
    m_state.m_aperfScaling = aperfScaling;
    m_state.m_mperfScaling = mperfScaling;
    if (frequencies.empty()) {
        return;
    }
    const std::vector<std::string> tokens = kit::split(frequencies, " \t\n");
    std::vector<int> list;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        list.push_back(pwr::extractNumber<int>(*it, false) / 1000);
    }
    if (list.size() >= 2) {
        if (list[0] > list[1]) {
            std::reverse(list.begin(), list.end());
        }
        m_state.m_freqStep = static_cast<float>(list[1] - list[0]);
    }
    m_state.setAvailFreqsList(list);
}
