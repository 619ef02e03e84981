// One output table of the generic metric plug-in: a named set of elements
// reported together as one metric. The configuration defines a group through
// its REPORT- tokens; the group then takes its elements, declares its table
// and turns every message it is given into samples (plain values, mapped
// states, or residencies with an inferred remainder).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "generic_metric/token_model.h"
#include "generic_metric/value_handlers.h"

class WriterStream;
namespace pwr {
class DataDescriptor;
class EntityHandle;
class Metric;
class SystemMetadata;
}  // namespace pwr

namespace generic {

class Element;

// The keys a group accepts (the REPORT- vocabulary) and their allowed values.
class GroupTokens : public TokenHolder {
public:
    GroupTokens();

    static bool isValidToken(const std::string& key, const std::string& value);
    static void getRequiredTokenNames(std::vector<std::string>& out);
    static std::vector<std::string> getTokenValueDependencies(const std::string& key, const std::string& value);
};

class Group : public GroupTokens {
public:
    // Message key of an element without a source (a residency group's remainder).
    static constexpr int64_t c_inferredKey = -1;

    explicit Group(const std::string& name);
    ~Group() override;

    // Applies one token (bare name such as "SEMANTIC"); 0 accepted, 1 refused.
    int set(const std::string& token, const std::string& value);
    // 0 for "TIME" .. 13 for "THROUGHPUT" (see the table in the source); 0 for other texts.
    static uint32_t getQuantityTypeForStr_i(const std::string& name);
    // 1.0 unless a residency group has a rule that evaluates.
    double getTSCScalingFactor_i() const;

    // Adds an element under a message key (c_inferredKey: the inferred element); 0 or -1.
    int addElement(Element* element, int64_t key);
    // Declares the table on the first call; later calls start a new run. False after an error line.
    bool createMetricTable(const pwr::SystemMetadata& system, WriterStream* stream, const std::string& switchName);
    // Handles one message of `key` at `tsc`; false after an error line.
    bool handle(uint64_t tsc, int64_t key);
    // Finalises the table, or sends the no-data note when it holds no data.
    bool finalize();

    const std::string& getName() const { return m_name; }
    const pwr::PWSet<std::string>& getElementNames() const { return m_elementNames; }
    std::string getTokenValue(const std::string& token) const;
    const pwr::Metric* getMetric() const { return m_metric.get(); }
    bool isResidency() const { return m_residency; }
    HandlerType getElementHandlerType() const { return m_handlerType; }
    void setClockFrequency(float mhz) { m_clockMHz = mhz; }
    const pwr::EntityHandle* getEntity() const { return m_entity; }

private:
    int setSemantic_i(const std::string& value);
    std::string legendText_i() const;
    void declareFiniteSet_i();
    bool putValue_i(Element& element, double value, uint64_t tsc);
    bool emitCycle_i(uint64_t tsc);

    std::string m_name;
    std::map<int64_t, std::vector<Element*>> m_elements;
    Element* m_inferred = nullptr;
    pwr::PWSet<std::string> m_elementNames;
    uint64_t m_firstTsc = 0;
    uint64_t m_lastTsc = 0;
    std::map<int64_t, uint64_t> m_lastTscByKey;
    float m_clockMHz = 0.0f;
    HandlerType m_handlerType = static_cast<HandlerType>(3);
    std::unique_ptr<ResHandler> m_resHandler;
    uint16_t m_cycleCount = 0;
    std::unique_ptr<pwr::Metric> m_metric;
    const pwr::EntityHandle* m_entity = nullptr;
    bool m_residency = false;
    bool m_firstEmission = true;
    bool m_unsigned = false;
    std::map<double, const pwr::DataDescriptor*> m_finiteSet;
    bool m_haveScalingFactor = false;
    double m_scalingFactor = 1.0;
};

}  // namespace generic
