/*
 * Keeps the set of known wakelocks and turns update requests into samples of the kernel and the
 * user trace table. initReports() has to come first, as it makes the tables, the shared data
 * element and the attributes that later steps use. handleWakelockUpdate_i() then looks a request
 * up among the acquired or the released wakelocks, books the time held, moves the wakelock between
 * the two lists and posts a sample; a request that matches nothing creates a wakelock. m_wakelocks
 * owns the elements while m_acquired and m_released only point into it, so an element must leave
 * both lists before it is destroyed. finalizeResidency_i() posts the closing samples, and
 * finalizeReports() completes the tables.
 */
#include "wakelock/wakelock.h"

#include <algorithm>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/process.h"
#include "entity/entity_handle.h"
#include "kit/conversions.h"
#include "kit/metric_factory.h"
#include "plugins/metric_plugin_capability.h"
#include "system/system_metadata.h"
#include "wakelock/wakelock_text.h"

namespace {

// These two values are the keys of m_states, under which createWakelockTraceTable() files the
// descriptors that setDataForContainer_i() looks up.
constexpr int c_acquired = 0;
constexpr int c_released = 1;
// Lies just past the user lock levels 0 to 4, so a user request, which compares levels, does not
// match a kernel wakelock of the same name.
constexpr uint32_t c_kernelLevel = 5;
constexpr uint32_t c_maskTimeout = 2;
constexpr uint32_t c_maskUnlockAll = 4;

// The bound must follow the length of the name table; a mask of 5 or more gives "Unknown" instead
// of reading past its end.
const char* maskName(uint32_t mask) { return mask < 5 ? pwr::g_wakelockMaskNames[mask] : "Unknown"; }
const char* levelName(uint32_t flag) { return flag < 6 ? pwr::g_wakelockLevelNames[flag] : "Unknown"; }

bool matches(const Wakelock::Elem& elem, const WakelockRequest& request) {
    // A user wakelock is identified by name and lock level together, so one name held at two
    // levels makes two wakelocks. For a kernel request the name alone decides.
    return elem.name == request.name && (request.type == 0 || elem.flag == request.flag);
}

// Only looks the element up and leaves it in the list; callers that want it moved call
// removeFrom() themselves. The lists grow at the back, so of several matches the one filed
// earliest wins.
Wakelock::Elem* takeFirstMatch(std::list<Wakelock::Elem*>& list, const WakelockRequest& request) {
    const auto found =
        std::find_if(list.begin(), list.end(), [&request](const Wakelock::Elem* e) { return matches(*e, request); });
    return found == list.end() ? nullptr : *found;
}

// Drops the pointer but not the element, which m_wakelocks owns. An element that is not in the
// list is no error, and the zero-length release relies on that.
void removeFrom(std::list<Wakelock::Elem*>& list, const Wakelock::Elem* elem) {
    const auto found = std::find(list.begin(), list.end(), elem);
    if (found != list.end()) list.erase(found);
}

}  // namespace

Wakelock::Wakelock() : MetricPlugin(c_uuid) {
    // The array has no initializer of its own, so without this the ids would start with
    // indeterminate values.
    m_msgIds.fill(-1);
    auto capability =
        std::make_unique<pwr::MetricPluginCapability>("wakelock", "Measure wakelock residency", "WAKELOCK", 1);
    capability->addRequirement(std::make_shared<WakelockPluginRequirement>());
    addCapability(capability.release());
}

Wakelock::~Wakelock() = default;

int Wakelock::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const KeyValues&,
                                   const pwr::SystemMetadata&, const FeatureMetadata&) {
    return 0;
}

uint64_t Wakelock::timeoutTicks_i(uint64_t timeoutMs) const {
    // One millisecond at 1 MHz is 1000 ticks, so 500 ms at 2000 MHz gives 1,000,000,000. The
    // product is formed in double, where a huge timeout cannot wrap round as it would in 64-bit
    // integers. The frequency is 0 until initReports() has set it.
    return kit::saturatingU64(static_cast<double>(timeoutMs) * static_cast<double>(m_clockFreqMHz) * 1000.0);
}

void Wakelock::addMaskValue_i(Elem& elem, uint32_t mask, const char* text) {
    // Both pointers may be null when their creation failed; the wakelock is then followed without
    // this annotation.
    if (elem.entity == nullptr || m_maskAttribute == nullptr) return;
    elem.entity->addAttributeValue(m_maskAttribute, pwr::Data(*pwr::NameValuePair::create(mask, "", text)));
}

void Wakelock::addTimeoutValues_i(Elem& elem, uint64_t timeoutMs) {
    addMaskValue_i(elem, c_maskTimeout, "WAKELOCK_TIMEOUT");
    if (elem.entity == nullptr || m_timeoutAttribute == nullptr) return;
    // Limits what is shown, not what is counted: a timeout beyond 32 bits appears as 4294967295,
    // while the residency is computed from the full value.
    const auto value = static_cast<uint32_t>(std::min<uint64_t>(timeoutMs, UINT32_MAX));
    elem.entity->addAttributeValue(m_timeoutAttribute,
                                   pwr::Data(*pwr::NameValuePair::create(value, "", "WAKELOCK_TIMEOUT")));
}

int Wakelock::setDataForContainer_i(uint32_t type, const pwr::EntityHandle* entity, int state, uint64_t tsc) {
    // Type 0 selects the kernel table and any other value the user table.
    pwr::Metric* metric = type == 0 ? m_kernelMetric.get() : m_userMetric.get();
    const auto descriptor = m_states.find(state);
    if (!m_element || metric == nullptr || descriptor == m_states.end()) return 1;
    // One element serves all samples of both tables, so entity and value must both be set again
    // before each setData().
    m_element->setEntity(entity);
    if (m_element->setValue(*descriptor->second) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: wakelock metric plugin couldn't set value for Data Element at TSC %llu!\n",
               static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (metric->setData(tsc, *m_element, 0) != 0) {
        if (type == 0) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: wakelock metric plugin couldn't set data for kernel container at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        } else {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: wakelock metric plugin couldn't set data for user container at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        }
        return 1;
    }
    return 0;
}

int Wakelock::createWakelockElem_i(const WakelockRequest& request) {
    Elem elem;
    elem.name = request.name;
    elem.acquireTime = request.tsc;
    elem.type = request.type;
    elem.mask = request.mask;
    if (request.type == 1) {
        elem.flag = request.flag;
        elem.entity = pwr::EntityHandle::create(request.name, m_userEntity);
        const pwr::Process* process = pwr::Process::get(static_cast<int>(request.pid));
        // An unknown path is only worth a warning; the wakelock is still recorded.
        if (process != nullptr && process->getPath() == "Unknown") {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: WARNING : The Wakelock %s with Pid %d has an unknown process name\n",
                   request.name.c_str(), static_cast<int>(request.pid));
        }
        // A wakelock cannot be older than its process. The request is refused before anything is
        // added to the lists, so a failure here leaves them unchanged.
        if (process != nullptr && request.tsc < process->getStartTime()) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ERROR : The Wakelock %s with Pid %d has an invalid process start time\n",
                   request.name.c_str(), static_cast<int>(request.pid));
            return 1;
        }
        const auto packages = m_uidMap.find(request.uid);
        // Several packages may share a UID; the first one listed stands for all of them. Without
        // any, the wakelock is still created under "Unknown".
        std::string package = "Unknown";
        if (packages != m_uidMap.end() && !packages->second.empty()) {
            package = packages->second.front();
        } else {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Uid %d does not exist in the list !\n", static_cast<int>(request.uid));
        }
        if (elem.entity != nullptr) {
            if (m_apkAttribute != nullptr) {
                elem.entity->addAttributeValue(m_apkAttribute,
                                               pwr::Data(*pwr::NameValuePair::create(request.uid, "UID", package)));
            }
            if (m_flagAttribute != nullptr) {
                elem.entity->addAttributeValue(
                    m_flagAttribute, pwr::Data(*pwr::NameValuePair::create(request.flag, "", levelName(request.flag))));
            }
            if (process != nullptr && pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS) != nullptr) {
                elem.entity->addAttributeValue(pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS), pwr::Data(*process));
            }
        }
        m_wakelocks.push_back(elem);
        // The pointer is taken from the stored copy, not from the local elem. It stays valid
        // because std::list does not move its nodes when others are added or removed; a vector
        // would break both pointer lists.
        m_acquired.push_back(&m_wakelocks.back());
        return setDataForContainer_i(1, elem.entity, c_released, request.tsc);
    }

    elem.flag = c_kernelLevel;
    elem.entity = pwr::EntityHandle::create(request.name, m_kernelEntity);
    // The process is registered under the request's tag before the lookup below, so that
    // Process::get() can find it. A failure returns before the wakelock is stored.
    if (pwr::ProcessManager::instance().create(
            pwr::ProcessDescription(static_cast<int>(request.pid), request.tsc, -1, request.tag)) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ERROR: Could not create Kernel Wakelock ProcessDescription \n");
        return 1;
    }
    const pwr::Process* process = pwr::Process::get(static_cast<int>(request.pid));
    if (elem.entity != nullptr && process != nullptr && pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS) != nullptr) {
        elem.entity->addAttributeValue(pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS), pwr::Data(*process));
    }
    m_wakelocks.push_back(elem);
    Elem& created = m_wakelocks.back();
    if (request.timeoutMs == 0) {
        m_acquired.push_back(&created);
        return setDataForContainer_i(created.type, created.entity, c_released, request.tsc);
    }
    // With a timeout the end is known in advance, so the whole period is credited now and the
    // wakelock is filed as released without waiting for a release request.
    created.residency += timeoutTicks_i(request.timeoutMs);
    created.released = 1;
    m_released.push_back(&created);
    addTimeoutValues_i(created, request.timeoutMs);
    return setDataForContainer_i(created.type, created.entity, c_acquired, request.tsc);
}

int Wakelock::handleWakelockUpdate_i(const WakelockRequest& request) {
    if (request.operation == 1) {
        Elem* elem = takeFirstMatch(m_acquired, request);
        if (elem == nullptr) return createWakelockElem_i(request);
        // Adds this holding period to earlier ones: acquired at 1000 and released at 1600 adds
        // 600. The difference is unsigned, so request.tsc must not lie before acquireTime.
        elem->residency += request.tsc - elem->acquireTime;
        elem->released = 1;
        if (request.type == 0) {
            addMaskValue_i(*elem, elem->mask, maskName(elem->mask));
            // The wakelock changes lists only after its sample has been accepted.
            if (setDataForContainer_i(0, elem->entity, c_acquired, request.tsc) != 0) return 1;
            removeFrom(m_acquired, elem);
            m_released.push_back(elem);
            return 0;
        }
        removeFrom(m_acquired, elem);
        // Acquire and release at the same tick give no interval to show, so only a wakelock held
        // for some time gets a sample and a place in m_released.
        if (request.tsc != elem->acquireTime) {
            addMaskValue_i(*elem, elem->mask, maskName(elem->mask));
            if (setDataForContainer_i(elem->type, elem->entity, c_acquired, request.tsc) != 0) return 1;
            m_released.push_back(elem);
            return 0;
        }
        // Held for no time at all: the wakelock is forgotten.
        removeFrom(m_released, elem);
        // Compared by address, since other elements may carry the same name. Both pointer lists
        // have let go of the element by now; otherwise they would keep a dangling pointer. After
        // this line elem must not be used.
        m_wakelocks.remove_if([elem](const Elem& e) { return &e == elem; });
        return 0;
    }

    Elem* elem = takeFirstMatch(m_released, request);
    if (elem == nullptr) return createWakelockElem_i(request);
    if (request.operation == 0) {
        // Elem starts with a count of 1 for the acquisition that created it, so the first repeat
        // makes it 2. The residency is left alone and goes on accumulating.
        ++elem->count;
        elem->acquireTime = request.tsc;
    } else {
        elem->residency += request.tsc - elem->acquireTime;
    }
    elem->released = request.operation != 0 ? 1 : 0;
    elem->mask = request.mask;
    // As on creation, a kernel timeout is credited in full at once. The wakelock therefore stays
    // in m_released, and this path ends without posting a sample.
    if (request.type == 0 && request.timeoutMs != 0) {
        elem->residency += timeoutTicks_i(request.timeoutMs);
        elem->released = 1;
        addTimeoutValues_i(*elem, request.timeoutMs);
        return 0;
    }
    removeFrom(m_released, elem);
    m_acquired.push_back(elem);
    // The sample closes the interval before this request, which is why it says "Released" although
    // the wakelock has just moved to m_acquired.
    return setDataForContainer_i(elem->type, elem->entity, c_released, request.tsc);
}

int Wakelock::finalizeResidency_i(uint64_t tsc) {
    for (Elem* elem : m_acquired) {
        // The wakelock's own mask is kept and the unlock-all bit added: a mask of 1 is recorded as
        // 5.
        addMaskValue_i(*elem, elem->mask | c_maskUnlockAll, "WAKE_UNLOCK_ALL");
        if (setDataForContainer_i(elem->type, elem->entity, c_acquired, tsc) != 0) return 1;
    }
    // Released wakelocks need a closing sample too, or the time since their last release would be
    // missing from the table. Only samples are written here; lists and residencies stay as they
    // are.
    for (Elem* elem : m_released) {
        if (setDataForContainer_i(elem->type, elem->entity, c_released, tsc) != 0) return 1;
    }
    return 0;
}

int Wakelock::createWakelockTraceTable(std::unique_ptr<pwr::Metric>& metric, const std::string& name, int tableClass,
                                       const pwr::SystemMetadata& system) {
    // A table that already exists is kept, so only beginResultRead(), which resets the pointers,
    // leads to a new one.
    if (metric) return 0;
    metric = kit::makeMetric(name, pwr::Metric::TracedValueTransition, "WAKELOCK-COUNT", "wakelock", system, nullptr,
                             [&name](const char* reason) {
                                 PW_LOG(pwr::PW_LOG_WARNING,
                                        "WARNING: wakelock metric plugin couldn't create metric %s: %s\n", name.c_str(),
                                        reason);
                             });
    if (!metric) return 1;
    metric->setLegacyMetricType(static_cast<pwr::RealTableClass>(tableClass));
    // The descriptors are made once and shared by both tables. beginResultRead() does not clear
    // them, so a later read uses them again.
    if (m_states.find(c_acquired) == m_states.end()) {
        m_states[c_acquired] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Acquired", ""));
    }
    if (m_states.find(c_released) == m_states.end()) {
        m_states[c_released] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Released", ""));
    }
    // The table accepts a finite set of values, so both states are declared before any sample is
    // posted.
    if (metric->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{m_states[c_acquired], m_states[c_released]}) !=
            0 ||
        metric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't set value group info for wakelock metric!\n");
        return 1;
    }
    return metric->setEntityGroupInfo(pwr::FieldDescription("Wakelock Name", "")) != 0 ? 1 : 0;
}

void Wakelock::beginResultRead() {
    // Resetting the metrics is what makes the next initReports() build new tables.
    m_kernelMetric.reset();
    m_userMetric.reset();
    m_element.reset();
    m_aplogInitialTime = 0;
    m_sysReadColumn = 0;
    m_uidMap.clear();
    m_processNamesDecoded = false;
    m_uidListDecoded = false;
    m_heldDumpsys.clear();
    m_dumpsysDecoded = false;
    m_msgIds.fill(-1);
    m_warned.clear();
    // The pointer lists are emptied before the elements they point to are destroyed.
    m_acquired.clear();
    m_released.clear();
    m_wakelocks.clear();
}

int Wakelock::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Needed before any request with a timeout arrives, because timeoutTicks_i() multiplies by it.
    m_clockFreqMHz = system.clockFreqMHz;
    // Exit records are left to the C-state feature of a maximum-detail collection.
    m_processExitSwitch =
        std::find(system.commandLine.begin(), system.commandLine.end(), "cpu-cstate") != system.commandLine.end() &&
        system.maxDetail != 0;
    // The root comes first because both group entities take it as their parent. A missing entity
    // is only warned about, whereas a missing table below ends the setup with 1.
    m_root = pwr::EntityHandle::create("wakelock", nullptr);
    if (m_root == nullptr) PW_LOG(pwr::PW_LOG_WARNING, "WARNING: WARNING: Entity Wakelock cannot be created !\n");
    m_kernelEntity = pwr::EntityHandle::create("Kernel Wakelock", m_root);
    if (m_kernelEntity == nullptr) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: WARNING: Entity Kernel Wakelock cannot be created !\n");
    }
    m_userEntity = pwr::EntityHandle::create("User Wakelock", m_root);
    if (m_userEntity == nullptr) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: WARNING: Entity User Wakelock cannot be created !\n");
    }
    if (createWakelockTraceTable(m_kernelMetric, "Kernel Wakelock Trace Table", 14, system) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ERROR: Could not create kernelWakelockTraceMsgTable\n");
        return 1;
    }
    // The system handle is just a starting value; setDataForContainer_i() puts in the wakelock's
    // entity for each sample.
    m_element = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    if (createWakelockTraceTable(m_userMetric, "User Wakelock Trace Table", 15, system) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ERROR: Could not create userWakelockTraceMsgTable\n");
        return 1;
    }
    // The results are not checked here, because each use of these four attributes tests its
    // pointer first.
    m_apkAttribute = pwr::Attribute::create("APK", nullptr, static_cast<pwr::AttributeType>(5));
    m_flagAttribute = pwr::Attribute::create("User Wakelock Flag", nullptr, static_cast<pwr::AttributeType>(5));
    m_maskAttribute = pwr::Attribute::create("Wakelock Mask", nullptr, static_cast<pwr::AttributeType>(5));
    m_timeoutAttribute = pwr::Attribute::create("Wakelock Timeout", nullptr, static_cast<pwr::AttributeType>(5));
    return 0;
}

int Wakelock::finalizeReports() {
    // A table without samples is passed over and does not count as a failure. If the kernel table
    // fails, the user table is not finalized.
    if (m_kernelMetric && !m_kernelMetric->isEmpty() && m_kernelMetric->finalize() != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Wakelock metric plugin could not finalize Kernel Wakelock Container\n");
        return 1;
    }
    if (m_userMetric && !m_userMetric->isEmpty() && m_userMetric->finalize() != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Wakelock metric plugin could not finalize User Wakelock Container\n");
        return 1;
    }
    return 0;
}
