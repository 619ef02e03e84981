// Configuration of the kernel-driver collector: which messages it takes, the
// driver configuration blob built from them, continuous-mode sizing, the temp
// file and the dry-run printout.
#include <cerrno>
#include <sstream>

#include "base/clock_source.h"
#include "base/log.h"
#include "descriptors/io_descriptor_builder.h"
#include "driver/byte_order.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "resultfile/collection_descriptor.h"
#include "resultfile/temp_section.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/file_utils.h"

namespace {

// Log tag for this collector's tagged messages.
constexpr const char* c_tag = "kernel-collector";
// The value driverConnection().getID gives for a name it cannot resolve. It has to be tested
// before the id is reduced to a bit number, because 0xFFFF % 64 is 63 and would set a bit that
// looks valid.
constexpr uint16_t c_noId = 0xFFFF;
// CPU selection that makes a message produce one record per hardware thread. The continuous sizing
// multiplies by the thread count for this value alone.
constexpr uint16_t c_cpuAll = 0xFFFE;
constexpr uint8_t c_pollTrigger = 0x02;
constexpr uint8_t c_tracepointTrigger = 0x08;
// Every trigger bit except 0x04 and 0x08. A trigger mask that is zero under this filter has no
// trigger that works without a tracepoint or notifier, so such a message needs at least one that
// resolved.
constexpr uint8_t c_nonTracingTriggers = 0xF3;
// Bytes in front of the payload of each record. A message with a single 8-byte read therefore
// takes 15 + 8 = 23 bytes.
constexpr size_t c_recordHeader = 15;
// Upper bound of the continuous buffer in bytes, 1073741824. It also keeps the size within the
// 32-bit field that carries it to the driver.
constexpr uint64_t c_continuousLimit = 1ull << 30;

std::string errorText(int errnum) {
    // Zero-filled, so the text is a terminated, empty string even if nothing is written to it.
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// The operations of a message up to the first null entry.
std::vector<pwr::Operation*> operationsOf(const pwr::InputMsg& message) {
    std::vector<pwr::Operation*> out;
    for (pwr::Operation* op : message.getOperations()) {
        if (op == nullptr) break;
        out.push_back(op);
    }
    return out;
}

// Gives one line per operation: type, settings in their stored order, then the size unless a SIZE
// setting already supplied it. Type T with settings A = 1 and B = 2 and a size of 8 reads "T::=> A
// = 1, B = 2, SIZE = 8".
std::string dryRunLine(const HWOperation& op) {
    std::string line = op.getType() + "::=> ";
    bool first = true;
    for (const auto& setting : op.getSettings()) {
        if (!first) line += ", ";
        line += setting.first + " = " + setting.second;
        first = false;
    }
    if (!op.hasSetting("SIZE")) {
        if (!first) line += ", ";
        line += "SIZE = " + std::to_string(op.getSize());
    }
    return line;
}

}  // namespace

bool HXKernelCollector::isDuplicate_i(const std::string& name) const {
    for (const CollectorElem& element : m_elements) {
        if (element.name == name) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "adding multiple messages with the same name (" << name << ")?!"
                                       << std::endl;
            return true;
        }
    }
    return false;
}

// Resolves each name through the driver connection and sets bit id % 64, so id 5 adds 0x20. The
// modulo keeps the shift below the width of the mask. Unresolved names only cause a warning, so a
// zero result for a non-empty set means that no name was usable; callers test for exactly that.
uint64_t HXKernelCollector::getTraceNotifierMask_i(const pwr::PWSet<std::string>& names, pwr::hx_name_id_type kind) {
    uint64_t mask = 0;
    for (const std::string& name : names) {
        const uint16_t id = driverConnection().getID(name, kind);
        if (id != c_noId) {
            mask |= 1ull << (id % 64);
        } else {
            PW_LOGS(pwr::PW_LOG_WARNING) << "invalid/unsupported tracepoint " << name << " found!" << std::endl;
        }
    }
    return mask;
}

// Answers whether a message could be collected without adding it to m_elements. It is stricter
// than addMessage_i about tracing: if names were given but none resolved, the message is refused
// even when it also has other triggers, whereas addMessage_i warns and carries on with those.
bool HXKernelCollector::canCollectMessage(const pwr::InputMsg* message) {
    if (message == nullptr || isDuplicate_i(message->getName())) return false;
    const pwr::InputMsg::Trigger& trigger = message->getActiveTrigger();
    const uint64_t tracepoints = getTraceNotifierMask_i(trigger.tracepointNames, pwr::HX_NAME_ID_TRACEPOINT);
    if (tracepoints == 0 && !trigger.tracepointNames.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't retrieve a valid tracepoint mask -- msg %s will NOT be traced!\n",
                   message->getFullName().c_str());
        return false;
    }
    const uint64_t notifiers = getTraceNotifierMask_i(trigger.notifierNames, pwr::HX_NAME_ID_NOTIFIER);
    if (notifiers == 0 && !trigger.notifierNames.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't retrieve a valid notifier mask -- msg %s will NOT be traced!\n",
                   message->getFullName().c_str());
        return false;
    }
    // No names at all gives zero masks without tripping the two checks above, so a message with
    // only tracing triggers and empty name sets is caught here.
    if ((pwr::getTriggerMask(trigger.triggerNames) & c_nonTracingTriggers) == 0 && tracepoints == 0 &&
        notifiers == 0) {
        PW_LOGS(pwr::PW_LOG_ERROR) << "message " << message->getName()
                                   << " only requires tracing but no valid tracepoints/notifiers found!" << std::endl;
        return false;
    }
    for (pwr::Operation* op : operationsOf(*message)) {
        // The check runs on a clone that is freed at the end of each pass, so the message's own
        // operation is not the object handed to the descriptor builder.
        const std::unique_ptr<pwr::Operation> copy(op->clone());
        const auto* hw = dynamic_cast<const HWOperation*>(copy.get());
        if (hw == nullptr) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Kernel Collector told to add unsupported Operation type %s?!\n",
                       op->getType().c_str());
            return false;
        }
        pwr::hx_driver_io_descriptor descriptor;
        if (getHXDriverIODescriptor(*hw, descriptor, "") != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't retrieve a valid IO descriptor for %s (%s)!\n",
                       op->getName().c_str(), op->getType().c_str());
            return false;
        }
        if (!fitsDriverLayout_i(*message, *hw)) return false;
    }
    return true;
}

// The shortfall text is both the verdict and the reason: empty means that the loaded driver's
// layout can carry this operation type, otherwise it goes into the error shown to the user under
// the feature's switch name.
bool HXKernelCollector::fitsDriverLayout_i(const pwr::InputMsg& message, const HWOperation& op) const {
    const std::string shortfall = descriptorLayoutShortfall(op.getType(), driverConnection().getDriverVersion());
    if (shortfall.empty()) return true;
    PW_LOG(pwr::PW_LOG_FATAL, "ERROR: feature \"%s\" cannot be collected: %s.\n", message.getSwitchName().c_str(),
           shortfall.c_str());
    return false;
}

// Turns a message into a CollectorConfig and appends it to m_elements as the last step, so a
// failure on the way leaves no partial element behind. A result of -1 drops only this message:
// configure warns and goes on with the next one.
int HXKernelCollector::addMessage_i(const pwr::InputMsg* message) {
    if (isDuplicate_i(message->getFullName())) return -1;
    const pwr::InputMsg::Trigger& trigger = message->getActiveTrigger();
    CollectorConfig config;
    config.tracepointMask = getTraceNotifierMask_i(trigger.tracepointNames, pwr::HX_NAME_ID_TRACEPOINT);
    if (config.tracepointMask == 0 && !trigger.tracepointNames.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't retrieve a valid tracepoint mask -- msg %s will NOT be traced!\n",
                   message->getFullName().c_str());
    }
    config.notifierMask = getTraceNotifierMask_i(trigger.notifierNames, pwr::HX_NAME_ID_NOTIFIER);
    if (config.notifierMask == 0 && !trigger.notifierNames.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't retrieve a valid notifier mask -- msg %s will NOT be traced!\n",
                   message->getFullName().c_str());
    }
    // Kept as 16 bits because that is the width of the field in the driver blob, and compared with
    // c_cpuAll later when the continuous buffer is sized.
    config.cpuSelection = static_cast<uint16_t>(pwr::getCPUMaskFromString(message->getCPU()));
    config.pluginId = static_cast<uint16_t>(message->getPluginId());
    config.metricId = static_cast<uint16_t>(message->getMetricId());
    config.msgId = static_cast<uint16_t>(message->getMsgId());
    config.name = message->getName();
    config.triggerMask = pwr::getTriggerMask(trigger.triggerNames);
    if ((config.triggerMask & c_nonTracingTriggers) == 0 && config.tracepointMask == 0 && config.notifierMask == 0) {
        PW_LOGS(pwr::PW_LOG_ERROR) << "message " << message->getName()
                                   << " only requires tracing but no valid tracepoints/notifiers found!" << std::endl;
        return -1;
    }
    config.samplingIntervalMs = message->getSamplingIntervalMs();
    // All operations are checked for their type before the first descriptor is built, so an
    // unsupported one late in the list rejects the message before any descriptor work.
    std::vector<const HWOperation*> operations;
    for (pwr::Operation* op : operationsOf(*message)) {
        const auto* hw = dynamic_cast<const HWOperation*>(op);
        if (hw == nullptr) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Kernel Collector told to add unsupported Operation type %s?!\n",
                       op->getType().c_str());
            return -1;
        }
        operations.push_back(hw);
    }
    for (const HWOperation* op : operations) {
        pwr::hx_driver_io_descriptor descriptor;
        if (getHXDriverIODescriptor(*op, descriptor, message->getSwitchName()) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't retrieve a valid IO descriptor for %s (%s)!\n",
                       op->getName().c_str(), op->getType().c_str());
            return -1;
        }
        if (!fitsDriverLayout_i(*message, *op)) return -1;
        // Descriptors and operation names are appended together, so the same index in both lists
        // refers to the same operation. The order is also the order in which the descriptors are
        // encoded for the driver.
        config.descriptors.push_back(descriptor);
        config.operationNames.push_back(op->getName());
    }
    if (config.descriptors.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: not adding a new collector config because there's nothing to configure!\n");
        return -1;
    }
    m_elements.emplace_back(message->getFullName(), config);
    return 0;
}

// Collects printable lines instead of driver configurations; nothing is added to m_elements. A
// message whose key is not in the map is not part of the printout and counts as success.
int HXKernelCollector::addDryRunMessage_i(const pwr::InputMsg* message, const std::map<int, std::string>& dryRunMap) {
    if (isDuplicate_i(message->getName())) return -1;
    // The key packs plugin, metric and message id as plugin << 16 | metric << 8 | message, and the
    // caller's map must use the same packing. Plugin 7, metric 1, message 2 gives 0x070102, or
    // 459010. Metric and message ids have to stay below 256 for the three parts to remain
    // distinct.
    const int key = static_cast<int>((static_cast<uint32_t>(message->getPluginId()) << 16) |
                                     (static_cast<uint32_t>(message->getMetricId()) << 8) |
                                     static_cast<uint32_t>(message->getMsgId()));
    const auto named = dryRunMap.find(key);
    if (named == dryRunMap.end()) return 0;
    pwr::DryRunElem& element = m_dryRunMap[named->second];
    // A plugin id of -1 marks an element that has no ids yet. Several messages may share one name
    // in the map; the first supplies the ids and the later ones only add lines.
    if (element.pluginId == -1) {
        element.pluginId = message->getPluginId();
        element.metricId = message->getMetricId();
    }
    const pwr::InputMsg::Trigger& trigger = message->getActiveTrigger();
    for (pwr::Operation* op : operationsOf(*message)) {
        const auto* hw = dynamic_cast<const HWOperation*>(op);
        if (hw == nullptr) continue;
        const std::string line = dryRunLine(*hw);
        for (const std::string& name : trigger.triggerNames) {
            // These two triggers are left out because the loops below list the operation under
            // each tracepoint and notifier name instead.
            if (name != "NOTIFIER" && name != "TRACEPOINT") element.entries[name].push_back(line);
        }
        for (const std::string& name : trigger.tracepointNames) {
            element.entries["TRACEPOINT: \"" + name + "\""].push_back(line);
        }
        for (const std::string& name : trigger.notifierNames) {
            element.entries["NOTIFIER: \"" + name + "\""].push_back(line);
        }
    }
    return 0;
}

// Picks the clock that matches the driver's timestamps: the TSC clock for versions before
// c_nanoClockFrom, the nanosecond clock from then on. The first match in the list wins and a null
// entry ends the list. Without a match, a clock selected by an earlier call stays in use, since
// configure does not reset m_clock; the result is false only if there is none.
bool HXKernelCollector::chooseClock_i(const std::vector<pwr::HXClockSource*>& clocks) {
    const bool wantsTsc = driverConnection().getDriverVersion() < pwr::driver::c_nanoClockFrom;
    for (pwr::HXClockSource* clock : clocks) {
        if (clock == nullptr) break;
        const bool matches = wantsTsc ? dynamic_cast<pwr::HXTSCClock*>(clock) != nullptr
                                      : dynamic_cast<pwr::HXNanoClock*>(clock) != nullptr;
        if (matches) {
            m_clock = clock;
            return true;
        }
    }
    return m_clock != nullptr;
}

// Returns 1 when the driver has been configured for at least one message, 0 when there is nothing
// to collect or only a dry run was asked for, and -1 on failure. Messages that cannot be added are
// skipped with a warning and do not fail the call by themselves.
int HXKernelCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                                 std::vector<pwr::Metadata*>&, const std::string& workingDirectory,
                                 const std::string&, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                                 const std::map<int, std::string>& dryRunMap, unsigned samplingIntervalMs) {
    // Every configuration describes one collection: nothing of an earlier one is sent again.
    m_elements.clear();
    m_dryRunMap.clear();
    m_continuousBufferSize = 0;
    // A temp file from a configuration that was never collected is discarded here, before
    // openTempFile_i replaces m_tempFile and m_tempPath.
    dropTempFile_i();

    const bool dryRun = !dryRunMap.empty();
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) break;
        const int result = dryRun ? addDryRunMessage_i(message, dryRunMap) : addMessage_i(message);
        if (result != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: HXKernelCollector couldn't configure a message!\n");
        }
    }
    // Both flags must be set before configure_i runs: m_lowOverhead changes the triggers written
    // into the blob, and m_continuous decides between the continuous setup and the temp file.
    m_lowOverhead = lowOverhead;
    m_continuous = system.continuousQuantumUs != 0;
    if (dryRun) {
        for (const auto& entry : m_dryRunMap) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "Plugin: " << entry.first << std::endl;
            std::ostringstream text;
            entry.second.printText(text);
            PW_LOGS(pwr::PW_LOG_ERROR) << text.str();
        }
        return 0;
    }
    std::vector<CollectorConfig> configs;
    for (const CollectorElem& element : m_elements) configs.push_back(element.config);
    // The clock is chosen before the check for an empty list, so a missing clock is reported as -1
    // even if no message was accepted.
    if (!chooseClock_i(clocks)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: HXKernelCollector couldn't find an appropriate clock!\n");
        return -1;
    }
    if (m_elements.empty()) return 0;
    return configure_i(configs, system, workingDirectory, samplingIntervalMs) == 0 ? 1 : -1;
}

// Encodes one configuration for the driver. Returns 0 when the buffer is ready, 1 when no trigger
// passes the filter, and -1 when the loaded driver's layout cannot be produced. configure_i leaves
// out every configuration that does not give 0.
int HXKernelCollector::convert_collector_config_to_driver_info_i(std::vector<char>& buffer,
                                                                 const CollectorConfig& config,
                                                                 unsigned char triggerFilter) {
    uint8_t trigger = config.triggerMask;
    if ((trigger & triggerFilter) == 0) return 1;
    uint64_t tracepoints = config.tracepointMask;
    // In low-overhead mode polling is replaced by sampling at context switches: their tracepoint
    // joins the mask, and the trigger byte loses the poll bit and gains the tracepoint bit. A
    // trigger of 0x07 becomes 0x07 & 0xF5 = 0x05, then 0x05 | 0x08 = 0x0D. The stored
    // configuration is not changed, only the local copies.
    if (m_lowOverhead && (trigger & c_pollTrigger) != 0) {
        const uint16_t contextSwitch = driverConnection().getID("CONTEXT-SWITCH", pwr::HX_NAME_ID_TRACEPOINT);
        if (contextSwitch != c_noId) tracepoints |= 1ull << (contextSwitch % 64);
        trigger = static_cast<uint8_t>((trigger & 0xF5) | c_tracepointTrigger);
    }
    const size_t count = config.descriptors.size();
    // The header is followed by the descriptors at a fixed stride. Zero filling gives any byte not
    // written below a defined value.
    buffer.assign(pwr::driver::c_driverInfoHeaderSize + count * pwr::hx_driver_io_descriptor::c_size, 0);
    auto* raw = reinterpret_cast<uint8_t*>(buffer.data());
    pwr::le::putU64(raw, tracepoints);
    pwr::le::putU64(raw + 8, config.notifierMask);
    pwr::le::putU16(raw + 16, config.cpuSelection);
    pwr::le::putU16(raw + 18, config.pluginId);
    pwr::le::putU16(raw + 20, config.metricId);
    pwr::le::putU16(raw + 22, config.msgId);
    pwr::le::putU16(raw + 24, static_cast<uint16_t>(count));
    // The trigger takes a single byte, so the interval after it starts at the odd offset 27. The
    // byte-wise put helpers write it there without needing alignment.
    raw[26] = trigger;
    pwr::le::putU16(raw + 27, config.samplingIntervalMs);
    for (size_t i = 0; i < count; ++i) {
        config.descriptors[i].encode(raw + pwr::driver::c_driverInfoHeaderSize + i * pwr::hx_driver_io_descriptor::c_size);
    }
    // The blob is first built in the one layout this code knows and then rewritten in place for
    // the loaded driver. This must come last, because the offsets used above need not hold
    // afterwards.
    if (!driverConnection().translateDriverInterfaceBuffer(buffer)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't translate driver interface info to current driver specs!\n");
        return -1;
    }
    return 0;
}

// Appends one encoded configuration to the message for the driver. The first call creates the
// header: a 16-bit count and, for drivers from c_pollingIntervalFrom on, a 16-bit polling
// interval. Two configurations on such a driver give 4 bytes of header with a count of 2, then
// both blobs back to back.
void HXKernelCollector::add_info_to_msg_buffer_i(std::vector<char>& messageBuffer, const std::vector<char>& buffer,
                                                 const pwr::SystemMetadata& system) {
    if (messageBuffer.empty()) {
        const bool withInterval = driverConnection().getDriverVersion() >= pwr::driver::c_pollingIntervalFrom;
        messageBuffer.assign(withInterval ? 4 : 2, 0);
        if (withInterval) {
            pwr::le::putU16(reinterpret_cast<uint8_t*>(messageBuffer.data()) + 2, system.pollingIntervalMs);
        }
    }
    messageBuffer.insert(messageBuffer.end(), buffer.begin(), buffer.end());
    // Taken only after the insert, which may move the storage and would leave an earlier pointer
    // dangling.
    auto* count = reinterpret_cast<uint8_t*>(messageBuffer.data());
    pwr::le::putU16(count, static_cast<uint16_t>(pwr::le::getU16(count) + 1));
}

int HXKernelCollector::configure_i(const std::vector<CollectorConfig>& configs, const pwr::SystemMetadata& system,
                                   const std::string& workingDirectory, unsigned samplingIntervalMs) {
    std::vector<char> messageBuffer;
    // Holds just the configurations that were encoded, so the continuous buffer is sized for what
    // the driver will really be asked to record.
    std::vector<CollectorConfig> sent;
    for (const CollectorConfig& config : configs) {
        std::vector<char> buffer;
        if (convert_collector_config_to_driver_info_i(buffer, config, 0xFF) == 0) {
            add_info_to_msg_buffer_i(messageBuffer, buffer, system);
            sent.push_back(config);
        }
    }
    // The sub-millisecond interval travels in a request of its own, ahead of the configuration. A
    // driver that is too old, or refuses the request, ends the configuration here, before any
    // message is sent and before a temp file exists.
    if (system.pollingIntervalUs != 0) {
        if (driverConnection().getDriverVersion() <= pwr::driver::c_intervalUsAbove) {
            PW_LOG(pwr::PW_LOG_FATAL, "The loaded Halvorix driver does not support --interval-us; driver version "
                                      "2.16.12 or later is required.\n");
            return -1;
        }
        uint8_t interval[4];
        pwr::le::putU32(interval, system.pollingIntervalUs);
        if (driverConnection().do_ioctl(static_cast<int>(pwr::driver::c_reqIntervalUs), interval, sizeof(interval),
                                        nullptr, 0) != 0) {
            PW_LOG(pwr::PW_LOG_FATAL, "Could not set the sub-millisecond sampling interval in the driver.\n");
            return -1;
        }
    }
    // Continuous mode sends its own setup request in place of the plain driver info and opens no
    // temp file.
    if (m_continuous) return configureContinuous_i(sent, messageBuffer, system, samplingIntervalMs);

    if (driverConnection().do_ioctl(static_cast<int>(pwr::driver::c_reqDriverInfo),
                                    messageBuffer.empty() ? nullptr : messageBuffer.data(), messageBuffer.size(),
                                    nullptr, 0) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error sending driver info\n");
        return -1;
    }
    return openTempFile_i(workingDirectory);
}

// Computes the buffer size as bytes per tick times ticks per quantum and sends it in front of the
// messages. With a quantum of 4000 us, a 1 ms interval and one 8-byte read on all of 4 threads,
// that is 4 ticks * (23 * 4) bytes = 368 bytes.
int HXKernelCollector::configureContinuous_i(const std::vector<CollectorConfig>& sent,
                                             const std::vector<char>& messageBuffer, const pwr::SystemMetadata& system,
                                             unsigned samplingIntervalMs) {
    const uint64_t quantumUs = system.continuousQuantumUs;
    // The microsecond interval takes precedence when set, and one tick is added to cover the
    // rounded-down remainder: 4000 us at 300 us gives 13 + 1 = 14 ticks. In the millisecond case
    // an interval of 0 counts as 1, which avoids a division by zero.
    const uint64_t ticks = system.pollingIntervalUs != 0
                               ? quantumUs / system.pollingIntervalUs + 1
                               : quantumUs / (1000ull * (samplingIntervalMs != 0 ? samplingIntervalMs : 1));
    uint64_t threads = 1;
    if (const pwr::CPUMetadata* cpu = system.getCPUMetadata()) {
        threads = cpu->getCPUTopology().getNumThreads();
    }
    // Sized from the configurations themselves, so the layout of older drivers plays no part.
    uint64_t perTick = 0;
    for (const CollectorConfig& config : sent) {
        uint64_t bytes = c_recordHeader;
        for (const pwr::hx_driver_io_descriptor& d : config.descriptors) {
            // Only reads and masked writes put a value into the record; other access types add
            // nothing to its size.
            if (d.access_type == pwr::hx_driver_io_descriptor::c_read ||
                d.access_type == pwr::hx_driver_io_descriptor::c_maskedWrite) {
                bytes += d.counter_size_in_bytes;
            }
        }
        perTick += bytes * (config.cpuSelection == c_cpuAll ? threads : 1);
    }
    // Dividing the limit instead of multiplying the factors keeps the test itself from
    // overflowing. At 92 bytes per tick up to 11671106 ticks pass, which is 1073741752 bytes. The
    // check for zero comes first because perTick is the divisor, and it is zero when no
    // configuration was encoded.
    if (perTick != 0 && ((perTick > c_continuousLimit && ticks > 0) || ticks > c_continuousLimit / perTick)) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "The continuous collection buffer (%llu ticks of %llu bytes) exceeds the %llu byte limit; increase the "
               "sampling interval or shorten the collection quantum.\n",
               static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(perTick),
               static_cast<unsigned long long>(c_continuousLimit));
        return -1;
    }
    m_continuousBufferSize = perTick * ticks;
    // The setup starts with the buffer size in 4 bytes, followed by the same count, interval and
    // blobs that file mode would send.
    std::vector<char> setup(4, 0);
    pwr::le::putU32(reinterpret_cast<uint8_t*>(setup.data()), static_cast<uint32_t>(m_continuousBufferSize));
    setup.insert(setup.end(), messageBuffer.begin(), messageBuffer.end());
    if (driverConnection().do_ioctl(static_cast<int>(pwr::driver::c_reqContinuousSetup), setup.data(), setup.size(),
                                    nullptr, 0) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error sending driver info\n");
        return -1;
    }
    return 0;
}

int HXKernelCollector::openTempFile_i(const std::string& workingDirectory) {
    std::string path;
    m_tempFile = pwr::createCollectorTempFile(workingDirectory, c_tempName, path, m_tempRemoval);
    if (m_tempFile == nullptr) {
        // Saved at once, because the logging calls below may change errno before the reason is
        // printed.
        const int errnum = errno;
        if (errnum == EROFS) {
            PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Cannot create output files because the file system is not writable.\n");
        } else {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error creating temp output file %s: %s\n",
                       (workingDirectory + c_tempName + "_tmp").c_str(), errorText(errnum).c_str());
        }
        m_tempPath.clear();
        return -1;
    }
    // Stored before the seek, so that a failed seek can be cleaned up through dropTempFile_i with
    // the path already known.
    m_tempPath = path;
    // Records are written after the space reserved for the collection descriptor. Without this gap
    // the first records would occupy the place where the descriptor belongs.
    if (std::fseek(m_tempFile, static_cast<long>(pwr::c_collectionDescriptorSize), SEEK_SET) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: Error leaving space for section descriptor in output file %s: %s\n", path.c_str(),
                   errorText(errno).c_str());
        dropTempFile_i();
        return -1;
    }
    return 0;
}
