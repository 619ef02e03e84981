/*
 * Offers register access from user space as a collector plug-in, for machines where the kernel
 * driver gives no version. The constructor registers a capability and an operation prototype per
 * register kind, each guarded by a requirement that probes the driver and, for some kinds, the
 * device. Collection itself is delegated to an Impl object: configure() replaces it, start, poll
 * and stop run the messages of their trigger, and finalizeCollection() delivers the result.
 * One-shot reads and writes use the same object, which is created on demand. A process-wide flag
 * limits endpoint discovery to once per collector lifetime.
 */
#include "userhw/hx_user_hardware_collector.h"

#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "plugins/driver_interface.h"
#include "plugins/plugin_capability.h"
#include "pmt/aggr_telem_operation.h"
#include "userhw/hw_resources.h"
#include "userhw/user_hw_impl.h"
#include "utils/pmt_helpers.h"

namespace {

constexpr const char* c_tag = "hxusercollector";

struct CapabilityRow {
    const char* name;
    const char* description;
};

// The names are also passed to the requirements as the guarded kind. "MSR" and "AGGR-TELEM" must
// match the texts compared there, or their device probe would silently be skipped.
constexpr CapabilityRow c_capabilities[] = {
    {"MSR", "Allow plugins to perform MSR reads"},
    {"AGGR-TELEM", "Allow plugins to perform PMT reads"},
    {"PCI", "Allow plugins to perform PCI reads"},
    {"MMIO", "Allow plugins to perform MMIO reads"},
    {"CONFIGDB", "Allow plugins to perform CONFIGDB reads"},
};

// Endpoints are discovered into the session's plug-in environment at the first
// satisfied telemetry check of the session (of this collector's lifetime).
std::atomic<bool> s_endpointsDiscovered{false};

// Takes over the descriptor and closes it again: only the fact that the device opens matters, and
// keeping it would leak one descriptor per check.
bool canOpen(int descriptor) {
    if (descriptor < 0) {
        return false;
    }
    close(descriptor);
    return true;
}

}  // namespace

// Keeps a reference to the driver, which therefore has to outlive the requirement.
HXUserHardwareCollectorRequirement::HXUserHardwareCollectorRequirement(std::string guarded, DriverInterface& driver)
    : pwr::PluginRequirement("HXUserHardwareRequirement", false), m_guarded(std::move(guarded)), m_driver(driver) {}

bool HXUserHardwareCollectorRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata&,
                                                                        const pwr::RequirementSettings&) const {
    // Any version other than 0 means that the kernel driver is there, so user-space access steps
    // back for every kind, whether or not its device could be opened.
    if (m_driver.getDriverVersion() != 0) {
        return false;
    }
    if (m_guarded == "MSR") {
        return canOpen(hxuser::MSRResource::openConnection(0));
    }
    if (m_guarded == "AGGR-TELEM") {
        // Endpoint 1 is tried only when endpoint 0 does not open, so numbering may start at
        // either.
        if (!canOpen(hxuser::PMTResource::openConnection(0)) && !canOpen(hxuser::PMTResource::openConnection(1))) {
            return false;
        }
        // The exchange sets the flag and returns its old value in one step. Of several checks,
        // even concurrent ones or those of the capability and the operation, just one sees false
        // and runs the discovery.
        if (!s_endpointsDiscovered.exchange(true)) {
            hxuser::PMTResource::discoverPMTEndpoints();
        }
    }
    return true;
}

HXUserHardwareCollector::HXUserHardwareCollector(DriverInterface& driver) : CollectorPlugin(c_uuid) {
    for (const CapabilityRow& row : c_capabilities) {
        auto capability = std::make_unique<pwr::PluginCapability>(row.name, row.description, false);
        capability->addRequirement(std::make_shared<HXUserHardwareCollectorRequirement>(row.name, driver));
        // The base class is handed the raw pointer, so the local owner has to let go of it first.
        addCapability(capability.release());
    }
    std::unique_ptr<pwr::Operation> prototypes[] = {
        std::make_unique<MSROperation>(), std::make_unique<AggrTelemOperation>(), std::make_unique<PCIOperation>(),
        std::make_unique<MMIOOperation>(), std::make_unique<CONFIGDBOperation>(),
    };
    for (std::unique_ptr<pwr::Operation>& operation : prototypes) {
        // The guarded kind comes from the prototype's own type name, so the operation is held to
        // the same conditions as the capability of that name.
        operation->addRequirement(std::make_shared<HXUserHardwareCollectorRequirement>(operation->getType(), driver));
        addOperation(operation.release());
    }
}

// The environment the endpoints went into ends with the session: a later session discovers them again.
HXUserHardwareCollector::~HXUserHardwareCollector() { s_endpointsDiscovered = false; }

// Creates the state on first use, so that immediate operations and even a finalization work on a
// collector that was never configured.
HXUserHardwareCollector::Impl& HXUserHardwareCollector::impl() {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    return *m_impl;
}

int HXUserHardwareCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                                       std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&,
                                       bool, const std::vector<pwr::HXClockSource*>&,
                                       const std::map<int, std::string>& dryRunNames, unsigned) {
    // Each collection starts from a clean state.
    m_impl = std::make_unique<Impl>();
    // Any entry in the dry-run names turns this into a dry run, whatever the entry says.
    return m_impl->configure(messages, system, tempPrefix, !dryRunNames.empty());
}

int HXUserHardwareCollector::startCollection() {
    // The start is stamped before the first reads and the stop after the last ones, so that the
    // records' times fall between the two.
    impl().stampStart();
    impl().execute_i(hxuser::READ_BEGIN);
    return 0;
}

int HXUserHardwareCollector::pollCollection() {
    impl().execute_i(hxuser::READ_POLL);
    return 0;
}

int HXUserHardwareCollector::stopCollection() {
    impl().execute_i(hxuser::READ_END);
    impl().stampStop();
    // Comes after the END reads, so that the suspend delay is restored only once telemetry is no
    // longer being collected.
    pwr::pmtRestoreAutoSuspendDelay();
    return 0;
}

int HXUserHardwareCollector::finalizeCollection(CollectionData& data) { return impl().finalizeCollection(data); }

bool HXUserHardwareCollector::canCollectMessage(const pwr::InputMsg* message) {
    if (message == nullptr) {
        return false;
    }
    const std::string feature = Impl::featureOf(*message);
    for (const pwr::Operation* operation : message->getOperations()) {
        // A trial resource for CPU 0, whatever CPU the message selects. It is dropped at the end
        // of each round. A message without operations passes, as nothing in it can fail.
        std::unique_ptr<hxuser::HWResource> resource = hxuser::HWResource::getSourceForOp(operation, 0, feature);
        if (!resource || !resource->canCollect()) {
            return false;
        }
    }
    return true;
}

int HXUserHardwareCollector::doImmediateRead(pwr::Operation* operation, const std::string& cpu) {
    // The cast gives null both for a null operation and for one of a foreign type, so this one
    // test covers both; the warning then prints an empty type for the former.
    auto* hardware = dynamic_cast<HWOperation*>(operation);
    if (hardware == nullptr) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: user hardware collector asked to perform unsupported operation %s!\n",
                   operation == nullptr ? "" : operation->getType().c_str());
        return 1;
    }
    return impl().doImmediateRead_i(cpu, hardware);
}

int HXUserHardwareCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    return impl().doImmediateRead(message, results);
}

int HXUserHardwareCollector::doImmediateWrite(pwr::Operation* operation, const std::string& cpu) {
    return impl().doImmediateWrite(operation, cpu);
}

int HXUserHardwareCollector::doImmediateWrite(const pwr::InputMsg* message) { return impl().doImmediateWrite(message); }
