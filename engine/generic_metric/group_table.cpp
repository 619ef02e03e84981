// Group tables and sample handling: the elements of a group, the metric it
// declares to the writers and the samples it makes of every message.
#include <cmath>
#include <exception>

#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "environment/plugin_environment.h"
#include "generic_metric/element.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/group.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"
#include "writer/text_message.h"

namespace generic {

namespace {

// Tick counts are whole and not negative: fractions are dropped, negative and
// NaN values give 0 and values past the 64-bit range the largest count.
uint64_t ticks(double value) {
    // Written as a negated test so that NaN, for which value > 0.0 is false, ends up here too.
    if (!(value > 0.0)) {
        return 0;
    }
    // This is 2^64, the first value that doesn't fit. UINT64_MAX has no exact double, and casting
    // an out-of-range double is undefined, so the bound is tested before the cast.
    if (value >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

// Null means that no quantity is known for the type, which includes an unset type;
// createMetricTable passes it on as it is. COUNT alone uses the configured name and unit, with
// NONE standing for no unit.
const pwr::Quantity* quantityFor(const std::string& type, const std::string& name, const std::string& unit) {
    if (type == "TIME") return pwr::Quantity::time();
    if (type == "BANDWIDTH") return pwr::Quantity::data();
    if (type == "POWER") return pwr::Quantity::power();
    if (type == "ENERGY") return pwr::Quantity::energy();
    if (type == "TEMPERATURE") return pwr::Quantity::temperature();
    if (type == "FREQUENCY") return pwr::Quantity::frequency();
    if (type == "VOLTAGE") return pwr::Quantity::voltage();
    if (type == "CURRENT") return pwr::Quantity::current();
    if (type == "OPERATIONS") return pwr::Quantity::operations();
    if (type == "THROUGHPUT") return pwr::Quantity::throughput();
    if (type == "COUNT") {
        return pwr::Quantity::create(static_cast<pwr::QuantityType>(Group::getQuantityTypeForStr_i(type)), name,
                                     unit == "NONE" ? std::string() : unit, nullptr, 1.0);
    }
    return nullptr;
}

}  // namespace

// Lists the element under the message that triggers it and prepares it for the group's semantic.
// Adding the same element twice under one key changes nothing and returns 0.
int Group::addElement(Element* element, int64_t key) {
    // operator[] creates the entry even when nothing is pushed. A residency group thus has an
    // empty list under c_inferredKey, which the cycle count in handle() relies on.
    std::vector<Element*>& list = m_elements[key];
    for (const Element* present : list) {
        if (present == element) {
            return 0;
        }
    }
    const std::string semantic = getTokenValue("SEMANTIC");
    // Residency elements share the group's entity, COUNTER elements get the group's name as
    // descriptor, and elements of value groups get neither.
    if (m_residency) {
        element->setEntity(m_entity);
    } else if (semantic != "VALUE" && semantic != "UVALUE") {
        element->setDescriptorName(m_name);
    }
    if (key == c_inferredKey) {
        if (m_residency) {
            m_inferred = element;
            return 0;
        }
        errorLine("found inferred element " + element->getName() + " for generic report " + m_name +
                  " but group semantic and/or tsc-scaling-factor not set!");
        return -1;
    }
    // An element has one handler however many messages or groups it is listed for; the first
    // addElement that lists it decides the type.
    if (element->getHandler() == nullptr) {
        element->attachHandler(Handler::create(m_handlerType));
    }
    list.push_back(element);
    return 0;
}

std::string Group::legendText_i() const {
    std::map<std::string, std::string> described;
    for (const auto& entry : m_elements) {
        for (const Element* element : entry.second) {
            if (!element->getDescription().empty()) {
                described[element->getName()] = element->getDescription();
            }
        }
    }
    if (m_inferred != nullptr && !m_inferred->getDescription().empty()) {
        described[m_inferred->getName()] = m_inferred->getDescription();
    }
    std::string text = "Legend:\n";
    for (const auto& entry : described) {
        text += "\t" + entry.first + " = " + entry.second + "\n";
    }
    return text;
}

// Reads pairs of number and state: "0:Idle,1:Busy" maps 0 to Idle and 1 to Busy. A piece without
// exactly two parts ends the loop, and the pairs before it stay in force. If no pair is read,
// m_finiteSet stays empty and putValue_i reports numbers.
void Group::declareFiniteSet_i() {
    pwr::Tokenizer pieces(getTokenValue("FINITE-SET-VALUE-MAPPING"), ",");
    if (pieces.get_num_tokens() == 0) {
        PW_LOG_TAG(c_logTag, 2, "WARNING: generic metric plugin has an empty finite set\n");
    }
    for (const std::string& piece : pieces.get_all_tokens()) {
        pwr::Tokenizer parts(piece, ":");
        if (parts.get_num_tokens() != 2) {
            PW_LOG_TAG(c_logTag, 2, "WARNING: generic metric plugin has an invalid finite set format\n");
            break;
        }
        const double number = pwr::extractNumber<double>(parts.get_all_tokens()[0], false);
        m_finiteSet[number] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(parts.get_all_tokens()[1], ""));
    }
    std::vector<const pwr::DataDescriptor*> states;
    for (const auto& entry : m_finiteSet) {
        states.push_back(entry.second);
    }
    m_metric->setFiniteSetValues(states);
}

bool Group::createMetricTable(const pwr::SystemMetadata& system, WriterStream*, const std::string& switchName) {
    // A second call keeps the metric, its finite set and the cached scaling factor, and only
    // resets the timing. Setting m_firstTsc to 0 makes the next message start the ResHandler
    // afresh.
    if (m_metric) {
        m_firstTsc = 0;
        m_lastTsc = 0;
        m_lastTscByKey.clear();
        m_cycleCount = 0;
        m_firstEmission = true;
        return true;
    }
    const std::string tableName = getTokenValue("TABLE-NAME");
    if (tableName.empty() || m_elements.empty()) {
        errorLine("MUST have both table name and at least one element to create a generic metric output table!");
        return false;
    }
    const std::string semantic = getTokenValue("SEMANTIC");
    const pwr::Quantity* quantity =
        quantityFor(getTokenValue("QUANTITY-TYPE"), getTokenValue("QUANTITY-NAME"), getTokenValue("QUANTITY-UNIT"));
    pwr::Metric::MetricType type = pwr::Metric::SampledValue;
    if (m_handlerType == HANDLER_DIFF) {
        type = semantic == "RESIDENCY" ? pwr::Metric::SampledResidency : pwr::Metric::SampledDelta;
    }
    // A thrown string and a std::exception both become an error line and false. m_metric stays
    // null then, so handle() refuses messages and finalize() does nothing.
    try {
        m_metric = std::make_unique<pwr::Metric>(tableName, type, getTokenValue("METRIC-TAG"),
                                                 pwr::getUpperCaseString(switchName), system, quantity);
    } catch (const char* reason) {
        errorLine(std::string("group ") + m_name + " couldn't create its metric: " + reason);
        return false;
    } catch (const std::exception& reason) {
        errorLine(std::string("group ") + m_name + " couldn't create its metric: " + reason.what());
        return false;
    }
    const std::string deviceName = getTokenValue("DEVICE-NAME");
    m_metric->setEntityGroupInfo(pwr::FieldDescription(deviceName.empty() ? "Device/IP" : deviceName, ""));
    const bool valueGroup = semantic == "VALUE" || semantic == "UVALUE";
    if (!valueGroup) {
        const std::string eventName = getTokenValue("EVENT-NAME");
        m_metric->setDescriptorGroupInfo(pwr::FieldDescription(eventName.empty() ? "Event" : eventName, ""));
    }
    const std::string legend = getTokenValue("LEGEND");
    if (legend.empty() || legend == "YES") {
        m_metric->setPreMetricTextInfo(legendText_i());
    }
    m_unsigned = semantic == "UVALUE";
    if (valueGroup) {
        declareFiniteSet_i();
    }
    return true;
}

// Writes one sample at once, for groups without an inferred element. A finite set wins over the
// unsigned form, and that over the plain double.
bool Group::putValue_i(Element& element, double value, uint64_t tsc) {
    pwr::DataElement& data = element.getDataElement();
    if (!m_finiteSet.empty()) {
        // The match is exact: with states 0 and 1, a result of 1.5 gets a state of its own, named
        // after the number. It is added to the map, so the next 1.5 finds it without a warning.
        auto state = m_finiteSet.find(value);
        if (state == m_finiteSet.end()) {
            PW_LOG_TAG(c_logTag, 2, "WARNING: result value not present in the finite set\n");
            state = m_finiteSet
                        .emplace(value, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(pwr::toString(value), "")))
                        .first;
        }
        data.setValue(static_cast<const pwr::DataHandle&>(*state->second));
    } else if (m_unsigned) {
        data.setValue(static_cast<unsigned long>(ticks(value)));
    } else {
        data.setValue(value);
    }
    m_metric->setData(tsc, data, 0);
    return true;
}

// Writes the residencies that handle() left in the data elements, then the inferred one, all with
// the same time and duration. It needs m_inferred and m_resHandler, which handle() checks before
// the call.
bool Group::emitCycle_i(uint64_t tsc) {
    // Only the first emission of a run carries a duration, counted from the message before: with
    // m_lastTsc 1000 and tsc 1500 it is 500. The comparison keeps the subtraction from wrapping.
    const uint64_t duration = m_firstEmission && tsc >= m_lastTsc ? tsc - m_lastTsc : 0;
    for (const auto& entry : m_elements) {
        for (Element* element : entry.second) {
            if (m_metric->setData(tsc, element->getDataElement(), duration) != 0) {
                PW_LOG(2, "WARNING: Unable to set data for generic metric plugin!\n");
                return false;
            }
        }
    }
    const uint64_t inferred = m_resHandler->setTimestamp(tsc);
    pwr::DataElement& data = m_inferred->getDataElement();
    data.setValue(static_cast<unsigned long>(inferred));
    if (m_metric->setData(tsc, data, duration) != 0) {
        PW_LOG(2, "WARNING: Unable to set data for generic metric plugin!\n");
        return false;
    }
    m_cycleCount = 0;
    m_firstEmission = false;
    return true;
}

// Evaluates the elements listed for the message. Without an inferred element each value is written
// at once; with one, the values wait in their data elements until the cycle is complete.
bool Group::handle(uint64_t tsc, int64_t key) {
    if (!m_metric) {
        errorLine("group " + m_name + " has no table to handle messages with");
        return false;
    }
    if (!m_haveScalingFactor) {
        m_scalingFactor = getTSCScalingFactor_i();
        m_haveScalingFactor = true;
    }
    const auto list = m_elements.find(key);
    if (list != m_elements.end()) {
        for (Element* element : list->second) {
            double value = 0.0;
            const EvalResult result = element->evaluate(value);
            bool failed = result == EVAL_FAILED;
            // EVAL_NOP isn't an error: nothing is written for this element and the next one is
            // tried.
            if (result == EVAL_NOP) {
                continue;
            }
            if (!failed && element->getHandler() != nullptr) {
                failed = !element->getHandler()->handle(value);
            }
            if (failed) {
                errorLine("element " + element->getName() + " couldn't handle message successfully");
                return false;
            }
            if (m_inferred == nullptr) {
                putValue_i(*element, value, tsc);
                continue;
            }
            // Scaled ticks can't exceed the time since the last message with this key. After a
            // message at 1000, a value of 600 at 1500 is logged and cut to 500. The first message
            // of a key has no such limit.
            value *= m_scalingFactor;
            const auto last = m_lastTscByKey.find(key);
            if (last != m_lastTscByKey.end()) {
                const uint64_t duration = tsc - last->second;
                if (duration < ticks(value)) {
                    PW_LOG(2, "WARNING: residency from element %s was %lf ticks, which is GREATER than duration (%llu "
                              "ticks)\n",
                           element->getName().c_str(), value, static_cast<unsigned long long>(duration));
                    value = static_cast<double>(duration);
                }
            }
            const uint64_t residency = ticks(value);
            element->getDataElement().setValue(static_cast<unsigned long>(residency));
            // Uses the whole ticks that were stored, not the raw value, so the inferred time rests
            // on the same numbers that are reported.
            double counted = static_cast<double>(residency);
            m_resHandler->handle(counted);
        }
    }
    if (m_firstTsc == 0) {
        m_firstTsc = tsc;
        if (m_resHandler) {
            m_resHandler->start(tsc);
        }
    } else if (m_resHandler && m_inferred != nullptr) {
        ++m_cycleCount;
        // m_elements has one entry for the inferred key on top of those for messages, hence the
        // minus 1. With three source messages it holds four entries, and a cycle is emitted at
        // every third counted message.
        if (m_cycleCount == m_elements.size() - 1 && !emitCycle_i(tsc)) {
            return false;
        }
    }
    // Updated last, because emitCycle_i and the limit above need the times of the previous
    // message.
    m_lastTsc = tsc;
    m_lastTscByKey[key] = tsc;
    return true;
}

// An empty table isn't a failure: a note goes out instead of a report, and the result is true even
// if the header text can't be set. A group whose table was never created also gives true.
bool Group::finalize() {
    if (!m_metric) {
        return true;
    }
    if (!m_metric->isEmpty()) {
        return m_metric->finalize() == 0;
    }
    const std::string note = "Note: no valid data received for group \"" + m_name + "\" in feature switch \"-f " +
                             m_metric->getFeatureSwitchTag() + "\" -- output reports will be empty!\n";
    pwr::Logger* logger = g_pluginEnvironment != nullptr && g_pluginEnvironment->outputLogger != nullptr
                              ? g_pluginEnvironment->outputLogger
                              : pwr::logTarget(2);
    PW_LOG_TO(logger, 0, "%s", note.c_str());
    try {
        pwr::HeaderTextMessage header;
        if (header.setMessage(note) != 0) {
            PW_LOG(2, "WARNING: couldn't set header text message!\n");
        }
    } catch (const char*) {
        PW_LOG(2, "WARNING: couldn't set header text message!\n");
    }
    return true;
}

}  // namespace generic
