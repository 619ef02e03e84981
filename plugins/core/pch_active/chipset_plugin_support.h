// What the chipset plug-ins (IP-active, SLP_S0 debug, PMC residency) would
// otherwise each write again: a feature's capability from its table row, the
// hand-off of a metadata record to the message or metric handler, the reading
// of the chipset kind, and the check that the SSRAM a feature reads answers
// with a version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin_capability.h"

namespace pwr {
class Metadata;
class MetricMetadata;
class MsgMetadata;
class PCHMetadata;
}  // namespace pwr

namespace chipset {

// The capability of a feature: its groups trimmed, hidden when the row says so.
std::unique_ptr<pwr::MetricPluginCapability> featureCapability(uint32_t id, const std::string& name,
                                                               const std::string& description,
                                                               const std::string& metricKey,
                                                               const std::vector<std::string>& groups, bool hidden);

// The chipset's counters are read at a collection's start and end (at every
// poll only with maximum detail): a continuous collection would deliver
// nothing of them, so the capability is refused there.
void readAtStartAndEnd(pwr::MetricPluginCapability& capability);

// Hands a message or metric record to its handler; 1, with a warning under `name`, for a
// record of either type that is not one, `otherType` for a record of any other type.
int dispatchMetadata(const std::string& name, const pwr::Metadata& metadata,
                     const std::function<int(const pwr::MsgMetadata&)>& onMessage,
                     const std::function<int(const pwr::MetricMetadata&)>& onMetric, int otherType);

// Whether the chipset metadata names a ZFN workstation chipset bus ("ZFN-WS-PCH-BUS" set).
bool isZFNWS(const pwr::PCHMetadata* chipset);

// A 64-bit MMIO read; false when it fails.
bool readMmio64(uint64_t address, uint64_t& value);

// Whether the SSRAM at `base` holds a version (neither 0 nor all ones); an error under `name` otherwise.
bool ssramHasVersion(const std::string& name, uint64_t base);

}  // namespace chipset
