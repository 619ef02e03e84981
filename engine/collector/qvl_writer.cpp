#include "collector/qvl_writer.h"

#include <time.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "collector_api.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "entity/topology_entity_names.h"
#include "messages/data_element.h"
#include "metric_overrides.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"

namespace {

// The configuration's quantity kind of rates: a sampled value of this kind covers no time.
constexpr int c_rateQuantityType = 9;
constexpr uint32_t c_noProcess = 0xFFFFFFFFu;

uint64_t wallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

QvlWriter::QvlWriter(const std::string& uuid)
    : WriterPlugin(uuid), m_idCreator(collector_api::kHalvorixIdentifier.collector_id) {
  const uint64_t frequency = GetTimestampFreqHz();
  if (frequency == 0) throw std::invalid_argument("Device frequency cannot be zero");
  const uint64_t t0 = wallClockNanoseconds();
  m_referenceTicks = GetTimestampInTicks();
  const uint64_t t1 = wallClockNanoseconds();
  if (t1 < t0) throw std::runtime_error("Failed to obtain a valid reference point");
  m_referenceNanoseconds = t0 + (t1 - t0) / 2;
  m_nanosecondsPerTick = 1000000000.0 / static_cast<double>(frequency);
}

uint64_t QvlWriter::GetTimestampInTicks() { return wallClockNanoseconds(); }

uint64_t QvlWriter::GetTimestampFreqHz() { return 1000000000ull; }

uint64_t QvlWriter::TicksToNanoseconds(uint64_t ticks) const {
  // Integer arithmetic keeps a one-to-one clock exact (a double loses the low
  // bits of a wall-clock nanosecond count and is undefined near 2^64).
  if (m_nanosecondsPerTick == 1.0) return ticks;
  return static_cast<uint64_t>(static_cast<double>(ticks) * m_nanosecondsPerTick);
}

int QvlWriter::writeMessage(const pwr::SystemMessage& message) {
  try {
    m_systemMetadata = &message.getSystemMetadata();
    m_deviceNames.Reset(halvorix::topologyEntities(*m_systemMetadata));
    m_packageRenamer.Reset(halvorix::topologyPackageIds(*m_systemMetadata));
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

MetricDescriptionRecord QvlWriter::MakeMetricDescriptionRecord(uint64_t id, const std::string& name,
                                                               const std::string& device,
                                                               const std::string& descriptor,
                                                               const std::string& unit) const {
  MetricDescriptionRecord record;
  record.id = id;
  record.name = asciiLower(name);
  record.device = m_packageRenamer.Apply(device);
  record.descriptor = descriptor;
  record.unit = unit;
  record.pid = c_noProcess;
  record.cpuId = c_noProcess;
  return record;
}

int QvlWriter::writeMessage(const pwr::Metric& metric) {
  MetricView view;
  view.name = metric.getName();
  view.type = metric.getMetricType();
  view.quantity = metric.getQuantity();
  view.timestamp = metric.getData().timestamp;
  view.elements = &metric.getData().elements;
  if (!metric.getFiniteSetValues().empty()) view.states = &metric.getFiniteSetValues();
  return ConvertMetric(view);
}

int QvlWriter::ConvertMetric(const MetricView& metric) {
  const pwr::Metric::MetricType type = metric.type;
  const bool zeroDuration =
      type == pwr::Metric::TracedEvent ||
      (type == pwr::Metric::SampledValue &&
       (metric.quantity == nullptr || static_cast<int>(metric.quantity->toQuantity()) == c_rateQuantityType));

  MetricValue value;
  value.name = halvorix::MetricLookupName(metric.name);
  const halvorix::MetricOverride* row = halvorix::FindMetricOverride(value.name);
  const std::string deviceOverride = row != nullptr ? std::string(row->device) : std::string();
  value.unit = UnitOf(metric, row);
  value.timestamp = m_referenceNanoseconds + TicksToNanoseconds(metric.timestamp - m_referenceTicks);
  if (metric.elements == nullptr) return 0;

  try {
    for (const pwr::DataElement* element : *metric.elements) {
      if (element == nullptr) continue;
      value.duration = zeroDuration ? 0 : TicksToNanoseconds(element->getDuration());
      value.value = ElementValue(metric, *element, value.duration);
      value.combination = CombinationOf(metric, *element, value.duration);
      if (row != nullptr && !row->descriptor.empty()) {
        value.descriptor = std::string(row->descriptor);
      } else {
        value.descriptor = element->getDescriptor() != nullptr ? element->getDescriptor()->getName() : std::string();
      }
      if (!deviceOverride.empty()) {
        value.device = deviceOverride;
      } else {
        value.device = element->getEntity() != nullptr ? m_deviceNames.Resolve(element->getEntity()) : std::string();
      }
      EmitValue(value);
    }
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

// What the values are measured in. A time quantity counts reference-clock
// ticks, which the records give as nanoseconds (a C-state residency, a
// transition's duration); an event's value is its count and a state's value
// its place in the metric's set, so those keep the quantity's text. A metric
// without a quantity has no unit: "N/A".
std::string QvlWriter::UnitOf(const MetricView& metric, const halvorix::MetricOverride* row) {
  if (row != nullptr && !row->unit.empty()) return std::string(row->unit);
  if (metric.quantity != nullptr && metric.quantity->toQuantity() == pwr::QUANTITY_TIME &&
      metric.type != pwr::Metric::TracedEvent && metric.states == nullptr) {
    return "ns";
  }
  if (metric.quantity != nullptr && !metric.quantity->toUnitsString().empty()) return metric.quantity->toUnitsString();
  return "N/A";
}

int QvlWriter::StatePosition(const MetricView& metric, const pwr::DataElement& element) {
  if (metric.type != pwr::Metric::SampledValue || metric.states == nullptr || !element.hasValue()) return -1;
  const auto found = std::find(metric.states->begin(), metric.states->end(), *element.getValue());
  return found == metric.states->end() ? -1 : static_cast<int>(found - metric.states->begin());
}

double QvlWriter::ElementValue(const MetricView& metric, const pwr::DataElement& element, uint64_t duration) const {
  const pwr::Metric::MetricType type = metric.type;
  if (type == pwr::Metric::TracedEvent) return 1.0;
  if (type == pwr::Metric::TracedValueTransition) return static_cast<double>(duration);
  if (!element.hasValue()) return 0.0;
  const pwr::Data& data = *element.getValue();
  double result = 0.0;
  switch (data.getType()) {
    case pwr::DataType::STRING:
      if (type == pwr::Metric::SampledValue) return static_cast<double>(duration);
      pwr::Data::convertToReal(&data).toReal(result);
      break;
    case pwr::DataType::HANDLE: {
      if (type != pwr::Metric::SampledValue) return 0.0;
      // A state of the metric's declared set is recorded by its place in the
      // set ("Not Reason" 0, "Reason" 1): its duration alone would read the
      // same for every state.
      const int position = StatePosition(metric, element);
      if (position >= 0) return static_cast<double>(position);
      const pwr::DataHandle* handle = nullptr;
      const bool named = data.toHandle(handle) == 0 && handle != nullptr &&
                         handle->getHandleType() == pwr::HANDLE_DATA_DESCRIPTOR &&
                         dynamic_cast<const pwr::DataDescriptor*>(handle) != nullptr && !handle->getName().empty();
      return named ? static_cast<double>(duration) : 0.0;
    }
    case pwr::DataType::INT_RANGE:
    case pwr::DataType::UINT_RANGE:
    case pwr::DataType::REAL_RANGE: {
      std::pair<double, double> range{0.0, 0.0};
      pwr::Data::convertToReal(&data).toRealRange(range);
      result = range.first;
      break;
    }
    default:
      pwr::Data::convertToReal(&data).toReal(result);
      break;
  }
  if (type == pwr::Metric::SampledResidency) {
    // A residency is a tick count; a negative one (a counter that went back) counts as none.
    return result > 0.0 ? static_cast<double>(TicksToNanoseconds(static_cast<uint64_t>(result))) : 0.0;
  }
  return result;
}

QvlWriter::Combination QvlWriter::CombinationOf(const MetricView& metric, const pwr::DataElement& element,
                                                uint64_t duration) {
  if (duration == 0) return Combination::None;
  switch (metric.type) {
    case pwr::Metric::SampledDelta:
    case pwr::Metric::SampledResidency:
    case pwr::Metric::TracedValueTransition:
      return Combination::Sum;
    case pwr::Metric::SampledValue: {
      // A state name's sample is the time spent in that state (see ElementValue);
      // a state of the metric's declared set is its place in the set, a level.
      if (!element.hasValue() || StatePosition(metric, element) >= 0) return Combination::None;
      const pwr::DataType type = element.getValue()->getType();
      return type == pwr::DataType::STRING || type == pwr::DataType::HANDLE ? Combination::Sum : Combination::None;
    }
    default:
      return Combination::None;
  }
}
