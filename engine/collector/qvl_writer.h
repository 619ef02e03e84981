// Common base of the engine's record writers ("qv-bin", "qv-text",
// "data-callback"): turns the engine's metric messages into metric values
// with a name, device, descriptor, unit, wall-clock timestamp and duration,
// numbers every distinct metric, describes it for the telemetry library and
// keeps the device naming of the current system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/metric_id_creator.h"
#include "metric_overrides.h"
#include "device_name_resolver.h"
#include "messages/metric.h"
#include "package_device_renamer.h"
#include "plugins/writer_plugin.h"
#include "qvl_data_bundle.h"

namespace pwr {
class DataElement;
class EntityHandle;
class Quantity;
}  // namespace pwr

class QvlWriter : public WriterPlugin {
 public:
  // What the conversion reads of one metric message.
  struct MetricView {
    std::string name;
    pwr::Metric::MetricType type = pwr::Metric::SampledValue;
    const pwr::Quantity* quantity = nullptr;
    uint64_t timestamp = 0;  // reference-clock ticks
    const std::vector<pwr::DataElement*>* elements = nullptr;
    const std::vector<pwr::Data>* states = nullptr;  // the metric's declared set of values, if any
  };

  // How two samples of one metric in one period make one sample over both: the
  // time spent in a state and a counter's delta accumulate and add up; a level
  // (also a state's place in the metric's declared set) and a traced event
  // stand on their own.
  enum class Combination : uint8_t { None, Sum };

  // One converted value, as the writers emit it.
  struct MetricValue {
    std::string name;
    std::string device;
    std::string descriptor;
    std::string unit;
    double value = 0.0;
    uint64_t timestamp = 0;  // wall-clock nanoseconds
    uint64_t duration = 0;   // nanoseconds
    Combination combination = Combination::None;
  };

  // Throws std::invalid_argument / std::runtime_error when no time reference can be made.
  explicit QvlWriter(const std::string& uuid);

  using WriterPlugin::writeMessage;
  // Keeps the system for device naming; 0, or 1 when a standard exception stopped it.
  int writeMessage(const pwr::SystemMessage& message) override;
  // Converts every data element and emits it; 0, or 1 when a standard
  // exception stopped the message (what was emitted before stays).
  int writeMessage(const pwr::Metric& metric) override;
  int ConvertMetric(const MetricView& metric);

  static uint64_t GetTimestampInTicks();
  static uint64_t GetTimestampFreqHz();

  MetricDescriptionRecord MakeMetricDescriptionRecord(uint64_t id, const std::string& name, const std::string& device,
                                                      const std::string& descriptor, const std::string& unit) const;
  halvorix::MetricIdCreator& GetMetricIdCreator() { return m_idCreator; }
  // Reference-clock ticks as nanoseconds (exact when one tick is one nanosecond).
  uint64_t TicksToNanoseconds(uint64_t ticks) const;

 protected:
  virtual void EmitValue(const MetricValue& value) = 0;
  // Replaces the time reference (tests pin it to get reproducible timestamps).
  void SetTimeReference(uint64_t ticks, uint64_t nanoseconds) {
    m_referenceTicks = ticks;
    m_referenceNanoseconds = nanoseconds;
  }

 private:
  double ElementValue(const MetricView& metric, const pwr::DataElement& element, uint64_t duration) const;
  static std::string UnitOf(const MetricView& metric, const halvorix::MetricOverride* row);
  static Combination CombinationOf(const MetricView& metric, const pwr::DataElement& element, uint64_t duration);
  // The place of a sampled value in the metric's declared set of values; -1 when it has none there.
  static int StatePosition(const MetricView& metric, const pwr::DataElement& element);

  const pwr::SystemMetadata* m_systemMetadata = nullptr;
  uint64_t m_referenceTicks = 0;
  uint64_t m_referenceNanoseconds = 0;
  double m_nanosecondsPerTick = 1.0;
  halvorix::MetricIdCreator m_idCreator;
  halvorix::DeviceNameResolver<pwr::EntityHandle> m_deviceNames;
  halvorix::PackageDeviceRenamer m_packageRenamer;
};
