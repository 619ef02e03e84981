// The generic plug-in's configuration vocabulary: INIT keys PREFIX_OWNER_TOKEN
// are checked at collection set-up and kept in three metadata records (CALC,
// GROUP, INIT); post-processing reads the records back and applies them to
// the symbol table, the elements and the groups.
#include <memory>

#include "generic_metric/element.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/generic_metric_impl.h"
#include "generic_metric/group.h"
#include "generic_metric/symbol_table.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/tokenizer.h"

using generic::Element;
using generic::ElementTokens;
using generic::Group;
using generic::GroupTokens;

namespace {

// These numbers are the metric IDs given to the records at set-up and tested again in
// processMetricMetadata_i, so both ends have to agree on them.
constexpr int c_calcRecord = 0;
constexpr int c_groupRecord = 1;
constexpr int c_initRecord = 2;

// Used with "_" for configuration keys and operation names and with "," for the keys of stored
// records. A hyphen stays inside its part: "B_ENERGY_CALC-SCALE" gives B, ENERGY and CALC-SCALE.
std::vector<std::string> split(const std::string& text, const char* delimiters) {
    pwr::Tokenizer tokens(text, delimiters);
    return tokens.get_all_tokens();
}

// The token name after `prefix` in the third part of a key; false when absent.
bool tokenAfter(const std::string& thirdPart, const std::string& prefix, std::string& token) {
    // For "CALC-SCALE" and the prefix "CALC-" the position is 0 and the token is "SCALE". Without
    // the prefix, `token` keeps its old content.
    const std::size_t at = thirdPart.find(prefix);
    if (at == std::string::npos) {
        return false;
    }
    token = thirdPart.substr(at + prefix.size());
    return true;
}

// Uses a syntax-only parser, since at collection set-up the operations and elements that a rule
// names are not in the symbol table yet. The tree is dropped; only success counts.
bool parses(const std::string& value) { return generic::Parser(true).parseProgram(value) != nullptr; }

// Records what an accepted key gave and what its value requires in addition.
void account(GenericMetricPlugin::Impl::MissingTokens& missing, std::set<std::string>& given,
             const std::string& owner, const std::string& thirdPart, const std::vector<std::string>& dependencies) {
    std::set<std::string>& ownerMissing = missing[owner];
    // The names are compared with their prefix, as in CALC-SCALE, so the required names have to be
    // spelled that way too.
    ownerMissing.erase(thirdPart);
    given.insert(thirdPart);
    for (const std::string& dependency : dependencies) {
        // The keys of an owner may come in any order: a dependency not seen yet is inserted here
        // and erased again when its own key arrives.
        if (given.count(dependency) == 0) {
            ownerMissing.insert(dependency);
        }
    }
}

}  // namespace

// Sorts each key into one of the three records and returns 1 at the first invalid one. The records
// stay in local owners until all checks have passed, so a failed call adds nothing to `metadata`.
int GenericMetricPlugin::Impl::initializeCollection(std::vector<pwr::Metadata*>& metadata,
                                                    const KeyValues& initValues) {
    // The CALC and GROUP records are handed over even when they hold no values; the INIT record
    // exists only if some key needs it.
    auto calc = std::make_unique<pwr::MetricMetadata>(static_cast<int>(pluginId), c_calcRecord);
    auto group = std::make_unique<pwr::MetricMetadata>(static_cast<int>(pluginId), c_groupRecord);
    std::unique_ptr<pwr::MetricMetadata> init;
    std::vector<std::string> elementRequired;
    std::vector<std::string> groupRequired;
    ElementTokens::getRequiredTokenNames(elementRequired);
    GroupTokens::getRequiredTokenNames(groupRequired);
    MissingTokens elementMissing;
    MissingTokens groupMissing;
    std::set<std::string> elementGiven;
    std::set<std::string> groupGiven;

    for (const auto& pair : initValues) {
        const std::string& key = pair.first;
        const std::string& value = pair.second;
        const std::vector<std::string> parts = split(key, "_");
        if (parts.size() != 3) {
            PW_LOG(2, "WARNING: invalid key format for key %s in generic metric plugin!\n", key.c_str());
            return 1;
        }
        const std::string& owner = parts[1];
        const std::string& thirdPart = parts[2];
        // The search covers the whole key, while addCalcToken_i wants the prefix in the third
        // part. A name in the middle must therefore not contain "CALC-" or "REPORT-" itself.
        if (key.find("CALC-") != std::string::npos) {
            // Does nothing for an owner already present, so tokens ticked off earlier stay ticked
            // off. It has to come before account(), which would otherwise create an empty set and
            // let the owner pass as complete.
            elementMissing.emplace(owner, std::set<std::string>(elementRequired.begin(), elementRequired.end()));
            if (addCalcToken_i(*calc, owner, thirdPart, value) != 0) {
                generic::errorLine("Invalid \"CALC\" token " + thirdPart + " passed to generic metric plugin");
                return 1;
            }
            // Reached only for accepted tokens, so a rejected key never counts as given.
            account(elementMissing, elementGiven, owner, thirdPart,
                    ElementTokens::getTokenValueDependencies(thirdPart, value));
        } else if (key.find("REPORT-") != std::string::npos) {
            groupMissing.emplace(owner, std::set<std::string>(groupRequired.begin(), groupRequired.end()));
            if (addGroupToken_i(*group, owner, thirdPart, value) != 0) {
                generic::errorLine("Invalid \"GROUP\" token " + thirdPart + " passed to generic metric plugin");
                return 1;
            }
            account(groupMissing, groupGiven, owner, thirdPart, GroupTokens::getTokenValueDependencies(thirdPart, value));
        } else {
            // Any key with neither prefix is an INIT value. "B_START_VAL" is stored under
            // "START,VAL", and handleInitMsgMeta_i later takes the first part as the symbol name.
            if (!init) {
                init = std::make_unique<pwr::MetricMetadata>(static_cast<int>(pluginId), c_initRecord);
            }
            init->addValue(owner + "," + thirdPart, value);
        }
    }
    // Can only be decided after the loop, as a required token may be the last key. If an element
    // is incomplete, the groups are not examined.
    if (!allRequiredTokensPresent_i(elementMissing, "CALC") || !allRequiredTokensPresent_i(groupMissing, "GROUP")) {
        PW_LOG(2, "WARNING: generic metric plugin reports some required tokens not present\n");
        return 1;
    }
    // Ownership passes to the caller, who has to delete the records.
    metadata.push_back(calc.release());
    metadata.push_back(group.release());
    if (init) {
        metadata.push_back(init.release());
    }
    return 0;
}

int GenericMetricPlugin::Impl::addCalcToken_i(pwr::MetricMetadata& record, const std::string& element,
                                              const std::string& thirdPart, const std::string& value) {
    std::string token;
    if (!tokenAfter(thirdPart, "CALC-", token) || !ElementTokens::isValidToken(token, value)) {
        return 1;
    }
    // A description is free text; every other CALC token must be an expression. Checking it here
    // makes a faulty rule fail at set-up, before any data is collected.
    if (token != "DESCRIPTION" && !parses(value)) {
        generic::errorLine("invalid syntax for CALC key, value = " + token + ", " + value + " in rule " + element);
        return 1;
    }
    // The key becomes "ENERGY,SCALE". handleCalcMeta_i splits it at the comma and insists on
    // exactly two parts.
    record.addValue(element + "," + token, value);
    return 0;
}

int GenericMetricPlugin::Impl::addGroupToken_i(pwr::MetricMetadata& record, const std::string& group,
                                               const std::string& thirdPart, const std::string& value) {
    std::string token;
    if (!tokenAfter(thirdPart, "REPORT-", token)) {
        return 1;
    }
    if (!GroupTokens::isValidToken(token, value)) {
        PW_LOG(2, "WARNING: \"REPORT\" key, value %s, %s not valid!\n", token.c_str(), value.c_str());
        return 1;
    }
    // The only group token that is checked as an expression. Others, such as a table name, are
    // accepted on the word of isValidToken alone.
    if (token == "TSC-SCALING-FACTOR" && !parses(value)) {
        generic::errorLine("invalid syntax for GROUP key, value = " + token + ", " + value + " in rule " + group);
        return 1;
    }
    record.addValue(group + "," + token, value);
    return 0;
}

// Lists all absent tokens of the first incomplete owner and stops there; later owners are not
// reported. An empty map passes, so a configuration need not define any element or group.
bool GenericMetricPlugin::Impl::allRequiredTokensPresent_i(const MissingTokens& missing, const std::string& kind) {
    for (const auto& owner : missing) {
        if (owner.second.empty()) {
            continue;
        }
        std::string text = kind + " " + owner.first + " doesn't have the following required tokens: ";
        for (const std::string& token : owner.second) {
            text += " " + token;
        }
        generic::errorLine(text);
        return false;
    }
    return true;
}

// Returns -1 for a null record, 1 for a record that cannot be used and 0 otherwise. Record types
// the plug-in has no use for also give 0.
int GenericMetricPlugin::Impl::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* record) {
    if (record == nullptr) {
        return -1;
    }
    // Metadata that arrives after the reports were set up belongs to a new pass, which has to
    // start before this record is stored.
    if (m_reportsInitialized) {
        startPass_i();
    }
    if (record->getType() == pwr::METADATA_METRIC) {
        return processMetricMetadata_i(record);
    }
    if (record->getType() != pwr::METADATA_MSG) {
        return 0;
    }
    return processMsgMetadata_i(record);
}

int GenericMetricPlugin::Impl::processMetricMetadata_i(const pwr::Metadata* record) {
    const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record);
    if (metric == nullptr) {
        PW_LOG(2, "WARNING: Unable to retrieve metricMetadata\n");
        return 1;
    }
    Pairs* target = nullptr;
    switch (metric->getMetricID()) {
    case c_calcRecord:
        target = &m_calcValues;
        break;
    case c_groupRecord:
        target = &m_groupValues;
        break;
    case c_initRecord:
        target = &m_initValues;
        break;
    default:
        generic::errorLine("unsupported metric metadata type " + std::to_string(metric->getMetricID()));
        return 1;
    }
    // Appends, so several records of the same kind add up. Nothing is applied yet: the handle
    // functions below work through such lists of pairs.
    target->insert(target->end(), metric->getValues().begin(), metric->getValues().end());
    return 0;
}

int GenericMetricPlugin::Impl::processMsgMetadata_i(const pwr::Metadata* record) {
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(record);
    if (message == nullptr) {
        PW_LOG(2, "WARNING: Unable to retrieve msgMetadata\n");
        return 1;
    }
    // A message without operations would declare no symbol, so it is refused instead of being
    // ignored.
    if (message->getOperations().empty()) {
        generic::errorLine("message " + message->getMsgName() + " has no operations?!");
        return 1;
    }
    // Operations are filed under metric ID and message ID together, and the vector keeps them in
    // the order of the message.
    const int64_t key = messageKey(message->getMetricID(), message->getMsgID());
    for (const auto& operation : message->getOperations()) {
        const std::vector<std::string> parts = split(operation->getName(), "_");
        if (parts.size() != 3) {
            PW_LOG(2,
                   "WARNING: invalid operation name %s: MUST be of form: "
                   "<PREFIX>UNDERSCORE<NAME>UNDERSCORE<OPERATION>!\n",
                   operation->getName().c_str());
            return 1;
        }
        const std::string& name = parts[1];
        // Declares the name without a value, which lets rules refer to the operation before its
        // first record is seen.
        generic::declareSymbol(name);
        m_operations[key].push_back(Operation{name, operation->getOperation(), operation->getSize()});
        // Creates the entry, or empties the one that is there, so that the operation starts with
        // no dependent elements.
        generic::msgDepMap()[name].clear();
        // getOrCreateElement_i looks up names here to refuse an element named like an operation.
        // If two messages use one name, the later message is kept.
        m_sources[name] = message;
    }
    return 0;
}

bool GenericMetricPlugin::Impl::handleInitMsgMeta_i(const Pairs& list) {
    for (const auto& pair : list) {
        const std::vector<std::string> parts = split(pair.first, ",");
        if (parts.size() != 2) {
            return false;
        }
        // Only the first part of the key names the symbol; the second must be present but is not
        // used.
        if (!generic::setNumberSymbol(parts[0], pair.second)) {
            generic::errorLine("value " + parts[0] + " has the name of an element");
            return false;
        }
    }
    return true;
}

// Each pair carries one token, so an element is usually built up over several rounds. The first
// failure ends the loop.
bool GenericMetricPlugin::Impl::handleCalcMeta_i(const Pairs& list) {
    for (const auto& pair : list) {
        const std::vector<std::string> parts = split(pair.first, ",");
        if (parts.size() != 2) {
            generic::errorLine("generic metric plugin has invalid calc key " + pair.first);
            return false;
        }
        Element* element = getOrCreateElement_i(parts[0]);
        // The reason has already been logged by getOrCreateElement_i.
        if (element == nullptr) {
            return false;
        }
        // Kept apart from set() because a description is plain text and not a rule.
        if (parts[1] == "DESCRIPTION") {
            element->setDescription(pair.second);
        } else if (!element->set(parts[1], pair.second)) {
            return false;
        }
    }
    return true;
}

bool GenericMetricPlugin::Impl::handleGroupMeta_i(const Pairs& list) {
    for (const auto& pair : list) {
        const std::vector<std::string> parts = split(pair.first, ",");
        if (parts.size() != 2) {
            generic::errorLine("generic metric plugin has invalid group key " + pair.first);
            return false;
        }
        // Unlike its counterpart for elements, getOrCreateGroup_i has no name to refuse and never
        // returns null, so the result is used directly.
        getOrCreateGroup_i(parts[0])->set(parts[1], pair.second);
    }
    return true;
}

Element* GenericMetricPlugin::Impl::getOrCreateElement_i(const std::string& name) {
    // Looked up first, so the name check below runs once for an element and not for each of its
    // tokens.
    const auto found = m_elements.find(name);
    if (found != m_elements.end()) {
        return found->second.get();
    }
    // An element must not take over the name of an operation: the plug-in replaces
    // an operation's value on every record. An INIT value's name it may take.
    if (m_sources.count(name) != 0) {
        generic::errorLine("element " + name + " has the name of an operation of the generic metric plugin");
        return nullptr;
    }
    // The map owns the element; the caller gets a borrowed pointer.
    return m_elements.emplace(name, std::make_unique<Element>(name)).first->second.get();
}

Group* GenericMetricPlugin::Impl::getOrCreateGroup_i(const std::string& name) {
    // Subscripting inserts a null pointer for a new name, which the next lines fill before anyone
    // can see it.
    auto& group = m_groups[name];
    if (!group) {
        group = std::make_unique<Group>(name);
    }
    return group.get();
}
