/*
 * Parses an element's rules, keeps them in the symbol table and computes the element's value from
 * them. Rules go in through set, which stores the tree under the element's name, "_" and the key,
 * and the raw text in m_tokenValues. evaluate finds the SCALE tree again by that name and maps an
 * EVAL_VALUE result through the stored MAP- texts. Rules must be set before attachHandler, which
 * replays the stored texts to the handler; after that, set refuses further keys.
 */
#include "generic_metric/element.h"

#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/symbol_table.h"
#include "messages/data_element.h"

namespace generic {

namespace {

const char* const c_mapPrefix = "MAP-";

// compare clips the range to the key's length, so a key shorter than four characters is simply
// unequal.
bool isMapKey(const std::string& key) { return key.compare(0, 4, c_mapPrefix) == 0; }

// Never destroyed: a collection that the process's exit stops may still read
// definitions, and a static it made first would be gone by then.
ElementTokens& dummy() {
    static ElementTokens* const s_dummy = new ElementTokens;
    return *s_dummy;
}

// Element evaluations in progress on this thread (elements naming elements).
thread_local unsigned t_nesting = 0;

}  // namespace

ElementTokens::ElementTokens()
    : TokenHolder("CALC", {{"SCALE", Token({}, false)}, {"DESCRIPTION", Token({}, false)}}) {}

// MAP- keys carry a value in their name and can't be listed in the constructor's table, so the
// prefix alone admits them, whatever the value text.
bool ElementTokens::isValidToken_i(const std::string& key, const std::string& value) {
    const bool declared = TokenHolder::isValidToken_i(key, value);
    return declared || isMapKey(key);
}

bool ElementTokens::isValidToken(const std::string& key, const std::string& value) {
    return dummy().isValidToken_i(key, value);
}

void ElementTokens::getRequiredTokenNames(std::vector<std::string>& out) { dummy().getRequiredTokenNames_i(out); }

std::vector<std::string> ElementTokens::getTokenValueDependencies(const std::string& key, const std::string& value) {
    return dummy().getTokenValueDependencies_i(key, value);
}

Element::Element(const std::string& name)
    : IdentNode(SYM_IDENT, name),
      m_name(name),
      m_entity(pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle())),
      m_dataElement(std::make_unique<pwr::DataElement>(m_entity, nullptr)),
      m_scaleRule(name + "_SCALE") {}

Element::~Element() {
    // The symbol table refers to elements without owning them: leave no entry behind.
    if (findSymbol(m_name) == this) {
        // The name may belong to another node, since set leaves an existing entry in place; hence
        // the comparison with this.
        eraseSymbol(m_name);
    }
}

bool Element::set(const std::string& key, const std::string& value) {
    if (m_handler) {
        PW_LOG(2, "WARNING: setting a \"CALC\" token but handler already set?!\n");
        return false;
    }
    // Registering before the parse lets a rule name its own element: in full mode the parser
    // accepts only identifiers that the symbol table already has.
    if (findSymbol(m_name) == nullptr) {
        setElementSymbol(m_name, this);
    }
    Parser parser(false);
    std::unique_ptr<ParseNode> tree = parser.parseProgram(value);
    if (!tree) {
        errorLine("invalid value " + value + " passed to ELEMENT " + m_name);
        return false;
    }
    const ParseNode* rule = tree.get();
    setSymbol(m_name + "_" + key, std::move(tree));
    rule->traverse();
    DepMap& depMap = msgDepMap();
    rule->buildDepMap(m_name, depMap);
    // The map may hold entries for other elements too, so only inputs whose dependents include
    // this name are taken. Setting a key again adds inputs but removes none.
    for (const auto& entry : depMap) {
        if (entry.second.count(m_name) != 0) {
            m_inputs.insert(entry.first);
        }
    }
    m_tokenValues[key] = value;
    if (isMapKey(key)) {
        m_hasMapping = true;
    }
    return true;
}

void Element::setCounterAttributes(const std::string& start, const std::string& read) {
    m_counterStart = start;
    m_counterRead = read;
    if (m_handler) {
        m_handler->set("COUNTER-START", start);
        m_handler->set("COUNTER-READ", read);
        return;
    }
    m_tokenValues["COUNTER-START"] = start;
    m_tokenValues["COUNTER-READ"] = read;
}

void Element::attachHandler(std::unique_ptr<Handler> handler) {
    m_handler = std::move(handler);
    m_handler->setName(m_name);
    for (const auto& entry : m_tokenValues) {
        m_handler->set(entry.first, entry.second);
    }
}

// Resets the descriptor to m_name, so setDescriptorName must come after this call to have effect.
// Both replace the data element, which invalidates references obtained from getDataElement.
void Element::setEntity(const pwr::EntityHandle* entity) {
    m_entity = entity;
    m_descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_name, ""));
    m_dataElement = std::make_unique<pwr::DataElement>(m_entity, m_descriptor);
}

void Element::setDescriptorName(const std::string& name) {
    m_descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
    m_dataElement = std::make_unique<pwr::DataElement>(m_entity, m_descriptor);
}

EvalResult Element::evaluate(double& value) const {
    // With c_maxNesting at 32, an element whose rule names itself gets 32 evaluations inside one
    // another; the next returns EVAL_FAILED.
    if (t_nesting >= c_maxNesting) {
        PW_LOG(2, "WARNING: element %s names elements more than %u deep (a rule that names itself?)\n",
               m_name.c_str(), c_maxNesting);
        return EVAL_FAILED;
    }
    ++t_nesting;
    const EvalResult result = process_i(value);
    --t_nesting;
    return result;
}

EvalResult Element::process_i(double& value) const {
    const uint64_t generation = symbolGeneration();
    // The slot is looked up again when the table's generation has changed, or while no slot has
    // been found, so a rule added later is still picked up.
    if (m_ruleSlot == nullptr || m_ruleGeneration != generation) {
        m_ruleSlot = findSymbolSlot(m_scaleRule);
        m_ruleGeneration = generation;
    }
    const ParseNode* rule = m_ruleSlot != nullptr ? *m_ruleSlot : nullptr;
    if (rule == nullptr) {
        PW_LOG(2, "WARNING: element %s doesn't have a \"SCALE\" rule!\n", m_name.c_str());
        return EVAL_FAILED;
    }
    const EvalResult result = rule->evaluate(value);
    if (result == EVAL_FAILED) {
        errorLine("handler " + m_name + " couldn't evaluate result for rule " + m_scaleRule);
        return EVAL_FAILED;
    }
    if (result == EVAL_VALUE) {
        value = getMappedValue_i(value);
    }
    return result;
}

double Element::getMappedValue_i(double value) const {
    if (!m_hasMapping) {
        return value;
    }
    // The lookup compares text: if toString gives "3" for the value, only the key "MAP-3" matches.
    // The number is read from the stored text, not by evaluating the rule's tree. An unmapped
    // value is returned unchanged after a warning.
    const auto found = m_tokenValues.find(c_mapPrefix + pwr::toString(value));
    if (found != m_tokenValues.end()) {
        return pwr::extractNumber<double>(found->second, false);
    }
    PW_LOG(2, "WARNING: generic metric plugin has no mapping for key: %f\n", value);
    return value;
}

}  // namespace generic
