// Group definition: the REPORT- token table, the rules of Group::set and the
// TSC scaling factor of residency groups.
#include "generic_metric/group.h"

#include "entity/entity_handle.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/symbol_table.h"
#include "messages/metric.h"
#include "utils/tokenizer.h"

namespace generic {

namespace {

Token any(bool required = false) { return Token({}, required); }

Token oneOf(const std::vector<std::string>& values, bool required = false) {
    pwr::PWSet<TokenValue> set;
    for (const std::string& value : values) {
        set.insert(TokenValue(value, {}));
    }
    return Token(set, required);
}

// COUNT and RATE are the only types that name further tokens, QUANTITY-NAME and QUANTITY-UNIT;
// getTokenValueDependencies hands these on so that a caller can ask for them.
Token quantityTypes() {
    pwr::PWSet<TokenValue> set;
    for (const char* value : {"TIME", "BANDWIDTH", "POWER", "ENERGY", "TEMPERATURE", "FREQUENCY", "VOLTAGE",
                              "CURRENT", "OPERATIONS", "THROUGHPUT"}) {
        set.insert(TokenValue(value, {}));
    }
    set.insert(TokenValue("COUNT", {"QUANTITY-NAME", "QUANTITY-UNIT"}));
    set.insert(TokenValue("RATE", {"QUANTITY-NAME", "QUANTITY-UNIT"}));
    return Token(set, false);
}

// Never destroyed: a collection that the process's exit stops may still read
// definitions, and a static it made first would be gone by then.
GroupTokens& dummy() {
    static GroupTokens* const s_dummy = new GroupTokens;
    return *s_dummy;
}

}  // namespace

// Only GROUP and SEMANTIC are required. Each Group object has its own set of these tokens to hold
// its values, while the static queries below share the one from dummy().
GroupTokens::GroupTokens()
    : TokenHolder("REPORT", {{"GROUP", any(true)},
                             {"TABLE-NAME", any()},
                             {"TOTAL-NAME", any()},
                             {"COUNT-NAME", any()},
                             {"RATE-NAME", any()},
                             {"PERCENT-NAME", any()},
                             {"MIN-MAX-AVG-NAME", any()},
                             {"SEMANTIC", oneOf({"COUNTER", "RESIDENCY", "VALUE", "UVALUE"}, true)},
                             {"TSC-SCALING-FACTOR", any()},
                             {"QUANTITY-TYPE", quantityTypes()},
                             {"QUANTITY-NAME", any()},
                             {"QUANTITY-UNIT", any()},
                             {"DEVICE-NAME", any()},
                             {"EVENT-NAME", any()},
                             {"METRIC-TAG", any()},
                             {"LEGEND", oneOf({"YES", "NO"})},
                             {"FINITE-SET-VALUE-MAPPING", any()},
                             {"SUMMARIZER", any()}}) {}

bool GroupTokens::isValidToken(const std::string& key, const std::string& value) {
    return dummy().isValidToken_i(key, value);
}

void GroupTokens::getRequiredTokenNames(std::vector<std::string>& out) { dummy().getRequiredTokenNames_i(out); }

std::vector<std::string> GroupTokens::getTokenValueDependencies(const std::string& key, const std::string& value) {
    return dummy().getTokenValueDependencies_i(key, value);
}

Group::Group(const std::string& name)
    : m_name(name), m_entity(pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle())) {}

// Defined here because the header only forward-declares pwr::Metric, and the unique_ptr that owns
// one needs the full type to delete it.
Group::~Group() = default;

std::string Group::getTokenValue(const std::string& token) const {
    const Token* found = findToken(token);
    return found == nullptr ? std::string() : found->getValue();
}

// TIME is 1, and 0 means that the name isn't in the table. quantityFor casts the number for COUNT,
// 8, to pwr::QuantityType, so changing it changes the type of such a quantity.
uint32_t Group::getQuantityTypeForStr_i(const std::string& name) {
    // Never destroyed, as the tokens above.
    static const auto* const s_types = new std::map<std::string, uint32_t>{
        {"TIME", 1},   {"FREQUENCY", 2}, {"DATA", 3},     {"BANDWIDTH", 4},   {"POWER", 5},
        {"ENERGY", 6}, {"TEMPERATURE", 7}, {"COUNT", 8},  {"RATE", 9},        {"VOLTAGE", 10},
        {"CURRENT", 11}, {"OPERATIONS", 12}, {"THROUGHPUT", 13}};
    const auto found = s_types->find(name);
    return found == s_types->end() ? 0 : found->second;
}

// Checks the token against the vocabulary, then stores it by its own rule: GROUP adds up over
// calls, SEMANTIC may be set once, QUANTITY-TYPE may be repeated only with the same value,
// TSC-SCALING-FACTOR goes to the symbol table, and any other token takes the latest value.
int Group::set(const std::string& token, const std::string& value) {
    if (!isValidToken_i(token, value)) {
        errorLine("invalid \"GROUP\" key<->value token combination: " + token + "<->" + value);
        return 1;
    }
    if (token == "GROUP") {
        pwr::Tokenizer pieces(value, ",");
        for (const std::string& piece : pieces.get_all_tokens()) {
            m_elementNames.insert(piece);
        }
        return 0;
    }
    if (token == "SEMANTIC") {
        return setSemantic_i(value);
    }
    Token* entry = findToken(token);
    // This check works together with setSemantic_i: RESIDENCY has already put TIME here, so a
    // later POWER is refused, just as RESIDENCY after POWER is refused there.
    if (token == "QUANTITY-TYPE") {
        if (!entry->getValue().empty() && entry->getValue() != value) {
            errorLine("GROUP token \"" + token + "\" already has value of \"" + entry->getValue() +
                      "\"; CANNOT set to new value \"" + value + "\"!");
            return 1;
        }
        entry->setValue(value);
        return 0;
    }
    if (token == "TSC-SCALING-FACTOR") {
        // The parsed rule lives in the symbol table under the group's name, and the token itself
        // isn't set. A rule that doesn't parse is logged but still returns 0; with no earlier rule
        // in place, getTSCScalingFactor_i then gives 1.0.
        Parser parser(false);
        std::unique_ptr<ParseNode> rule = parser.parseProgram(value);
        if (rule) {
            setSymbol(m_name + "_TSC-SCALING-FACTOR", std::move(rule));
        } else {
            errorLine("invalid value " + value + " passed to ELEMENT " + m_name);
        }
        return 0;
    }
    entry->setValue(value);
    return 0;
}

int Group::setSemantic_i(const std::string& value) {
    Token* semantic = findToken("SEMANTIC");
    if (!semantic->getValue().empty()) {
        errorLine("cannot set SEMANTIC value twice: previous value = " + semantic->getValue() +
                  ", requested value = " + value);
        return 1;
    }
    semantic->setValue(value);
    if (value != "RESIDENCY") {
        // COUNTER gets the diff handler. VALUE and UVALUE share the instance handler and differ
        // only later, through m_unsigned in putValue_i.
        m_handlerType = value == "COUNTER" ? HANDLER_DIFF : HANDLER_INSTANCE;
        return 0;
    }
    // RESIDENCY uses the same diff handler as COUNTER; what sets it apart is m_residency and the
    // ResHandler, which supplies the inferred element's value.
    m_handlerType = HANDLER_DIFF;
    m_residency = true;
    m_resHandler = std::make_unique<ResHandler>();
    m_resHandler->setName(m_name);
    Token* quantity = findToken("QUANTITY-TYPE");
    if (!quantity->getValue().empty() && quantity->getValue() != "TIME") {
        errorLine("\"RESIDENCY\" semantic specified, but \"QUANTITY-TYPE\" set to \"" + quantity->getValue() + "\"?!");
        errorLine("\"RESIDENCY\" semantic MUST have \"TIME\" quantity!");
        return 1;
    }
    quantity->setValue("TIME");
    return 0;
}

// handle() calls this once, on the first message, and keeps the result. A rule set on a group that
// isn't RESIDENCY has no effect.
double Group::getTSCScalingFactor_i() const {
    if (!m_residency) {
        return 1.0;
    }
    const ParseNode* rule = findSymbol(m_name + "_TSC-SCALING-FACTOR");
    if (rule == nullptr) {
        return 1.0;
    }
    // Starts at 1.0, so a rule that doesn't fail but writes no number also leaves the ticks
    // unscaled.
    double factor = 1.0;
    if (rule->evaluate(factor) == EVAL_FAILED) {
        errorLine("WARNING: group " + m_name + " couldn't evaluate TSC-SCALING-FACTOR rule -- assuming scaling factor "
                  "of 1.0!");
        return 1.0;
    }
    return factor;
}

}  // namespace generic
