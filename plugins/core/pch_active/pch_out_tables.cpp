/*
 * Feeds the streams' data elements to engine metrics, or collects lane codes and prints them as
 * rows. For difference and instance tables, initialize() builds the metric from the header and
 * tags, so these are set before it, and samples are refused while there is no metric. After the
 * samples, finalize() closes the metric or prints the lane rows. m_metric is the pointer in use,
 * and m_ownedMetric holds the object only where the table made it. The lane table borrows its
 * metric, which has to stay alive until finalize() is done.
 */
#include "pch_active/pch_out_tables.h"

#include <algorithm>

#include "base/log.h"
#include "data/attribute.h"
#include "data/description.h"
#include "data/quantity.h"
#include "kit/metric_factory.h"
#include "messages/table_message.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr pwr::QuantityType c_notPowerGatedQuantity = static_cast<pwr::QuantityType>(8);

}  // namespace

const pwr::Attribute* makeDescriptionAttribute() {
    return pwr::Attribute::create("Description", nullptr, static_cast<pwr::AttributeType>(0));
}

OutTable::OutTable(const std::string& name, const std::string& method, std::unique_ptr<Property> property)
    : Unit(std::move(property)) {
    // The method is 0 for differences, 1 for instance values and 2 for both the static and the
    // lane table.
    setProperty(PROPERTY_METHOD, method);
    setProperty(PROPERTY_NAME, name);
}

pwr::Metric* OutTable::makeMetric_i(pwr::Metric::MetricType type, const pwr::SystemMetadata& system,
                                    const pwr::Quantity* quantity) {
    m_ownedMetric = kit::makeMetric(
        m_header, type, m_metricContainerTag, m_featureSwitchTag, system, quantity, [this](const char* reason) {
            PW_LOG_TAG("pch-active", PW_LOG_WARNING, "WARNING: Couldn't create metric %s: %s\n", m_header.c_str(),
                       reason);
        });
    // Null on failure; setData_i() then returns 1 for each element.
    m_metric = m_ownedMetric.get();
    return m_metric;
}

uint32_t OutTable::setData_i(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) {
    if (element == nullptr || m_metric == nullptr) {
        return 1;
    }
    return m_metric->setData(timestamp, *element, duration) == 0 ? 0 : 1;
}

DiffOutTable::DiffOutTable(const std::string& name, std::unique_ptr<Property> property)
    : OutTable(name, "0", std::move(property)) {}

int DiffOutTable::initialize(const pwr::SystemMetadata& system) {
    pwr::Metric* metric = makeMetric_i(pwr::Metric::SampledResidency, system, pwr::Quantity::time());
    if (metric == nullptr) {
        return 1;
    }
    if (!m_note.empty()) {
        metric->setPreMetricTextInfo(m_note);
    }
    metric->setEntityDescriptorCombinations(m_combinations);
    pwr::FieldDescription entityField(m_entityFieldName, "");
    // The DiffOutStream constructor tests the same condition before it adds the description value
    // to its entity. Flag and attribute need to be set before streams are built, so that both
    // sides agree.
    if (m_descriptionFlag && m_descriptionAttribute != nullptr) {
        entityField.addAttribute(m_descriptionAttribute);
    }
    metric->setEntityGroupInfo(entityField);
    metric->setDescriptorGroupInfo(pwr::FieldDescription(m_descriptorFieldName, ""));
    metric->setTimelineTableToDisplay(m_timelineType);
    return 0;
}

uint32_t DiffOutTable::setElement(uint64_t timestamp, pwr::DataElement* element) {
    return setData_i(timestamp, element, 0);
}

uint32_t DiffOutTable::setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) {
    return setData_i(timestamp, element, duration);
}

void DiffOutTable::finalize() {
    // A metric without samples is not finalized here, whereas InstOutTable finalizes its metric in
    // either case.
    if (m_metric != nullptr && !m_metric->isEmpty()) {
        m_metric->finalize();
    }
}

InstOutTable::InstOutTable(const std::string& name, std::unique_ptr<Property> property)
    : OutTable(name, "1", std::move(property)) {}

int InstOutTable::initialize(const pwr::SystemMetadata& system) {
    const pwr::Quantity* quantity = pwr::Quantity::create(c_notPowerGatedQuantity, "Not Power Gated", "Count", nullptr, 1.0);
    return makeMetric_i(pwr::Metric::SampledValue, system, quantity) == nullptr ? 1 : 0;
}

uint32_t InstOutTable::setElement(uint64_t timestamp, pwr::DataElement* element) {
    return setData_i(timestamp, element, 0);
}

uint32_t InstOutTable::setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) {
    return setData_i(timestamp, element, duration);
}

void InstOutTable::finalize() {
    if (m_metric != nullptr) {
        m_metric->finalize();
    }
}

StaticOutTable::StaticOutTable(const std::string& name, std::unique_ptr<Property> property)
    : OutTable(name, "2", std::move(property)) {}

// Codes start at 0, so a lane below the highest reported one prints code 0 when it got none of its
// own.
ModphyOutTable::ModphyOutTable(const std::string& name, WriterStream* stream, FunctionNames functionNames,
                               RateNames rateNames, std::unique_ptr<Property> property, uint64_t maxLanes,
                               const std::string& titlePrefix)
    : OutTable(name, "2", std::move(property)),
      m_stream(stream),
      m_maxLanes(maxLanes),
      m_titlePrefix(titlePrefix),
      m_functionNames(std::move(functionNames)),
      m_rateNames(std::move(rateNames)),
      m_functionCodes(maxLanes, 0),
      m_rateCodes(maxLanes, 0) {}

// Defined here because the header only forward-declares TableMessage, and unique_ptr needs the
// complete type to delete it.
ModphyOutTable::~ModphyOutTable() = default;

int ModphyOutTable::initialize(const pwr::SystemMetadata&) {
    // Only the row table is made here; the metric comes from setReferenceMetric(), and without it
    // finalize() prints nothing.
    m_laneTable = std::make_unique<pwr::TableMessage>(m_titlePrefix + " Physical Mode Lane Assignment", nullptr);
    return 0;
}

void ModphyOutTable::updateModPhyFunc(uint32_t lane, uint32_t code) {
    if (lane >= m_maxLanes) {
        return;
    }
    m_functionCodes[lane] = code;
    // Highest lane seen plus one, shared by both update methods: codes for lanes 0 and 5 give 6,
    // so six rows print.
    m_lanesUsed = std::max(m_lanesUsed, lane + 1);
}

void ModphyOutTable::updateModPhyRate(uint32_t lane, uint32_t code) {
    if (lane >= m_maxLanes) {
        return;
    }
    m_rateCodes[lane] = code;
    m_lanesUsed = std::max(m_lanesUsed, lane + 1);
}

void ModphyOutTable::finalize() {
    if (m_laneTable && m_metric != nullptr) {
        printModPhyReport_i();
    }
}

void ModphyOutTable::cleanup() {
    // Without the row table finalize() prints nothing, so cleanup() has to come after it. The
    // borrowed metric is only forgotten, not deleted.
    m_laneTable.reset();
    m_metric = nullptr;
    m_stream = nullptr;
}

void ModphyOutTable::printModPhyReport_i() {
    pwr::TableMessage& table = *m_laneTable;
    table.addField("Lane ID", pwr::DataType::STRING, false);
    table.addField("Lane Function", pwr::DataType::STRING, false);
    table.addField("LANE Rate", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    for (uint32_t lane = 0; lane < m_lanesUsed; ++lane) {
        const uint32_t function = m_functionCodes[lane];
        const uint32_t rate = m_rateCodes[lane];
        const auto functionName = m_functionNames.find(function);
        // Rate names depend on the function, so the key is the pair: rate 2 listed only for
        // function 3 is not found for function 4 and prints Unknown(2).
        const auto rateName = m_rateNames.find({function, rate});
        // One table object carries each row in turn, so its three fields are set before it is
        // handed to the metric.
        table.setFieldValue(0, "LANE" + std::to_string(lane));
        table.setFieldValue(1, functionName != m_functionNames.end() ? functionName->second
                                                                      : "Unknown(" + std::to_string(function) + ")");
        table.setFieldValue(2, rateName != m_rateNames.end() ? rateName->second : "Unknown(" + std::to_string(rate) + ")");
        m_metric->addStaticTableRowInfo(&table);
    }
}
