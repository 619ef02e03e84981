// One value column of the generic metric plug-in: a named value computed per
// sample by its SCALE rule (an expression over operation values and other
// elements), optionally mapped through its MAP- table, then passed through
// the handler its group attaches. An element is also an identifier node, so
// the symbol table can refer to it and "@name" evaluates it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/pw_set.h"
#include "generic_metric/parse_node.h"
#include "generic_metric/token_model.h"
#include "generic_metric/value_handlers.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
}  // namespace pwr

namespace generic {

// The keys an element accepts: SCALE, DESCRIPTION and any MAP-<value>.
class ElementTokens : public TokenHolder {
public:
    ElementTokens();
    bool isValidToken_i(const std::string& key, const std::string& value) override;

    // The checks of the configuration, before any element exists.
    static bool isValidToken(const std::string& key, const std::string& value);
    static void getRequiredTokenNames(std::vector<std::string>& out);
    static std::vector<std::string> getTokenValueDependencies(const std::string& key, const std::string& value);
};

class Element : public ElementTokens, public IdentNode {
public:
    // Deepest chain of elements that name other elements in one evaluation.
    static constexpr unsigned c_maxNesting = 32;

    explicit Element(const std::string& name);
    ~Element() override;

    // Registers the rule `key` (SCALE or MAP-...); false after an error line.
    bool set(const std::string& key, const std::string& value);
    void setCounterAttributes(const std::string& start, const std::string& read);
    void setEntity(const pwr::EntityHandle* entity);
    void setDescriptorName(const std::string& name);

    EvalResult evaluate(double& value) const override;
    bool isElement() const override { return true; }

    // Attaches the handler (owned) and hands it every stored token value.
    void attachHandler(std::unique_ptr<Handler> handler);
    Handler* getHandler() const { return m_handler.get(); }

    const std::string& getName() const { return m_name; }
    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& text) { m_description = text; }
    const pwr::PWSet<std::string>& getInputs() const { return m_inputs; }
    const std::map<std::string, std::string>& getTokenValues() const { return m_tokenValues; }
    const pwr::EntityHandle* getEntity() const { return m_entity; }
    const pwr::DataDescriptor* getDescriptor() const { return m_descriptor; }
    pwr::DataElement& getDataElement() { return *m_dataElement; }

    double getMappedValue_i(double value) const;

private:
    EvalResult process_i(double& value) const;

    std::string m_name;
    std::unique_ptr<Handler> m_handler;
    std::string m_description;
    std::string m_counterStart;
    std::string m_counterRead;
    pwr::PWSet<std::string> m_inputs;
    std::map<std::string, std::string> m_tokenValues;
    bool m_hasMapping = false;
    const pwr::EntityHandle* m_entity = nullptr;
    const pwr::DataDescriptor* m_descriptor = nullptr;
    std::unique_ptr<pwr::DataElement> m_dataElement;
    std::string m_scaleRule;
    // Where the SCALE rule lives in the symbol table, once found (see IdentNode).
    mutable const ParseNode* const* m_ruleSlot = nullptr;
    mutable uint64_t m_ruleGeneration = 0;
};

}  // namespace generic
