// Continuous-mode collection and the numbered flush files of the JSON writers.
#include "jsonwriter_plugin/continuous_writer.h"

#include <rapidjson/stringbuffer.h>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "jsonwriter_plugin/sample_number.h"
#include "messages/metric.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "writer/continuous_file_numbers.h"
#include "writer/text_message.h"

using jsonwriter::JsonWriter;
using jsonwriter::writeNumber;
using jsonwriter::writeText;

// Finds the values of a key, or appends the key with an empty list. Keys keep the order in which
// they were first added, and that is their order in the output. Adding a key again extends its
// list, which flushMetadata_i then writes as an array.
std::list<std::shared_ptr<ContinuousWriter::Metadata::Data>>& ContinuousWriter::Metadata::list_i(
    const std::string& key) {
    for (auto& [name, list] : values) {
        if (name == key) {
            return list;
        }
    }
    values.emplace_back(key, std::list<std::shared_ptr<Data>>());
    return values.back().second;
}

// The null child marks the entry as text for flushMetadata_i.
void ContinuousWriter::Metadata::add(const std::string& key, const std::string& text) {
    list_i(key).push_back(std::make_shared<Data>(Data{text, nullptr}));
}

// The child is shared, not copied, so what is added to it later still shows up here. A null child
// would be written as an empty text.
void ContinuousWriter::Metadata::add(const std::string& key, const std::shared_ptr<Metadata>& child) {
    list_i(key).push_back(std::make_shared<Data>(Data{std::string(), child}));
}

// Numbers are turned into text at this point, so flushMetadata_i handles them like any other text.
void ContinuousWriter::Metadata::add(const std::string& key, unsigned int number) { add(key, pwr::toString(number)); }
void ContinuousWriter::Metadata::add(const std::string& key, unsigned long number) { add(key, pwr::toString(number)); }
void ContinuousWriter::Metadata::add(const std::string& key, float number) { add(key, pwr::toString(number)); }
void ContinuousWriter::Metadata::add(const std::string& key, double number) { add(key, pwr::toString(number)); }

// Stores the clock values that later calls depend on: the frequency and scale convert durations
// and values of metrics, and the start count is the zero point of trace events. It therefore has
// to come before the metrics.
int ContinuousWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata& metadata = message.getSystemMetadata();
    m_clockFreqMHz = metadata.clockFreqMHz;
    m_clockScale = jsonwriter::microsPerTick(metadata.clockFreqMHz);
    m_startTsc = metadata.startTsc;
    return 0;
}

namespace {

// For nodes that do not belong to a metric. Where such an id is written, the cast to a signed
// 32-bit number makes it -1.
constexpr std::uint32_t c_noId = 0xFFFFFFFF;

}  // namespace

// Queues one sample for each element of the metric's data point; nothing is written until
// flushContinuousResults. A value that needs a descriptor but has none ends the call with 1, and
// the samples queued from earlier elements stay queued.
int ContinuousWriter::writeMessage(const pwr::Metric& metric) {
    const pwr::Metric::MetricType type = metric.getMetricType();
    const bool noDuration = jsonwriter::withoutDuration(type, metric.getQuantity());
    const pwr::Metric::DataPoint& point = metric.getData();
    const auto metricId = static_cast<std::int32_t>(metric.getMetricContainerId());
    for (const pwr::DataElement* element : point.elements) {
        const pwr::EntityHandle* entity = element->getEntity();
        const std::string entityText = entity != nullptr ? entity->getQualifiedName() : std::string();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const std::string descriptorText = descriptor != nullptr ? descriptor->getName() : std::string("N/A");
        const pwr::Data* value = element->getValue();

        std::string state;
        // For these two types the state comes from the value itself; for the others it comes from
        // the element's descriptor.
        if (type == pwr::Metric::TracedValueTransition || type == pwr::Metric::TracedEvent) {
            if (value != nullptr) {
                // The formatted text is only the starting point: it stays when the value does not
                // stand for a descriptor, gives way to the descriptor's state when one is found,
                // and is cleared when the lookup fails.
                value->toFormattedString(state);
                bool notDescriptor = false;
                const pwr::DataDescriptor* named = jsonwriter::descriptorOfValue(*value, notDescriptor);
                if (named != nullptr) {
                    state = jsonwriter::getDescriptorState(*named);
                } else if (notDescriptor) {
                    PW_LOG(2, "WARNING: Continuous writer plugin failed to retrieve descriptor\n");
                    state.clear();
                }
            }
        } else if (descriptor != nullptr) {
            state = jsonwriter::getDescriptorState(*descriptor);
        }

        // Metrics without a duration get 1.0, which goes into sampleNumber below and into the file
        // as the sample's duration.
        const double duration =
            noDuration ? 1.0 : static_cast<double>(jsonwriter::ticksToMicros(element->getDuration(), m_clockFreqMHz));
        const jsonwriter::SampleNumber number = jsonwriter::sampleNumber(type, value, duration, m_clockScale);
        if (number.source == jsonwriter::SampleNumber::Source::NotDescriptor) {
            PW_LOG(2, "WARNING: Unable to retrieve data descriptor \n");
            return 1;
        }
        // For these two sources the state chosen above is replaced by the value's text or the
        // descriptor's name, while number.value is still queued as the number.
        if (number.source == jsonwriter::SampleNumber::Source::Text) {
            value->toString(state);
        } else if (number.source == jsonwriter::SampleNumber::Source::Descriptor) {
            state = number.descriptor->getName();
        }

        // insert() reports true only the first time an id is seen, so a metric with three elements
        // queues three samples but one metadata node. A flush empties the pending list but not
        // this set, so later files can hold samples whose metadata went into an earlier file.
        if (m_metricsWithMetadataSent.insert(metric.getMetricContainerId()).second) {
            m_pendingMetadata.emplace_back(metric.getName(), makeMetricMetadata_i(metric));
        }
        // metricId is the same number as the metadata node's "ID", which is how a reader joins the
        // two lists.
        m_pendingSamples.emplace_back(metricId, entityText, descriptorText, state, point.timestamp, duration, number.value);
    }
    return 0;
}

// Builds the tree that writeHxjson_i writes for a metric. "States" and
// "Entity-Descriptor-Combinations" are added once per item under the same key, so none leaves the
// key out, one gives a plain value and several give an array.
std::shared_ptr<ContinuousWriter::Metadata> ContinuousWriter::makeMetricMetadata_i(const pwr::Metric& metric) const {
    // The feature tag (the constructor's fourth argument) names the node.
    auto node = std::make_shared<Metadata>(metric.getFeatureSwitchTag(), metric.getMetricContainerId());
    // Nested nodes need no name or id, since flushMetadata_i writes only their keys and values.
    auto quantityNode = std::make_shared<Metadata>(std::string(), c_noId);
    const pwr::Quantity* quantity = metric.getQuantity();
    if (quantity != nullptr) {
        quantityNode->add("Name", quantity->toQuantityString());
        // Residency metrics take a fixed unit text in place of the one their quantity reports.
        quantityNode->add("Units", metric.getMetricType() == pwr::Metric::SampledResidency
                                       ? std::string(jsonwriter::c_residencyUnits)
                                       : quantity->toUnitsString());
    } else {
        PW_LOG(2, "WARNING: no quantity so no units for %s?!\n", metric.getName().c_str());
        // Both keys are added even without a quantity, so "Quantity" has the same shape for every
        // metric.
        quantityNode->add("Name", std::string());
        quantityNode->add("Units", std::string());
    }
    node->add("Quantity", quantityNode);
    node->add("Type", jsonwriter::getTypeString(metric.getMetricType()));
    for (const pwr::Data& state : metric.getFiniteSetValues()) {
        std::string text;
        state.toFormattedString(text);
        node->add("States", text);
    }
    for (const pwr::Metric::EntityDescCombo& combo : metric.getEntityDescriptorCombinations()) {
        auto comboNode = std::make_shared<Metadata>(std::string(), c_noId);
        comboNode->add("Entity", combo.entity != nullptr ? combo.entity->getQualifiedName() : std::string());
        // A combination without a descriptor has no "Descriptor" key at all, whereas a missing
        // entity is still written, as an empty text.
        if (combo.descriptor != nullptr) {
            auto descriptorNode = std::make_shared<Metadata>(std::string(), c_noId);
            descriptorNode->add("Name", combo.descriptor->getName());
            std::string attribute;
            jsonwriter::getFirstDataAttributeAsString(combo.descriptor, &attribute);
            descriptorNode->add("AttributeValue", attribute);
            comboNode->add("Descriptor", descriptorNode);
        }
        node->add("Entity-Descriptor-Combinations", comboNode);
    }
    return node;
}

namespace {

// Builds the node that flushContinuousResults puts in front of the metrics' metadata, with the
// platform, operating system and collection details each in a child object of their own.
std::shared_ptr<ContinuousWriter::Metadata> makeSystemMetadata(const pwr::SystemMetadata& metadata,
                                                               const pwr::CPUMetadata& cpu) {
    using Node = ContinuousWriter::Metadata;
    auto platform = std::make_shared<Node>(std::string(), c_noId);
    platform->add("Platform ID", static_cast<unsigned int>(cpu.platformId));
    // The key's spelling is what readers of these files look for.
    platform->add("Plaform Name", metadata.platformName);
    platform->add("CPU Name", metadata.getFormattedCPUCodeName());
    platform->add("CPU Native Name", metadata.getCPUNativeModelName(cpu.model));
    platform->add("PCH Name", metadata.getFormattedPCHDeviceNamesStr(metadata.platformName));
    platform->add("Host Name", metadata.hostName);
    const pwr::TopTree& topology = cpu.getCPUTopology();
    // The casts select one of the add() overloads, which take unsigned int, unsigned long, float
    // or double; another integer type would be ambiguous.
    platform->add("Num Packages", static_cast<unsigned long>(topology.getNumPackages()));
    platform->add("Num Modules", static_cast<unsigned long>(topology.getNumModules()));
    platform->add("Num Cores", static_cast<unsigned long>(topology.getNumCores()));
    platform->add("Num Threads", static_cast<unsigned long>(topology.getNumThreads()));
    platform->add("HFM Frequency MHz", cpu.hfmFreqMHz);
    platform->add("LFM Frequency MHz", cpu.lfmFreqMHz);
    platform->add("CPU Frequency MHz", cpu.baseOperatingFreqMHz);
    platform->add("Bus Frequency MHz", cpu.busFreqMHz);

    auto os = std::make_shared<Node>(std::string(), c_noId);
    os->add("OS Name", metadata.osName);
    os->add("OS Type", metadata.osType);
    os->add("OS Version", metadata.osVersion);

    auto tool = std::make_shared<Node>(std::string(), c_noId);
    tool->add("Collection Start Timestamp", static_cast<unsigned long>(metadata.startTsc));
    tool->add("Collection Stop Timestamp", static_cast<unsigned long>(metadata.stopTsc));
    tool->add("Collection Duration", metadata.getCollectionDurationSec());

    // With no name and no id, this node appears in the file with an empty "FeatureName" and an
    // "ID" of -1.
    auto node = std::make_shared<Node>(std::string(), c_noId);
    node->add("Platform", platform);
    node->add("OS", os);
    node->add("Halvorix", tool);
    return node;
}

}  // namespace

// Writes everything pending to one new numbered file. Returns 1 when the file was written and 0
// when it was not; in the second case the samples and metric metadata stay queued for the next
// flush.
int ContWriter::flushContinuousResults(const pwr::SystemMetadata& metadata) {
    const pwr::CPUMetadata* cpu = metadata.getCPUMetadata();
    // Leaves before a file number is asked for and with the queues untouched.
    if (cpu == nullptr) {
        return 0;
    }
    // The extension alone chooses the layout: trace events for ".json", the metadata and data
    // lists for anything else.
    const bool traceEvents = m_extension == ".json";
    const uint64_t number = pwr::nextContinuousFileNumber(m_extension);
    // A base of "run", number 3 and ".json" give "run_3.json".
    const std::string path = m_outputBase + "_" + std::to_string(number) + m_extension;

    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    if (traceEvents) {
        writeTraceEvents_i(writer);
    } else {
        // Made anew at each flush and put first, so every file of this layout describes the
        // system, even when it has no new metrics.
        m_pendingMetadata.insert(m_pendingMetadata.begin(), {"SystemMetadata", makeSystemMetadata(metadata, *cpu)});
        writeHxjson_i(writer);
    }
    if (jsonwriter::writeOutputFile(path, buffer.GetString(), buffer.GetSize()) != 0) {
        if (!traceEvents) {
            // Takes out the system node inserted above; otherwise the next attempt would write it
            // twice.
            m_pendingMetadata.erase(m_pendingMetadata.begin());
        }
        return 0;
    }
    // Reported only after a successful write, so a failed attempt does not count as a written
    // file.
    pwr::continuousFileWritten(m_extension, number);
    // Trace event files have no place for metadata, so there the queued nodes are dropped without
    // being written.
    m_pendingMetadata.clear();
    m_pendingSamples.clear();
    return 1;
}

// Writes a node's keys and values into the object the caller has already opened, calling itself
// for child nodes. The node's own name and id are left to the caller.
void ContWriter::flushMetadata_i(const Metadata* node, JsonWriter& writer) const {
    if (node == nullptr) {
        return;
    }
    for (const auto& [key, list] : node->values) {
        // A key with no value after it would make the JSON invalid.
        if (list.empty()) {
            continue;
        }
        writeText(writer, key);
        // One value is written bare and two or more as an array, so a metric with one state gets
        // "States" as a text and one with two gets a list. Readers must accept both forms.
        if (list.size() > 1) {
            writer.StartArray();
        }
        for (const auto& value : list) {
            if (value->child) {
                writer.StartObject();
                flushMetadata_i(value->child.get(), writer);
                writer.EndObject();
            } else {
                writeText(writer, value->text);
            }
        }
        if (list.size() > 1) {
            writer.EndArray();
        }
    }
}

// Writes two lists: "Metadata", one object per pending node, and "Data", one object per sample.
void ContWriter::writeHxjson_i(JsonWriter& writer) const {
    writer.StartObject();
    writer.Key("Metadata");
    writer.StartArray();
    for (const auto& [name, node] : m_pendingMetadata) {
        writer.StartObject();
        writer.Key("FeatureName");
        // The node carries the feature tag, while the pair's first part is the metric's name, or
        // "SystemMetadata" for the system node.
        writeText(writer, node->name);
        writer.Key("Name");
        writeText(writer, name);
        writer.Key("ID");
        writer.Int(static_cast<std::int32_t>(node->id));
        // Adds the node's keys to the same object, beside "FeatureName", "Name" and "ID".
        flushMetadata_i(node.get(), writer);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("Data");
    writer.StartArray();
    for (const Data& sample : m_pendingSamples) {
        writer.StartObject();
        writer.Key("ID");
        writer.Int(sample.metricId);
        writer.Key("Entity");
        writeText(writer, sample.entity);
        writer.Key("Descriptor");
        writeText(writer, sample.descriptor);
        writer.Key("State");
        writeText(writer, sample.state);
        writer.Key("Timestamp");
        // The raw counter value, unlike "ts" in the trace layout, which counts microseconds from
        // the start of the collection.
        writer.Uint64(sample.timestamp);
        writer.Key("Duration");
        writeNumber(writer, sample.duration);
        writer.Key("Value");
        writeNumber(writer, sample.value);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

// Writes each sample as a complete event, phase "X", which carries its start and its length
// together and so needs no matching end event.
void ContWriter::writeTraceEvents_i(JsonWriter& writer) const {
    writer.StartObject();
    writer.Key("traceEvents");
    writer.StartArray();
    for (const Data& sample : m_pendingSamples) {
        writer.StartObject();
        writer.Key("name");
        writeText(writer, sample.entity);
        writer.Key("ph");
        writer.String("X");
        // Trace viewers read "ts" in microseconds, like "dur".
        writer.Key("ts");
        // The counts are unsigned, so a sample from before the start would wrap round to a huge
        // time. It is put at 0 instead: with a start of 1000, a time stamp of 1500 gives 500 ticks
        // and one of 900 gives 0.
        const std::uint64_t sinceStart = sample.timestamp >= m_startTsc ? sample.timestamp - m_startTsc : 0;
        writer.Uint64(jsonwriter::ticksToMicros(sinceStart, m_clockFreqMHz));
        writer.Key("dur");
        writeNumber(writer, sample.duration);
        writer.Key("pid");
        // The metric's id stands in for a process id and the thread is fixed at 1, so trace
        // viewers group the events by metric.
        writer.Int(sample.metricId);
        writer.Key("tid");
        writer.Int(1);
        writer.Key("args");
        writer.StartObject();
        // The key is the same for every metric, whatever its quantity.
        writer.Key("power");
        writeNumber(writer, sample.value);
        writer.Key("state");
        writeText(writer, sample.state);
        writer.EndObject();
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}
