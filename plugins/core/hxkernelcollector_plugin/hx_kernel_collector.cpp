/*
 * Registers what the collector offers and connects its calls to the two objects that do the work:
 * the process-wide driver connection for version, ids and ioctls, and m_run for the collection
 * itself. Construction adds capabilities and operation prototypes with their requirements and does
 * not contact the driver. A collection is started, polled or ticked, stopped and finalized; the
 * temp file's stream passes to the run at the start, and its path is given up after a successful
 * finalize. Destruction deletes a file that is left over and closes the shared connection. The
 * text output of a dry run is also here.
 */
#include "hxkernelcollector_plugin/hx_kernel_collector.h"

#include <unistd.h>

#include <memory>

#include "base/clock_source.h"
#include "base/log.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "plugins/collection_data.h"
#include "plugins/plugin_capability.h"
#include "pmt/aggr_telem_operation.h"
#include "requirements/core_requirements.h"
#include "resultfile/temp_section.h"
#include "utils/pmt_helpers.h"

namespace {

constexpr const char* c_tag = "kernel-collector";

struct CapabilityRow {
    const char* name;
    const char* description;
};

// The order here is the order in which the plug-in lists its capabilities. AGGR-TELEM is added
// separately after these because it carries a different requirement.
constexpr CapabilityRow c_capabilities[] = {
    {"MSR", "Allow plugins to perform MSR reads"},
    {"PCI", "Allow plugins to perform PCI reads"},
    {"IPC", "Allow plugins to perform IPC reads"},
    {"MMIO", "Allow plugins to perform MMIO reads"},
    {"CONFIGDB", "Allow plugins to perform CONFIGDB reads"},
    {"TRACE-ARGS", "Allow plugins to retrieve tracepoint arguments"},
    {"TELEM", "Allow plugins to retrieve telemetry-provided information"},
    {"IOCTL", "Allow IOCTL calls"},
    {"TRACE-OPS", "Allow plugins to request the HXA driver to perform operations during tracepoints"},
    {"PCH-MAILBOX", "Allow plugins to perform PCH MailBox reads"},
    {"MAILBOX", "Allow plugins to perform MailBox reads"},
};

// Returns the base type so that operations of different classes fit in one array.
template <typename Op>
std::unique_ptr<pwr::Operation> prototype() {
    return std::make_unique<Op>();
}

// Both callers reset the data first, so fields without a counterpart in the figures keep their
// reset values.
void copyFigures(const KernelCollectionFigures& figures, CollectionData& data) {
    data.startTimestamp = figures.startTimestamp;
    data.stopTimestamp = figures.stopTimestamp;
    data.startTimeval = figures.startTimeval;
    data.stopTimeval = figures.stopTimeval;
    data.producedSamples = figures.producedSamples;
    data.droppedSamples = figures.droppedSamples;
    data.clockUUID = figures.clockUUID;
    data.filePath = figures.tempPath;
}

}  // namespace

HXKernelCollector::HXKernelCollector() : CollectorPlugin(c_uuid) {
    for (const CapabilityRow& row : c_capabilities) {
        auto capability = std::make_unique<pwr::PluginCapability>(row.name, row.description, true);
        capability->addRequirement(std::make_shared<HXKernelCollectorRequirement>(""));
        addCapability(capability.release());
    }
    auto aggregated = std::make_unique<pwr::PluginCapability>(
        "AGGR-TELEM", "Allow plugins to perform Aggregator Telemetry reads from PMT and TA driver", true);
    aggregated->addRequirement(std::make_shared<AggrTelemRequirement>(false));
    addCapability(aggregated.release());

    std::unique_ptr<pwr::Operation> prototypes[] = {
        prototype<MSROperation>(),        prototype<PCIOperation>(),      prototype<MMIOOperation>(),
        prototype<IPCOperation>(),        prototype<CONFIGDBOperation>(), prototype<TelemOperation>(),
        prototype<IOCTLOperation>(),      prototype<PCHMailboxOperation>(), prototype<MailboxOperation>(),
    };
    for (std::unique_ptr<pwr::Operation>& operation : prototypes) {
        // The requirement is made for the operation's own kind. It has to be added before
        // release(), after which the pointer held here is null.
        operation->addRequirement(std::make_shared<HXKernelCollectorRequirement>(operation->getType()));
        addOperation(operation.release());
    }
    auto telemetry = std::make_unique<AggrTelemOperation>();
    telemetry->addRequirement(std::make_shared<AggrTelemRequirement>(true));
    addOperation(telemetry.release());
}

// The driver is closed with the session's collector: its library may stay
// loaded for the next session, which then opens the driver anew and learns
// what the driver allows it now.
HXKernelCollector::~HXKernelCollector() {
    dropTempFile_i();
    driverConnection().releaseAggrTelemInfo();
    // The connection is shared by the process, so this closes it for its other users too; the next
    // getDriverVersion() opens it again.
    driverConnection().finalize();
}

// Closes and deletes whatever is left of the temp file. Each step checks its own member, so a
// second call does nothing, and a file whose stream already went to the run is still unlinked by
// its path.
void HXKernelCollector::dropTempFile_i() {
    if (m_tempFile != nullptr) {
        std::fclose(m_tempFile);
        m_tempFile = nullptr;
    }
    if (!m_tempPath.empty()) {
        unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
    // Comes last so that removal on a fatal signal stays registered until the file is gone.
    m_tempRemoval = pwr::TempPath();
}

// Opens the connection if needed, so it also works before a configuration. Without a reachable
// driver the list is left as it was.
void HXKernelCollector::getVersion(std::vector<std::pair<std::string, std::string>>& versions) {
    const uint64_t version = driverConnection().getDriverVersion();
    if (version == 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: no driver version available\n");
        return;
    }
    versions.emplace_back("Halvorix Driver", pwr::driverVersionText(version));
}

int HXKernelCollector::startCollection() {
    // The temp file now belongs to the run, which closes it when finalising.
    FILE* file = m_tempFile;
    // Cleared so that dropTempFile_i() cannot close the stream a second time. The path stays,
    // which still lets the file be deleted if the collection fails.
    m_tempFile = nullptr;
    return m_run.start(m_clock, file, m_tempPath, m_continuous, m_continuousBufferSize);
}

int HXKernelCollector::stopCollection() {
    if (m_run.stop() != 0) return -1;
    pwr::pmtRestoreAutoSuspendDelay();
    return 0;
}

int HXKernelCollector::pollCollection() { return m_run.poll(); }

int HXKernelCollector::continuousCollectionTick() { return m_run.continuousTick(); }

bool HXKernelCollector::getContinuousResult(pwr::HXBuffer& buffer, CollectionData& data) {
    KernelCollectionFigures figures;
    const bool result = m_run.continuousResult(buffer, figures);
    data.reset();
    // Copied whatever the result, so a call that yields no block does not leave the figures of an
    // earlier one in the data.
    copyFigures(figures, data);
    return result;
}

// There are three outcomes. Success in file mode fills the data and gives up the path; success in
// continuous mode leaves the data reset; failure leaves it reset and deletes the temp file.
int HXKernelCollector::finalizeCollection(CollectionData& data) {
    data.reset();
    KernelCollectionFigures figures;
    const int result = m_run.finalize(figures);
    if (result == 0 && !m_continuous) {
        copyFigures(figures, data);
        // The engine owns the finished temp file from here on; it stays registered here
        // until the next collection's, so that it is registered while the engine takes it.
        m_tempPath.clear();
    } else if (result != 0) {
        // Records that could not all be kept are of no use to anyone.
        dropTempFile_i();
    }
    return result;
}

// Needs a driver that knows the context switch tracepoint. An unreachable driver also gives 0xFFFF
// and so counts as no support.
bool HXKernelCollector::doesSupportLowOverhead() const {
    return driverConnection().getID("CONTEXT-SWITCH", pwr::HX_NAME_ID_TRACEPOINT) != 0xFFFF;
}

int HXKernelCollector::doIOCTL(int request, const void* in, unsigned long inLength, void* out,
                               unsigned long outLength) {
    return driverConnection().do_ioctl(request, in, inLength, out, outLength);
}

uint64_t HXKernelCollector::getDriverVersion() { return driverConnection().getDriverVersion(); }

// Without a chosen clock the caller's string is left unchanged.
bool HXKernelCollector::getClockSourceUUID(std::string& uuid) {
    if (m_clock == nullptr) return false;
    uuid = m_clock->getUUID();
    return true;
}

// The map is sorted, so keys come out in alphabetical order, not in the order they were added. A
// key without lines still prints its heading and the empty line.
void pwr::DryRunElem::printText(std::ostream& out) const {
    for (const auto& entry : entries) {
        out << "\t" << entry.first << " => " << "\n";
        for (const std::string& line : entry.second) {
            out << "\t\t " << line << "\n";
        }
        out << "\n";
    }
}
