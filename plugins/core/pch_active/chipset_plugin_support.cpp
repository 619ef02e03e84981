/*
 * Holds the steps that chipset plug-ins share: building a feature's capability and adjusting its
 * flags, routing a metadata record to the right callback, and probing chipset data and MMIO
 * registers. The functions keep no state between calls; results come back as return values or
 * through reference arguments. The SSRAM check is built on the 64-bit read, so a failed read and
 * an unusable version end in the same error.
 */
#include "pch_active/chipset_plugin_support.h"

#include "base/log.h"
#include "operations/device_operations.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/pch_metadata.h"
#include "utils/line_reader.h"

namespace chipset {

std::unique_ptr<pwr::MetricPluginCapability> featureCapability(uint32_t id, const std::string& name,
                                                               const std::string& description,
                                                               const std::string& metricKey,
                                                               const std::vector<std::string>& groups, bool hidden) {
    // The id is narrowed to eight bits, so table ids must stay below 256: 256 would arrive as 0.
    auto capability = std::make_unique<pwr::MetricPluginCapability>(name, description, metricKey,
                                                                    static_cast<uint8_t>(id));
    for (const std::string& group : groups) {
        capability->groupNames().insert(pwr::LineReader::trim(group));
    }
    if (hidden) {
        capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden);
    }
    return capability;
}

// Clears just the continuous bit, so a hidden flag set earlier by featureCapability() survives.
void readAtStartAndEnd(pwr::MetricPluginCapability& capability) {
    capability.setFlags(capability.getFlags() & ~pwr::PluginCapability::c_flagContinuous);
}

int dispatchMetadata(const std::string& name, const pwr::Metadata& metadata,
                     const std::function<int(const pwr::MsgMetadata&)>& onMessage,
                     const std::function<int(const pwr::MetricMetadata&)>& onMetric, int otherType) {
    if (metadata.getType() == pwr::METADATA_MSG) {
        // The type tag alone does not prove the object's class. The checked cast turns a mismatch
        // into a warning and 1 rather than a call on the wrong type.
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(&metadata);
        if (message == nullptr) {
            PW_LOG_TAG(name.c_str(), pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        return onMessage(*message);
    }
    if (metadata.getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(&metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(name.c_str(), pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        return onMetric(*metric);
    }
    // The caller picks this value, and so decides whether an unrelated record counts as an error.
    return otherType;
}

bool isZFNWS(const pwr::PCHMetadata* chipset) {
    if (chipset == nullptr) {
        return false;
    }
    const auto it = chipset->keyValues().find("ZFN-WS-PCH-BUS");
    // A key that is present with an empty value counts as not set.
    return it != chipset->keyValues().end() && !it->second.empty();
}

bool readMmio64(uint64_t address, uint64_t& value) {
    MMIOOperation op(address);
    // The size must be set before the read, so that all eight bytes are fetched.
    op.setSize(8);
    return op.read(value) == 0;
}

bool ssramHasVersion(const std::string& name, uint64_t base) {
    uint64_t version = 0;
    // The read comes first in the chain, so version is only judged once it has been filled.
    if (readMmio64(base, version) && version != 0 && version != ~uint64_t{0}) {
        return true;
    }
    PW_LOG_TAG(name.c_str(), pwr::PW_LOG_ERROR,
               "ERROR: %s Invalid SSRAM version specifier!\nThe system may have an IFWI that does not support the "
               "SSRAM for this device. Please upgrade IFWI to the latest version.\n",
               name.c_str());
    return false;
}

}  // namespace chipset
