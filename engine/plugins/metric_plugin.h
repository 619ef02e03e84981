// Base of the metric plug-ins: they turn requested features into input
// messages and decode the raw records of those messages into metrics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugins/hx_driver_msg.h"
#include "plugins/plugin.h"

class WriterStream;
namespace pwr {
class InputMsg;
class Metadata;
}  // namespace pwr

// The feature (capability) name and the platform that its INIT messages name.
struct FeatureMetadata {
    std::string featureName;
    std::string platformName;
};

class MetricPlugin : public Plugin {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;

    // processMessage results.
    static constexpr uint8_t c_processed = 0;
    static constexpr uint8_t c_droppedByReset = 1;
    static constexpr uint8_t c_processFailed = 4;
    static constexpr uint8_t c_droppedByDeviceReset = 5;

    explicit MetricPlugin(const std::string& uuid) : Plugin(uuid) {}

    // Each returns 0 on success.
    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system) = 0;
    virtual int finalizeReports() = 0;
    virtual int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) = 0;
    // A result file is about to be read: what an earlier read's metadata declared
    // goes, as the metadata of this one declares it again. The default keeps nothing.
    virtual void beginResultRead() {}
    // Accepts message and metric metadata; anything else gives a warning and -1.
    virtual int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata);
    // The default accepts every feature and adds no message.
    virtual int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                     const KeyValues& initValues, const pwr::SystemMetadata& system,
                                     const FeatureMetadata& feature);
    // 2 initializeCollection failed, 1 it added no message, 0 it added some.
    virtual int getDynamicHelpDisplayType(const KeyValues& initValues, const pwr::SystemMetadata& system,
                                          const FeatureMetadata& feature);
    virtual int finalizeCollection(const std::string& name, const KeyValues& values, const pwr::SystemMetadata& system);
    virtual void getOrgMsgTag(const hx_driver_msg* msg, std::string& out) const;
    virtual void getOrgMsgPayload(const hx_driver_msg* msg, std::string& out) const;

    // Runs the reset checks the environment recorded for the record, then process.
    uint8_t processMessage(const pwr::SystemMetadata& system, const hx_driver_msg* msg);

    const std::string& getConfigFilePath() const { return m_configFilePath; }

protected:
    void setConfigFilePath(const std::string& path) { m_configFilePath = path; }

private:
    std::string m_configFilePath;
};
