// The collector plug-in that collects through the engine's kernel driver: it
// turns configured messages into the driver's configuration blob, performs
// immediate register reads, writes and ioctls, runs collections (temp file in
// file mode, self-paced blocks in continuous mode) and lends other plug-ins its
// driver connection through DriverInterface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/temp_paths.h"
#include "driver/driver_protocol.h"
#include "driver/io_descriptor.h"
#include "framework/pw_set.h"
#include "hxkernelcollector_plugin/dry_run_elem.h"
#include "hxkernelcollector_plugin/kernel_collection_run.h"
#include "plugins/collector_plugin.h"
#include "plugins/driver_interface.h"

class HWOperation;
class IOCTLOperation;

class HXKernelCollector : public CollectorPlugin, public DriverInterface {
public:
    static constexpr const char* c_uuid = "6a2e7531-4d66-11e4-916c-0800200c9a66";
    static constexpr const char* c_tempName = "HXKernelCollector";

    // The driver configuration of one message.
    struct CollectorConfig {
        uint64_t tracepointMask = 0;
        uint64_t notifierMask = 0;
        uint16_t cpuSelection = 0;
        uint16_t pluginId = 0;
        uint16_t metricId = 0;
        uint16_t msgId = 0;
        std::string name;
        uint8_t triggerMask = 0;
        uint16_t samplingIntervalMs = 0;
        std::vector<pwr::hx_driver_io_descriptor> descriptors;
        std::vector<std::string> operationNames;
    };

    struct CollectorElem {
        CollectorElem(const std::string& fullName, const CollectorConfig& configuration)
            : name(fullName), config(configuration) {}
        std::string name;
        CollectorConfig config;
    };

    HXKernelCollector();
    // Removes a temp file left by a collection that was never finalised.
    ~HXKernelCollector() override;

    void getVersion(std::vector<std::pair<std::string, std::string>>& versions) override;

    // 1 the driver was configured, 0 nothing to configure or a dry run, -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadata, const std::string& workingDirectory,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunMap, unsigned samplingIntervalMs) override;
    bool canCollectMessage(const pwr::InputMsg* message) override;

    int startCollection() override;
    int stopCollection() override;
    int pollCollection() override;
    int continuousCollectionTick() override;
    bool getContinuousResult(pwr::HXBuffer& buffer, CollectionData& data) override;
    int finalizeCollection(CollectionData& data) override;

    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle* entity) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateWrite(const pwr::InputMsg* message) override;
    bool doesSupportLowOverhead() const override;

    int doIOCTL(int request, const void* in, unsigned long inLength, void* out, unsigned long outLength) override;
    uint64_t getDriverVersion() override;
    bool getClockSourceUUID(std::string& uuid) override;

    const std::vector<CollectorElem>& getElements() const { return m_elements; }
    const std::string& getTempPath() const { return m_tempPath; }
    bool isContinuous() const { return m_continuous; }
    uint64_t getContinuousBufferSize() const { return m_continuousBufferSize; }

    // The id mask of tracepoint or notifier names (bit id mod 64 per known name).
    static uint64_t getTraceNotifierMask_i(const pwr::PWSet<std::string>& names, pwr::hx_name_id_type kind);

private:
    int addMessage_i(const pwr::InputMsg* message);
    int addDryRunMessage_i(const pwr::InputMsg* message, const std::map<int, std::string>& dryRunMap);
    int configure_i(const std::vector<CollectorConfig>& configs, const pwr::SystemMetadata& system,
                    const std::string& workingDirectory, unsigned samplingIntervalMs);
    int configureContinuous_i(const std::vector<CollectorConfig>& sent, const std::vector<char>& messageBuffer,
                              const pwr::SystemMetadata& system, unsigned samplingIntervalMs);
    int openTempFile_i(const std::string& workingDirectory);
    void dropTempFile_i();
    // 0 converted, 1 skipped (no trigger passes the filter), -1 failed.
    int convert_collector_config_to_driver_info_i(std::vector<char>& buffer, const CollectorConfig& config,
                                                  unsigned char triggerFilter);
    void add_info_to_msg_buffer_i(std::vector<char>& messageBuffer, const std::vector<char>& buffer,
                                  const pwr::SystemMetadata& system);
    bool chooseClock_i(const std::vector<pwr::HXClockSource*>& clocks);
    bool isDuplicate_i(const std::string& name) const;
    // False, with the reason printed, when the connected driver's descriptors cannot hold the operation.
    bool fitsDriverLayout_i(const pwr::InputMsg& message, const HWOperation& op) const;

    int doImmediateRead_i(const pwr::InputMsg& message, HWOperation* operation);
    int doImmediateRead_i(const pwr::InputMsg& message, const pwr::hx_driver_io_descriptor& descriptor, void* out,
                          unsigned long outLength);
    int doImmediateWrite_i(const pwr::InputMsg* message, const HWOperation* operation);
    int doImmediateIOCTL_i(const IOCTLOperation* operation, std::vector<uint8_t>& out);

    std::vector<CollectorElem> m_elements;
    std::string m_tempPath;
    FILE* m_tempFile = nullptr;
    // Removes the temp file on a fatal signal from its creation until it is handed to the engine.
    pwr::TempPath m_tempRemoval;
    bool m_lowOverhead = false;
    bool m_continuous = false;
    uint64_t m_continuousBufferSize = 0;
    pwr::HXClockSource* m_clock = nullptr;
    std::map<std::string, pwr::DryRunElem> m_dryRunMap;
    KernelCollectionRun m_run;
};
