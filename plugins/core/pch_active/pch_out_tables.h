// Output tables of the chipset IP-active reports: each wraps one engine metric
// (residency of counter differences, instantaneous values) or, for the MODPHY
// lane report, prints static rows through the reference table's metric. The
// output streams hand their data elements to their table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "messages/metric.h"
#include "pch_active/pch_units.h"

class WriterStream;
namespace pwr {
class Attribute;
class SystemMetadata;
class TableMessage;
}  // namespace pwr

// A new "Description" attribute, which difference tables expect of their
// entities. Attributes live in the id registry of one collection, so the
// reports make one per report set-up and hand it to their tables.
const pwr::Attribute* makeDescriptionAttribute();

class OutTable : public Unit {
public:
    OutTable(const std::string& name, const std::string& method, std::unique_ptr<Property> property);

    // 0 when the table is ready for samples; 1 when its metric cannot be made.
    virtual int initialize(const pwr::SystemMetadata& system) = 0;
    // 0 accepted, 1 refused.
    virtual uint32_t setElement(uint64_t timestamp, pwr::DataElement* element) = 0;
    virtual uint32_t setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) = 0;
    virtual void setTableHeader(const std::string& header) { m_header = header; }
    virtual void finalize() = 0;
    virtual void cleanup() = 0;

    pwr::Metric* metric() const { return m_metric; }
    const std::string& header() const { return m_header; }
    void setTags(const std::string& metricContainerTag, const std::string& featureSwitchTag) {
        m_metricContainerTag = metricContainerTag;
        m_featureSwitchTag = featureSwitchTag;
    }
    const std::string& note() const { return m_note; }
    void appendNote(const std::string& text) { m_note += text; }

protected:
    // Makes the table's metric (kept in m_ownedMetric); null with a warning when the engine cannot give one.
    pwr::Metric* makeMetric_i(pwr::Metric::MetricType type, const pwr::SystemMetadata& system,
                              const pwr::Quantity* quantity);
    uint32_t setData_i(uint64_t timestamp, pwr::DataElement* element, uint64_t duration);

    pwr::Metric* m_metric = nullptr;
    std::unique_ptr<pwr::Metric> m_ownedMetric;
    std::string m_header;
    std::string m_metricContainerTag;
    std::string m_note;
    std::string m_featureSwitchTag;
};

class DiffOutTable : public OutTable {
public:
    DiffOutTable(const std::string& name, std::unique_ptr<Property> property);

    int initialize(const pwr::SystemMetadata& system) override;
    uint32_t setElement(uint64_t timestamp, pwr::DataElement* element) override;
    uint32_t setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) override;
    void finalize() override;
    void cleanup() override {}

    bool descriptionFlag() const { return m_descriptionFlag; }
    void setDescriptionFlag(bool flag) { m_descriptionFlag = flag; }
    const pwr::Attribute* descriptionAttribute() const { return m_descriptionAttribute; }
    void setDescriptionAttribute(const pwr::Attribute* attribute) { m_descriptionAttribute = attribute; }
    void addCombination(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor) {
        m_combinations.push_back({entity, descriptor});
    }
    const std::vector<pwr::Metric::EntityDescCombo>& combinations() const { return m_combinations; }
    void setFieldNames(const std::string& entityField, const std::string& descriptorField) {
        m_entityFieldName = entityField;
        m_descriptorFieldName = descriptorField;
    }
    void setTimelineTableType(pwr::TimelineTableType type) { m_timelineType = type; }
    pwr::TimelineTableType timelineTableType() const { return m_timelineType; }

private:
    bool m_descriptionFlag = false;
    const pwr::Attribute* m_descriptionAttribute = nullptr;
    std::vector<pwr::Metric::EntityDescCombo> m_combinations;
    std::string m_entityFieldName;
    std::string m_descriptorFieldName;
    pwr::TimelineTableType m_timelineType = pwr::TimelineTimeAndPercentage;
};

class InstOutTable : public OutTable {
public:
    InstOutTable(const std::string& name, std::unique_ptr<Property> property);

    int initialize(const pwr::SystemMetadata& system) override;
    uint32_t setElement(uint64_t timestamp, pwr::DataElement* element) override;
    uint32_t setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) override;
    void finalize() override;
    void cleanup() override {}
};

// Accepts and discards everything.
class StaticOutTable : public OutTable {
public:
    StaticOutTable(const std::string& name, std::unique_ptr<Property> property);

    int initialize(const pwr::SystemMetadata&) override { return 0; }
    uint32_t setElement(uint64_t, pwr::DataElement*) override { return 0; }
    uint32_t setElement(uint64_t, pwr::DataElement*, uint64_t) override { return 0; }
    void finalize() override {}
    void cleanup() override {}
};

// The MODPHY lane assignment: function and rate codes per lane, printed as
// static rows with the reference table's metric (borrowed, never freed here).
class ModphyOutTable : public OutTable {
public:
    using FunctionNames = std::map<uint32_t, std::string>;
    using RateNames = std::map<std::pair<uint32_t, uint32_t>, std::string>;

    ModphyOutTable(const std::string& name, WriterStream* stream, FunctionNames functionNames, RateNames rateNames,
                   std::unique_ptr<Property> property, uint64_t maxLanes, const std::string& titlePrefix);
    ~ModphyOutTable() override;

    int initialize(const pwr::SystemMetadata& system) override;
    uint32_t setElement(uint64_t, pwr::DataElement*) override { return 0; }
    uint32_t setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t) override {
        return setElement(timestamp, element);
    }
    void finalize() override;
    void cleanup() override;

    void setReferenceMetric(pwr::Metric* metric) { m_metric = metric; }
    void updateModPhyFunc(uint32_t lane, uint32_t code);
    void updateModPhyRate(uint32_t lane, uint32_t code);
    uint64_t maxLanes() const { return m_maxLanes; }
    uint32_t lanesUsed() const { return m_lanesUsed; }

private:
    void printModPhyReport_i();

    std::unique_ptr<pwr::TableMessage> m_laneTable;
    WriterStream* m_stream;
    uint32_t m_lanesUsed = 0;
    uint64_t m_maxLanes;
    std::string m_titlePrefix;
    FunctionNames m_functionNames;
    RateNames m_rateNames;
    std::vector<uint32_t> m_functionCodes;
    std::vector<uint32_t> m_rateCodes;
};
