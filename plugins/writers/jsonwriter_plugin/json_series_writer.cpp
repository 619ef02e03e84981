// Series building and the continuous-mode hand-over shared by the JSON trace writers.
#include "jsonwriter_plugin/json_series_writer.h"

#include <unordered_map>

#include "base/log.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "jsonwriter_plugin/json_routines.h"
#include "jsonwriter_plugin/sample_number.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"

namespace {

// Lives as long as the program, so the metric loop can bind a reference to it for elements without
// an entity.
const std::string c_noName;

// Unpacks major, minor and patch from one number: 0x020304 gives "2.3.4". The major part takes all
// the upper 16 bits.
std::string versionText(std::uint32_t version) {
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

}  // namespace

JsonSeriesWriter::JsonSeriesWriter(const std::string& uuid, const std::string& extension)
    : WriterPlugin(uuid), m_extension(extension) {}

JsonSeriesWriter::~JsonSeriesWriter() = default;

int JsonSeriesWriter::init(const std::string& base, bool continuous) {
    m_outputFileName = base + m_extension;
    m_continuous = continuous;
    // The series go before the arena is reset, because their destructors still visit points stored
    // in its chunks. The key map goes with them, as it holds plain pointers to the series.
    m_series.clear();
    m_seriesByKey.clear();
    m_pointMemory.reset();
    m_flusher.reset();
    if (continuous) {
        m_flusher = std::make_unique<ContWriter>(base);
    }
    return 0;
}

// In continuous mode the flusher finishes the run; otherwise the series collected so far are
// written as the document.
int JsonSeriesWriter::fini() {
    if (m_continuous && m_flusher) {
        return m_flusher->fini();
    }
    return writeDocument_i();
}

int JsonSeriesWriter::flushContinuousResults(const pwr::SystemMetadata& metadata) {
    // init creates the flusher only in continuous mode, so a call in any other mode fails with 1.
    if (!m_flusher) {
        return 1;
    }
    m_flusher->setExtension(m_extension);
    return m_flusher->flushContinuousResults(metadata);
}

int JsonSeriesWriter::writeMessage(const pwr::TextMessage&) { return 0; }

// Has to arrive before the metrics: the start timestamp, clock and entity names set here are what
// their times and series names are computed from. These are set in continuous mode too, before the
// message is passed on.
int JsonSeriesWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata& metadata = message.getSystemMetadata();
    // Only the address is kept, so the metadata must stay alive for as long as the writer uses it.
    m_systemMetadata = &metadata;
    m_entityNames.reset(metadata);
    m_collectionStartTimestamp = metadata.startTsc;
    m_clockFreqMHz = metadata.clockFreqMHz;
    m_clockScale = jsonwriter::microsPerTick(metadata.clockFreqMHz);
    if (m_continuous && m_flusher) {
        return m_flusher->writeMessage(message);
    }
    m_commandLine.clear();
    for (const std::string& word : metadata.commandLine) {
        // Each word is preceded by a space, so the text of a non-empty command line starts with
        // one.
        m_commandLine += " " + word;
    }
    m_toolVersion = versionText(metadata.appVersion);
    m_driverVersion = versionText(metadata.driverVersion);
    return 0;
}

// Turns one batch into points. The batch timestamp is the common end of its elements, and each
// start is that end minus the element's duration. For each element the state text and number are
// worked out first, then the series is found or created and the value stored. In continuous mode
// the metric goes to the flusher and no series is built.
int JsonSeriesWriter::writeMessage(const pwr::Metric& metric) {
    if (m_continuous && m_flusher) {
        return m_flusher->writeMessage(metric);
    }
    const pwr::Metric::MetricType type = metric.getMetricType();
    const pwr::Metric::DataPoint& batch = metric.getData();
    // The timestamps are unsigned, so a batch stamped before the start would wrap to a huge time;
    // it counts as time 0 instead.
    const std::uint64_t sinceStart =
        batch.timestamp > m_collectionStartTimestamp ? batch.timestamp - m_collectionStartTimestamp : 0;
    const std::uint64_t end = jsonwriter::ticksToMicros(sinceStart, m_clockFreqMHz);
    const bool traced = type == pwr::Metric::TracedValueTransition || type == pwr::Metric::TracedEvent;
    const bool measuredDuration = !jsonwriter::withoutDuration(type, metric.getQuantity());
    Series* previous = nullptr;
    for (const pwr::DataElement* element : batch.elements) {
        const pwr::EntityHandle* entity = element->getEntity();
        const std::string& entityName = entity != nullptr ? m_entityNames.nameOf(*entity) : c_noName;
        std::string state = jsonwriter::getState(element, traced);
        // Elements without a measured duration get a slice of one microsecond.
        const std::uint64_t duration =
            measuredDuration ? jsonwriter::ticksToMicros(element->getDuration(), m_clockFreqMHz) : 1;
        const pwr::Data* value = element->getValue();

        const jsonwriter::SampleNumber number =
            jsonwriter::sampleNumber(type, value, static_cast<double>(duration), m_clockScale);
        if (number.source == jsonwriter::SampleNumber::Source::NotDescriptor) {
            PW_LOG(2, "WARNING: Unable to retrieve data descriptor\n");
            // Stops the batch here; points added for its earlier elements remain.
            return 1;
        }
        if (number.source == jsonwriter::SampleNumber::Source::Text) {
            value->toString(state);
        } else if (number.source == jsonwriter::SampleNumber::Source::Descriptor) {
            state = number.descriptor->getName();
        }
        // Deltas and plain sampled numbers are one series each; the others list their states.
        const bool hasStates = type != pwr::Metric::SampledDelta &&
                               !(type == pwr::Metric::SampledValue &&
                                 number.source == jsonwriter::SampleNumber::Source::Number);

        const bool delta = type == pwr::Metric::SampledDelta;
        // A delta metric has one series per state, so the state takes the place of the entity name
        // in the lookup.
        const std::string& name = delta ? state : entityName;
        Series* series = findSeries_i(metric, element, name);
        if (series == nullptr) {
            series = addSeries(delta ? entityName + " " + state : entityName, name, metric, element, hasStates);
        }
        // Neighbouring elements of the same series share one point: the first sets the time slice
        // and the later ones only add their values. An element of another series in between starts
        // a new point.
        if (series == previous) {
            series->appendData(state, number.value);
        } else {
            // Keeps the start from wrapping below zero: end 5 with duration 8 starts at 0.
            const std::uint64_t start = end > duration ? end - duration : 0;
            if (number.range) {
                series->addData(start, end, state, number.value, number.high);
            } else {
                series->addData(start, end, state, number.value);
            }
        }
        previous = series;
    }
    return 0;
}

// A series is identified by metric container, entity id and name, with 0 as the id when there is
// no entity. The key only views the name, so this lookup, made for each element, builds no string.
// Returns null when there is no such series.
Series* JsonSeriesWriter::findSeries_i(const pwr::Metric& metric, const pwr::DataElement* element,
                                       const std::string& name) const {
    const pwr::EntityHandle* entity = element->getEntity();
    const std::tuple<std::uint32_t, std::uint64_t, std::string_view> key{
        metric.getMetricContainerId(), entity != nullptr ? entity->getId() : 0, name};
    const auto found = m_seriesByKey.find(key);
    return found != m_seriesByKey.end() ? found->second : nullptr;
}

Series* JsonSeriesWriter::addSeries(const std::string& key, const std::string& name, const pwr::Metric& metric,
                                    const pwr::DataElement* element, bool hasStates) {
    const pwr::EntityHandle* entity = element->getEntity();
    const std::uint64_t entityId = entity != nullptr ? entity->getId() : 0;
    const auto lookup = std::make_tuple(metric.getMetricContainerId(), entityId, name);
    const auto found = m_seriesByKey.find(lookup);
    // An existing series is returned unchanged, and the key text and hasStates passed in are then
    // ignored.
    if (found != m_seriesByKey.end()) {
        return found->second;
    }
    std::vector<JsonUnit> units;
    const pwr::Quantity* quantity = metric.getQuantity();
    if (quantity != nullptr && metric.getMetricType() == pwr::Metric::SampledResidency) {
        units.emplace_back(quantity->toQuantityString(), jsonwriter::c_residencyUnits, 1.0, false);
    } else if (quantity != nullptr) {
        // The metric's own unit comes first with factor 1.0. If the quantity converts to a rate,
        // that follows as a second unit with its factor and is marked as calculated.
        units.emplace_back(quantity->toQuantityString(), quantity->toUnitsString(), 1.0,
                           jsonwriter::isRateQuantity(quantity));
        const pwr::Quantity* rate = nullptr;
        double factor = 1.0;
        if (quantity->getRateConversion(rate, factor) == 0 && rate != nullptr) {
            units.emplace_back(rate->toQuantityString(), rate->toUnitsString(), factor, true);
        }
    }
    // Each series has its own allocation, so the pointers in m_seriesByKey and those returned to
    // callers stay valid while m_series grows.
    m_series.push_back(std::make_unique<Series>(metric.getName(), units, key, name, metric.getMetricType(), hasStates,
                                                &m_pointMemory));
    Series& series = *m_series.back();
    m_seriesByKey.emplace(lookup, &series);

    // States the metric declares are numbered before any sample arrives, so their ids follow the
    // declared order and a state never sampled is still listed. Values without a descriptor or
    // text are skipped, and a repeated text keeps its first id.
    std::map<unsigned int, std::string> declared;
    for (const pwr::Data& value : metric.getFiniteSetValues()) {
        bool notDescriptor = false;
        const pwr::DataDescriptor* descriptor = jsonwriter::descriptorOfValue(value, notDescriptor);
        std::string text;
        if (descriptor != nullptr && jsonwriter::getFirstDataAttributeAsString(descriptor, &text) == 0) {
            declared[series.getStateId(text)] = text;
        }
    }
    // Called once per new series, after it is registered and its declared states have ids.
    seriesCreated_i(series, declared);
    return &series;
}

// Categories come in the order of their first series, and series keep their order within each:
// categories A, B, A give A with the first and third series, then B with the second. The pointers
// still belong to m_series and end with the next init.
std::vector<std::pair<std::string, std::vector<Series*>>> JsonSeriesWriter::seriesByCategory_i() const {
    std::vector<std::pair<std::string, std::vector<Series*>>> categories;
    // Maps a category to its position, not its address, because the vector may move its elements
    // as it grows.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& series : m_series) {
        const auto [it, inserted] = index.emplace(series->getCategory(), categories.size());
        if (inserted) {
            categories.emplace_back(series->getCategory(), std::vector<Series*>());
        }
        categories[it->second].second.push_back(series.get());
    }
    return categories;
}
