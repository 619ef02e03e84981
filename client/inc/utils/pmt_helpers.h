// Helpers shared by the telemetry-counter metrics and the telemetry-endpoint
// collectors: counter tables from operation metadata, bit ranges and
// fixed-point values of sample words, the endpoints of a message, PCI
// locations, and the runtime-suspend delay of the devices behind endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "environment/hx_aggregator_info.h"
#include "pmt/counter_field.h"

namespace pwr {

class OperationMetadata;
class MsgMetadata;
class SystemMetadata;

// A fixed-point format "UX.Y" / "SX.Y": unsigned or signed, X integer and Y fraction bits.
struct hx_qformat {
    char type;
    uint8_t integerBits;
    uint8_t fractionBits;
};

using CounterTable = std::unordered_map<std::string, std::vector<CounterField>>;
using FieldTable = std::unordered_map<std::string, CounterField>;
using EndpointList = std::vector<const _hx_aggregator_info*>;

// Counter names and labels.
std::string getCounterNameFromInitValue(const std::string& text, const std::string& terminator,
                                        const std::string& prefix);
std::string getCounterNameFromMsgTag(const std::string& tag);
std::string makeCounterLabel(const std::string& entity, const std::string& descriptor);

// Counter tables. 0 when recorded (or already present), 1 when skipped.
int parseAggrTelemOperationMetadata(const std::string& tag, const OperationMetadata* metadata, CounterTable& counters);
bool rejectMixedSubEntityFields(const std::string& tag, const CounterTable& counters);
void recordSubEntityFields(const std::string& counterName, const CounterTable& counters, FieldTable& fields);
std::string resolveFeatureEntity(const std::string& tag, const std::string& defaultEntity,
                                 const std::vector<std::string>& counterNames, const CounterTable& counters);
void warnUnappliedAttribute(const std::string& tag, const std::string& counterName, const char* attribute);
void warnUnknownMetricMetadata(const std::string& tag, const std::string& key);

// Bit ranges and values.
bool isMaskValid(const std::string& mask, const std::string& separator);
uint32_t retrieveMsbFromMask(const std::string& mask);
uint32_t retrieveLsbFromMask(const std::string& mask);
int resolveBitRange(const std::string& firstChoice, const std::string& secondChoice, std::string& out);
uint64_t extractBitRangeValue(uint64_t word, uint8_t msb, uint8_t lsb);
hx_qformat retrieveQFormat(const std::string& format);
double convertToFloatPoint(uint64_t raw, const hx_qformat& format);

// Endpoints.
int extractPMTEndpoints(const std::string& tag, const SystemMetadata& system, const MsgMetadata* message,
                        EndpointList& endpoints);
uint16_t extractEndpointIdFromKey(const std::string& key);
uint16_t getPMTInstanceInfo(const EndpointList& endpoints, uint16_t endpointId, uint16_t& index);
std::string getFormatedPCIBDF(uint16_t bdf);

// Runtime-suspend delay of the PCI devices that provide telemetry endpoints.
std::string pmtGetSourcePath(int endpointIndex);
void pmtSetAutoSuspendDelay();
void pmtRestoreAutoSuspendDelay();

}  // namespace pwr
