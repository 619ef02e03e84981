// Report set-up of the CPU C/P-state plug-in: the node tree over the CPU
// topology, the topology changes and online state at the start, the C-state,
// P-state, wakeup and abort metrics with their descriptors, and the list of
// available frequencies the P-states are named from.
#include <algorithm>
#include <climits>
#include <cmath>
#include <list>
#include <set>

#include "base/log.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_c_p_state/cpu_concurrency_accumulator.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "cpu_c_p_state/cpu_thread_node.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/metric_factory.h"
#include "messages/metric.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_WARNING;

namespace {

// The most entries a frequency list built from the processor's frequencies may hold.
constexpr size_t c_maxFrequencies = 1024;

// Indexed by topology level, in the order of pwr::top_node_type. An empty prefix keeps a level out
// of the C-state reports: initCStateResidencyReport_i skips it, which is why Thread has a display
// name here but no prefix.
const char* const s_cstate_prefix[c_topLevels] = {"", "PC", "MC", "CC", "", "", "DC", ""};
const char* const s_level_display_names[c_topLevels] = {"", "Package", "Module", "Core", "Thread", "SoC", "Die", ""};

// Keyed by the level prefix, then by the state number. A text is added to a metric's notes just
// when the processor's map for that level holds the state, so a platform without PC3 shows no PC3
// note.
const std::map<std::string, std::map<int, std::string>> s_cstate_warning_messages = {
    {"PC",
     {{2, "Note: PC2 is non-architectural state - software cannot request to go to PC2 explicitly.  PC2 can be a "
          "transient state between PC0 and deeper pkgC states.\n"},
      {3, "Note: PC3 is non-architectural state - software cannot request to go to PC3 explicitly.\n"}}}};

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A new metric; null (with a warning) when the engine has no writer stream or report layouts to give it.
std::unique_ptr<pwr::Metric> makeMetric(const std::string& name, pwr::Metric::MetricType type, const std::string& container,
                                        const std::string& feature, const pwr::SystemMetadata& sys,
                                        const pwr::Quantity* quantity) {
    return kit::makeMetric(name, type, container, feature, sys, quantity, [&name](const char* reason) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu c/p-state metric plugin couldn't create metric %s: %s\n", name.c_str(), reason);
    });
}

const pwr::DataDescriptor* makeDescriptor(const std::string& name) {
    return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
}

}  // namespace

// The order matters: initTopology_i fills the node maps and the frequency limits that the reports
// read, and the frequency list must be there before the P-state report cuts its bins from it. A
// report that can't be made leaves its metric unset while set-up goes on, and the result is 0
// either way.
int CPUCPState::initReports(WriterStream*, const pwr::SystemMetadata& sys) {
    beginRun_i();
    m_pendingReset.clear();
    m_state.m_coreActiveTime = 0;
    m_state.m_avgFreqByCpu.clear();
    // Just the address is kept, and the report methods read the metadata through it, so sys must
    // outlive their use of m_state.
    m_state.m_sys = &sys;
    if (sys.driverVersion == 0) {
        m_state.m_cstateTraced = false;
    }
    m_state.m_maxDetail = sys.maxDetail != 0;
    m_state.m_appVersion = sys.appVersion;
    m_state.m_avgFreqTableEnabled = m_state.m_appVersion >= 0x20700;
    initTopology_i(sys);
    if (m_state.m_hasCStateMsg) {
        initCStateResidencyReport_i();
        // Tested after the residency report is set up, not before, because
        // initCStateResidencyReport_i can still change m_cstateTraced for results of an old
        // application version.
        if (m_state.m_cstateTraced) {
            initWakeupsReport_i();
        }
    }
    if (m_state.m_hasPStateMsg) {
        // A list that is already filled takes precedence; the processor's own frequencies are the
        // fallback.
        if (m_state.m_availFreqs.empty()) {
            buildAvailFreqs_i(sys);
        }
        initPStateResidencyReport_i();
    }
    m_helper.setFlags(m_state.m_hasCStateMsg, m_state.m_hasPStateMsg);
    return 0;
}

// Fills m_availFreqs in ascending order from the lowest to the highest frequency in bus-clock
// steps. On missing or unusable input the list stays empty, and the P-state report then has the
// idle entry as its one regular state.
void CPUCPState::buildAvailFreqs_i(const pwr::SystemMetadata& sys) {
    const pwr::CPUMetadata* cpu = sys.getCPUMetadata();
    if (cpu == nullptr) {
        return;
    }
    const float bus = cpu->busFreqMHz;
    const float lfm = cpu->lfmFreqMHz;
    const float hfm = cpu->hfmFreqMHz;
    if (bus == 0.0f || lfm == 0.0f || hfm == 0.0f) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Couldn't construct available frequencies list with lfm = %.2f, hfm = %.2f, bus freq = %.2f\n",
                   static_cast<double>(lfm), static_cast<double>(hfm), static_cast<double>(bus));
        return;
    }
    // Values from a result file may be damaged: the walk must end and stay short.
    if (!std::isfinite(bus) || !std::isfinite(lfm) || !std::isfinite(hfm) || bus < 1.0f || lfm < 0.0f ||
        (hfm - lfm) / bus >= static_cast<float>(c_maxFrequencies) || hfm > static_cast<float>(INT_MAX)) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: Invalid frequencies lfm = %.2f, hfm = %.2f, bus freq = %.2f: no available frequencies list\n",
                   static_cast<double>(lfm), static_cast<double>(hfm), static_cast<double>(bus));
        return;
    }
    // The leading 0 gives the lowest real frequency a lower neighbour, which
    // initPStateResidencyReport_i needs for the bottom of its bin. With lfm 800, hfm 1250 and bus
    // 100 the list is 0, 800, 900, 1000, 1100, 1200: hfm itself is listed only if whole steps
    // reach it. Fractions are cut from the stored value but not from f, so they still add up over
    // the steps.
    std::vector<int> list{0};
    for (float f = lfm; f <= hfm && list.size() <= c_maxFrequencies; f += bus) {
        list.push_back(static_cast<int>(f));
    }
    m_state.m_availFreqs = list;
}

void CPUCPState::initTopology_i(const pwr::SystemMetadata& sys) {
    // Copied ahead of the metadata check, so the shared state has the message IDs even when no
    // topology can be built.
    m_state.m_wakeupMsgIds = m_wakeupMsgIds;
    m_state.m_nameMsgIds = m_nameMsgIds;
    const pwr::CPUMetadata* cpu = sys.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG(PW_LOG_WARNING, "ERROR building CPUNode topology! CPU Metadata is not available!\n");
        return;
    }
    m_state.m_maxNonTurboFreq = cpu->baseOperatingFreqMHz;
    m_state.m_lowFreq = cpu->lfmFreqMHz;
    m_state.m_busFreq = cpu->busFreqMHz;
    // A step that was set earlier wins; the bus clock is used only while the step is still zero.
    if (m_state.m_freqStep == 0.0f) {
        m_state.m_freqStep = cpu->busFreqMHz;
    }
    m_state.m_collectionStartTsc = sys.startTsc;
    buildTopTree_i(sys);
    // Has to follow buildTopTree_i, which fills m_nodes.
    m_helper.setTopology(m_nodes);
    for (const pwr::TopologyChange& change : cpu->topologyChanges()) {
        m_topologyChanges.push_back(change);
    }
    // The online state at the start is worked out backwards from the first change of each
    // processor: if that change is ONLINE, the processor must have been offline before it. Changes
    // ONLINE, OFFLINE for CPU 3 mean offline at the start; OFFLINE, ONLINE for CPU 5 mean online.
    // This relies on topologyChanges() giving the changes of a processor in time order.
    std::set<int> seen;
    std::set<int> offlineAtStart;
    for (const pwr::TopologyChange& change : cpu->topologyChanges()) {
        // insert().second is true only for the first change seen for a processor, so later changes
        // can't alter the verdict. It must stay on the left of the && so that a first change of
        // another type is recorded too.
        if (seen.insert(change.logicalProcId).second && change.type == pwr::TopologyChange::ONLINE) {
            offlineAtStart.insert(change.logicalProcId);
        }
    }
    std::list<pwr::TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    for (const pwr::TNode* thread : threads) {
        // Processors without any recorded change count as online from the start. The node must
        // already exist, since operator[] would add a null entry for a thread that buildTopTree_i
        // didn't reach.
        if (offlineAtStart.count(thread->getID()) == 0) {
            m_nodes[thread]->setOnlineTimestamp(m_state.m_collectionStartTsc);
        }
    }
}

// Builds the CPUNode tree from the packages down, then the lookup tables by level and by processor
// number. m_ownedNodes owns the nodes; m_nodes and m_threadNodes hold plain pointers into it and
// must not outlive it. The caller has to make sure that the CPU metadata exists, as it is
// dereferenced unchecked.
int CPUCPState::buildTopTree_i(const pwr::SystemMetadata& sys) {
    const pwr::TopTree& topology = sys.getCPUMetadata()->getCPUTopology();
    // Decided once for the whole topology: with 12 threads on 8 cores each core gets an
    // HTCPUCoreNode, even one that has a single thread.
    const bool hyperThreaded = topology.getNumThreads() > topology.getNumCores();
    const CStateMap& coreMap = m_cstateMaps[pwr::TOP_CORE];
    // False only if the core map lists C0 with a negative index. A map without C0, or an empty
    // one, gives true.
    const bool useFixedCounters = std::none_of(coreMap.begin(), coreMap.end(), [](const std::pair<int, int>& entry) {
        return entry.first == 0 && entry.second < 0;
    });
    m_fixedCounterCores = hyperThreaded && useFixedCounters;
    // Parents are made before their children.
    auto create = [&](const pwr::TNode* tnode, auto& self) -> void {
        CPUNode* parent = nullptr;
        if (tnode->getParent() != nullptr) {
            const auto found = m_nodes.find(tnode->getParent());
            // The walk starts at the packages, so whatever lies above a package has no node, and
            // the package gets a null parent.
            parent = found == m_nodes.end() ? nullptr : found->second;
        }
        const CStateMap& map = m_cstateMaps[tnode->getType()];
        std::unique_ptr<CPUNode> node;
        switch (tnode->getType()) {
        case pwr::TOP_MODULE:
            node = std::make_unique<CPUModuleNode>(tnode, parent, map, m_state);
            break;
        case pwr::TOP_CORE:
            if (hyperThreaded) {
                node = std::make_unique<HTCPUCoreNode>(tnode, parent, map, m_state, useFixedCounters);
            } else {
                node = std::make_unique<CPUCoreNode>(tnode, parent, map, m_state);
            }
            break;
        case pwr::TOP_THREAD:
            node = std::make_unique<CPUThreadNode>(tnode, parent, map, m_state);
            break;
        default:
            node = std::make_unique<CPUNode>(tnode, parent, map, m_state);
            break;
        }
        // Registered before the loop over the children, because each child looks its parent up in
        // m_nodes. The pointer is taken before the move empties the unique_ptr, and it stays valid
        // when m_ownedNodes grows since the node itself doesn't move.
        m_nodes[tnode] = node.get();
        m_ownedNodes.push_back(std::move(node));
        // The lambda is handed to itself as a parameter because a lambda declared with auto can't
        // name itself inside its own body.
        for (const auto& child : *tnode) {
            self(child.get(), self);
        }
    };
    std::list<pwr::TNode*> packages;
    topology.getAllPackages(packages);
    for (const pwr::TNode* root : packages) {
        create(root, create);
    }
    // Covers the levels that have a display name. If two nodes of a level share an ID, the later
    // one replaces the earlier in m_tnodesById and the ID is listed twice in m_levelNodeIds; the
    // metrics therefore take their entities from the map by unique ID.
    for (int level = 1; level <= 6; ++level) {
        std::list<pwr::TNode*> nodes;
        topology.getAllNodesOfType(nodes, static_cast<pwr::top_node_type>(level));
        for (const pwr::TNode* node : nodes) {
            m_levelNodeIds[level].push_back(static_cast<uint32_t>(node->getID()));
            m_tnodesById[level][node->getID()] = node;
            m_tnodesByUniqueId[level][node->getUniqueID()] = node;
        }
    }
    for (int level = 1; level < c_topLevels; ++level) {
        std::sort(m_levelNodeIds[level].begin(), m_levelNodeIds[level].end());
    }
    for (const auto& [cpu, tnode] : m_tnodesById[pwr::TOP_THREAD]) {
        // The processor number becomes a vector index below, so a negative one can't be used, and
        // the upper limit holds both tables to 65536 entries whatever number the topology gives.
        if (cpu < 0 || cpu > 0xFFFF) {
            continue;
        }
        // Numbers that don't occur leave null entries: processors 0, 1 and 4 give tables of five
        // with null at 2 and 3. Users of the tables must check both the size and the pointer.
        if (static_cast<size_t>(cpu) >= m_threadNodes.size()) {
            m_threadNodes.resize(static_cast<size_t>(cpu) + 1, nullptr);
            m_threadTNodes.resize(static_cast<size_t>(cpu) + 1, nullptr);
        }
        const auto node = m_nodes.find(tnode);
        m_threadNodes[static_cast<size_t>(cpu)] = node == m_nodes.end() ? nullptr : node->second;
        m_threadTNodes[static_cast<size_t>(cpu)] = tnode;
    }
    return 0;
}

// For each level that has nodes, a C-state map and a prefix, makes one descriptor per state and
// then either a traced or a sampled metric, as m_cstateTraced says. A failure returns -1 at once,
// so deeper levels get no metric, while those already stored stay.
int CPUCPState::initCStateResidencyReport_i() {
    const pwr::SystemMetadata& sys = *m_state.m_sys;
    // For these versions the flags set earlier are overridden, and the detail setting alone
    // decides between traced and sampled.
    if (m_state.m_appVersion < 0x20301 && m_state.m_hasCStateMsg) {
        m_state.m_cstatePolled = false;
        m_state.m_cstateTraced = m_state.m_maxDetail;
    }
    const bool traced = m_state.m_cstateTraced;
    CStateMap& dies = m_cstateMaps[pwr::TOP_DIE];
    // Die states on a topology without die nodes would be skipped below, so they are reported for
    // the package instead, where state 6 is then named PC6 and not DC6. A package map that has
    // entries of its own is left alone. The copy must come before the clear, as dies refers to the
    // map itself.
    if (!dies.empty() && m_tnodesById[pwr::TOP_DIE].empty() && m_cstateMaps[pwr::TOP_PACKAGE].empty()) {
        m_cstateMaps[pwr::TOP_PACKAGE] = dies;
        dies.clear();
    }
    for (int level = 1; level <= 6; ++level) {
        const std::string prefix = s_cstate_prefix[level];
        const CStateMap& map = m_cstateMaps[level];
        if (m_tnodesById[level].empty() || map.empty() || prefix.empty()) {
            continue;
        }
        const std::string name = std::string(s_level_display_names[level]) + " C-State";
        const std::string typeName = pwr::s_top_node_types[level];
        std::string notes;
        CPUState::DescMap descs;
        std::vector<const pwr::DataDescriptor*> ordered;
        for (const auto& [cstate, index] : map) {
            if (cstate < 0) {
                break;
            }
            std::string stateName = prefix + std::to_string(cstate);
            // The combined state is named "CC0+CC1" but stays filed under number 0, so a lookup by
            // state number works the same with or without the sum.
            if (level == pwr::TOP_CORE && cstate == 0 && m_coreC0C1Summed) {
                stateName = prefix + "0+" + prefix + "1";
                notes += "Note: Core C0 and C1 residency is reported as a sum due to a hardware limitation"
                         " on this platform with Hyper Threading enabled that does not allow accurate separation"
                         " of residency in Core C0 vs. C1.\n";
            }
            const auto warnings = s_cstate_warning_messages.find(prefix);
            if (warnings != s_cstate_warning_messages.end()) {
                const auto text = warnings->second.find(cstate);
                if (text != warnings->second.end()) {
                    notes += text->second;
                }
            }
            const pwr::DataDescriptor* descriptor = makeDescriptor(stateName);
            // The same descriptors are kept twice: by state number for lookups through
            // m_levelDescMaps, and in map order for the metric.
            descs[cstate] = descriptor;
            ordered.push_back(descriptor);
        }
        m_state.m_levelDescMaps[level] = descs;
        if (traced) {
            // A metric from an earlier call is kept, though the descriptor map of the level has
            // already been replaced above.
            if (m_state.m_tracedCStateMetrics[level]) {
                continue;
            }
            auto metric = makeMetric(name, pwr::Metric::TracedValueTransition,
                                     upperCase(typeName) + "-TRACED-CPU-CSTATE-RESIDENCY", "CPU-CSTATE-TRACED", sys,
                                     nullptr);
            if (!metric) {
                return -1;
            }
            metric->setLegacyMetricType(1);
            metric->setValueGroupInfo(pwr::FieldDescription("C-State", ""));
            metric->setEntityGroupInfo(pwr::FieldDescription(typeName, ""));
            if (!notes.empty()) {
                metric->setPreMetricTextInfo(notes);
            }
            if (metric->setFiniteSetValues(ordered) != 0) {
                PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                           "WARNING: cpu c-state metric plugin couldn't populate finite set of C-state values!\n");
                return -1;
            }
            if (level == pwr::TOP_CORE) {
                // The core is active in its C0 state, whatever name the state carries.
                const auto c0 = descs.find(0);
                const std::string firstActive = c0 != descs.end() ? c0->second->getName() : prefix + "0";
                if (metric->addAccumulator(std::make_shared<CPUConcurrencyAccumulator>("", firstActive, prefix + "1")) !=
                    0) {
                    PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                               "WARNING: cpu c-state metric plugin couldn't add concurrency accumulator!\n");
                    return -1;
                }
            }
            m_state.m_tracedCStateMetrics[level] = std::move(metric);
            // The returned descriptor is dropped here and isn't part of the finite set given
            // above; the sampled metric, in contrast, pairs it with each entity.
            if (CPUState::hasRecordedReset()) {
                m_state.unknownStateDesc();
            }
            continue;
        }
        if (m_state.m_sampledCStateMetrics[level]) {
            continue;
        }
        auto metric = makeMetric(name, pwr::Metric::SampledResidency,
                                 upperCase(typeName) + "-SAMPLED-HW-CPU-CSTATE-RESIDENCY", upperCase("hw-cpu-cstate"),
                                 sys, pwr::Quantity::time());
        if (!metric) {
            return -1;
        }
        metric->setLegacyMetricType(1);
        metric->setDescriptorGroupInfo(pwr::FieldDescription("C-State", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription(typeName, ""));
        if (!notes.empty()) {
            metric->setPreMetricTextInfo(notes);
        }
        // A sampled metric needs each pair of entity and state declared up front. Four cores with
        // three states make 12 pairs, or 16 when the unknown state is added to each core.
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        const bool withUnknown = CPUState::hasRecordedReset();
        for (const auto& [uniqueId, tnode] : m_tnodesByUniqueId[level]) {
            if (tnode == nullptr) {
                break;
            }
            const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(tnode);
            for (const pwr::DataDescriptor* descriptor : ordered) {
                combinations.push_back({entity, descriptor});
            }
            if (withUnknown) {
                combinations.push_back({entity, m_state.unknownStateDesc()});
            }
        }
        if (metric->setEntityDescriptorCombinations(combinations) != 0) {
            PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                       "WARNING: couldn't set Entity-Descriptor Combinations for Snapshot C-State Metric level %d!\n",
                       level);
            return -1;
        }
        // Stored only once the pairs are accepted, so after a failure the slot is still empty and
        // a later call can try again.
        m_state.m_sampledCStateMetrics[level] = std::move(metric);
    }
    return 0;
}

// Turns the available frequencies into named bins, from the highest down, adds an idle state and
// pairs them all with each logical processor. A second call keeps the first metric and its
// descriptors.
int CPUCPState::initPStateResidencyReport_i() {
    if (m_state.m_pstateMetric) {
        return 0;
    }
    const pwr::SystemMetadata& sys = *m_state.m_sys;
    auto metric = makeMetric("CPU P-State/Frequency", pwr::Metric::SampledResidency, "SAMPLED-HW-CPU-PSTATE-RESIDENCY",
                             upperCase("hw-cpu-pstate"), sys, pwr::Quantity::time());
    if (!metric) {
        return -1;
    }
    metric->setLegacyMetricType(2);
    metric->setEntityGroupInfo(pwr::FieldDescription("CPU ID", ""));
    pwr::FieldDescription group("P-State", "");
    // Without a frequency attribute the descriptors are still made, but carry a name and no range.
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::ATTRIBUTE_FREQUENCY);
    if (frequency != nullptr) {
        group.addAttribute(frequency);
    }
    const std::vector<int>& frequencies = m_state.m_availFreqs;
    const int maxNonTurbo = static_cast<int>(m_state.m_maxNonTurboFreq);
    const int low = static_cast<int>(m_state.m_lowFreq);
    CPUState::DescMap byIndex;
    std::vector<const pwr::DataDescriptor*> ordered;
    int counter = 0;
    auto describe = [&](const std::string& name, const pwr::Data& value) {
        pwr::DataDescriptorBuilder builder(name, "");
        if (frequency != nullptr) {
            builder.addAttributeValue(frequency, value);
        }
        return pwr::DataDescriptor::create(builder);
    };
    // Stops at index 1 because entry 0 serves only as a lower neighbour. A list with fewer than
    // two entries yields no bins, and the size test in the start value keeps size() - 1 from
    // wrapping round on an empty list.
    for (size_t i = frequencies.size() >= 2 ? frequencies.size() - 1 : 0; i >= 1 && frequencies.size() >= 2; --i) {
        const int f = frequencies[i];
        // The range of a bin reaches down to the next lower available frequency.
        const unsigned long lowBound = static_cast<unsigned long>(std::max(frequencies[i - 1], 0)) + 1;
        // Both bounds are clamped at 0, since a negative int would become a huge unsigned long.
        const pwr::Data range(lowBound, static_cast<unsigned long>(std::max(f, 0)));
        const pwr::DataDescriptor* descriptor = nullptr;
        // Take the list 0, 800, 900, 1000, 1100 with maxNonTurbo 1000 and low 900. 1100 becomes P0
        // with range 1001 to 1100, 1000 becomes P1 with 901 to 1000, 900 becomes P2 with the text
        // "<= 900", and 800 becomes T3 with 1 to 800. Several frequencies above maxNonTurbo all
        // get the name P0 and differ in their range.
        if (f > maxNonTurbo) {
            descriptor = describe("P0", range);
            // Set to 1 because P0 is taken by the turbo range. With no frequency above maxNonTurbo
            // the counter is still 0, and the highest listed one becomes P0.
            counter = 1;
        } else {
            const std::string name = (f < low ? "T" : "P") + std::to_string(counter++);
            descriptor = f == low ? describe(name, pwr::Data("<= " + std::to_string(f))) : describe(name, range);
        }
        // The key is the position in m_availFreqs, not the number in the name: names count down
        // from the top, positions up from the bottom.
        byIndex[static_cast<int>(i)] = descriptor;
        ordered.push_back(descriptor);
    }
    const pwr::DataDescriptor* idle = describe("CPU Idle", pwr::Data(0UL));
    // Idle takes the first index past the list, so it can't collide with a bin: five entries give
    // bins 1 to 4 and idle 5.
    byIndex[static_cast<int>(frequencies.size())] = idle;
    ordered.push_back(idle);
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    const bool withUnknown = CPUState::hasRecordedReset();
    for (const auto& [uniqueId, tnode] : m_tnodesByUniqueId[pwr::TOP_THREAD]) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(tnode);
        for (const pwr::DataDescriptor* descriptor : ordered) {
            combinations.push_back({entity, descriptor});
        }
        if (withUnknown) {
            combinations.push_back({entity, m_state.unknownStateDesc()});
        }
    }
    if (metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu p-state metric plugin couldn't set Entity<->Descriptor combinations!\n");
        return -1;
    }
    if (metric->setDescriptorGroupInfo(group) != 0) {
        PW_LOG_TAG(c_CPStatesString, PW_LOG_WARNING,
                   "WARNING: cpu p-state metric plugin couldn't set descriptor group info!\n");
        return -1;
    }
    // Metric and descriptors are stored together after the last step that can fail, so
    // m_pstateDescs isn't replaced without a metric to match.
    m_state.m_pstateMetric = std::move(metric);
    m_state.m_pstateDescs = byIndex;
    return 0;
}

// Makes the wakeup and abort metrics as a pair; if either is there already, both are left as they
// are.
int CPUCPState::initWakeupsReport_i() {
    if (m_state.m_wakeupsMetric || m_state.m_abortsMetric) {
        return 0;
    }
    const pwr::SystemMetadata& sys = *m_state.m_sys;
    // These two are created here and kept in m_state. They share one attribute type, so the type
    // alone can't tell them apart.
    m_state.m_irqAttribute = pwr::Attribute::create("IRQ", nullptr, pwr::ATTRIBUTE_IRQ);
    m_state.m_timerIRQNameAttribute = pwr::Attribute::create("Name", nullptr, pwr::ATTRIBUTE_IRQ);
    pwr::FieldDescription category("Wakeup Category", "");
    category.addAttribute(m_state.m_irqAttribute);
    // The order of the calls sets the order in which the attributes join the category: IRQ first,
    // then process, thread and source, and Name last. An attribute that isn't registered is left
    // out, so the position of those after it shifts.
    for (pwr::AttributeType type : {pwr::ATTRIBUTE_PROCESS, pwr::ATTRIBUTE_THREAD, pwr::ATTRIBUTE_SOURCE}) {
        if (const pwr::Attribute* attribute = pwr::Attribute::get(type)) {
            category.addAttribute(attribute);
        }
    }
    category.addAttribute(m_state.m_timerIRQNameAttribute);
    // Gives the same feature names as the C-state residency metrics, so wakeups and aborts go with
    // whichever kind of C-state report is in use.
    const std::string tag = upperCase(m_state.m_cstateTraced ? "CPU-CSTATE-TRACED" : "hw-cpu-cstate");
    auto wakeups = makeMetric("Wakeups", pwr::Metric::TracedEvent, "WAKEUP-COUNT", tag, sys, nullptr);
    auto aborts = makeMetric("Aborts", pwr::Metric::TracedEvent, "ABORT-COUNT", tag, sys, nullptr);
    // Both or neither: if one couldn't be made, the other is freed on return. makeMetric is given
    // a handler that logs the reason, and 0 is returned because the residency reports can do
    // without these two.
    if (!wakeups || !aborts) {
        return 0;
    }
    wakeups->setLegacyMetricType(9);
    wakeups->setValueGroupInfo(category);
    wakeups->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
    aborts->setLegacyMetricType(10);
    aborts->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
    m_state.m_wakeupsMetric = std::move(wakeups);
    m_state.m_abortsMetric = std::move(aborts);
    return 0;
}
