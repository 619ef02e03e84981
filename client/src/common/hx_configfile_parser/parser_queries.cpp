// Queries over the parsed configuration: the platform of a machine, and the
// messages and capabilities of a platform string.
#include <algorithm>

#include "base/log.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "hx_configfile_parser/parser.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {
// Answers lookups on the parsed platform tree without rebuilding anything. A machine's key and
// value are first matched to a platform name; a string of TYPE=NAME entries is then expanded into
// platforms ordered from the named ones towards the root. Message and capability queries walk that
// list, so its order decides which platform is asked first. The message query with triggers also
// stores the chosen trigger in the shared message objects, so its effect outlasts the call.
const char* const c_logTag = "config-parser";

// True when at least one name is in the set; an empty `names` gives false.
bool holds_i(const TriggerNames& set, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return set.count(n) != 0; });
}

// The set a query of `collectionType` collects the message on: true for the maximum-detail one.
bool usesMaxDetailTrigger_i(const InputMsg& message, int collectionType) {
    switch (collectionType) {
    case COLLECTION_MAX_DETAIL:
        return true;
    // For this type the maximum-detail set is only a fallback, used when the message's ordinary
    // trigger names nothing.
    case COLLECTION_ANY:
        return message.getTrigger().triggerNames.empty();
    default:
        return false;
    }
}
}  // namespace

// Returns 0 even when nothing matches; callers have to test `out` for an empty string.
int Parser::getPlatformName(std::string& out, const std::pair<std::string, std::string>& spec) const {
    out = getPlatformName_i(spec.first, spec.second);
    return 0;
}

// An exact match beats a partial one wherever it comes in the map, and ends the search after its
// platform. Among partial matches the first one met is kept, because later ones find `best`
// already set.
std::string Parser::getPlatformName_i(const std::string& key, const std::string& value) const {
    const Platform* best = nullptr;
    for (const auto& entry : m_platforms) {
        const Platform* platform = entry.second.get();
        bool exact = false;
        for (const auto& specifier : platform->m_specifiers) {
            const int grade = specifier->is_match(key, value);
            if (grade == ConfigSpecifier::c_exactMatch) {
                best = platform;
                exact = true;
            } else if (grade == ConfigSpecifier::c_partialMatch && best == nullptr) {
                best = platform;
            }
        }
        if (exact) {
            break;
        }
    }
    return best == nullptr ? std::string() : best->m_name;
}

// Expands each entry into the named platform and its ancestors below the root, then appends the
// first entry's root once at the end. If X and Y are both children of R, "A=X,B=Y" gives X, Y, R.
// The type before the equals sign is not checked. On false, `list` may already hold platforms from
// earlier entries.
bool Parser::getAllPlatforms_i(std::vector<Platform*>& list, const std::string& platformString) const {
    const Tokenizer entries(platformString, ",");
    Platform* root = nullptr;
    bool first = true;
    for (const std::string& entry : entries.get_all_tokens()) {
        const Tokenizer parts(entry, "=");
        const auto& typeAndName = parts.get_all_tokens();
        if (typeAndName.size() < 2) {
            PW_LOG_TAG(c_logTag, PW_LOG_WARNING,
                       "WARNING: invalid platform name entry %s: MUST be of form <TYPE>=<NAME>!\n", entry.c_str());
            return false;
        }
        const auto found = m_platforms.find(typeAndName[1]);
        if (found == m_platforms.end()) {
            logConfigLine(PW_LOG_ERROR, "ERROR: no platform \"" + typeAndName[1] + "\" defined in config file!");
            return false;
        }
        Platform* platform = found->second.get();
        // The root is held back here; pushing it at once would place it ahead of the platforms of
        // later entries.
        while (platform->m_parent != nullptr) {
            list.push_back(platform);
            platform = platform->m_parent;
        }
        if (first) {
            root = platform;
            first = false;
        }
    }
    if (root != nullptr) {
        list.push_back(root);
    }
    return true;
}

// Compares getName(), not the full name, and stops at the first clash.
bool Parser::anyCommonMessages(const std::vector<InputMsg*>& newMessages,
                               const std::vector<InputMsg*>& collected) const {
    for (const InputMsg* added : newMessages) {
        for (const InputMsg* held : collected) {
            if (added->getName() == held->getName()) {
                PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Parent message (%s) clashes with child message (%s)\n",
                           added->getFullName().c_str(), held->getFullName().c_str());
                return true;
            }
        }
    }
    return false;
}

// Returns the messages of the first platform in the list that yields any for `prefix`, and -1 when
// none does or the string is invalid. `out` is cleared first.
int Parser::getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString,
                           const std::string& prefix) const {
    out.clear();
    std::vector<Platform*> platforms;
    if (!getAllPlatforms_i(platforms, platformString)) {
        logConfigLine(PW_LOG_ERROR, "couldn't retrieve valid list of platforms from platform name string = " +
                                        platformString);
        return -1;
    }
    for (std::size_t i = 0; i < platforms.size(); ++i) {
        std::vector<InputMsg*> collected;
        for (const Platform* current = platforms[i]; current != nullptr;) {
            std::vector<InputMsg*> messages;
            current->getMessagesFor(messages, prefix);
            // A clash drops the ancestor's whole batch, not just the clashing message, so the
            // child's definitions stay. The climb still continues from that ancestor.
            if (!anyCommonMessages(messages, collected)) {
                collected.insert(collected.end(), messages.begin(), messages.end());
            } else {
                PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: Duplicate messages found\n");
            }
            // The parent is added only under an EXTEND rule for this prefix; a missing rule ends
            // the climb. A child with its own messages therefore replaces the parent's by default.
            const auto rule = current->m_inheritRules.find(prefix);
            current = rule != current->m_inheritRules.end() && rule->second == Platform::EXTEND ? current->m_parent
                                                                                                : nullptr;
        }
        out.insert(out.end(), collected.begin(), collected.end());
        // Later platforms serve as fallback only: a child without messages reaches its ancestors
        // through the list, even without an EXTEND rule.
        if (!collected.empty()) {
            break;
        }
    }
    return out.empty() ? -1 : 0;
}

// Appends to `out` without clearing it, unlike the overload it calls. It returns 0 even if no
// message fits the triggers, and -1 only when that overload fails.
int Parser::getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString, const std::string& prefix,
                           const std::vector<std::string>& triggerNames, int collectionType) const {
    std::vector<InputMsg*> all;
    if (getMessagesFor(all, platformString, prefix) != 0) {
        return -1;
    }
    const bool wantsInit = std::find(triggerNames.begin(), triggerNames.end(), "INIT") != triggerNames.end();
    for (InputMsg* message : all) {
        // Set on every candidate before filtering, including those left out. The choice stays in
        // the message, so the next query that reaches it overwrites it.
        message->setActiveTrigger(usesMaxDetailTrigger_i(*message, collectionType));
        const TriggerNames& chosen = message->getActiveTrigger().triggerNames;
        if (holds_i(chosen, triggerNames)) {
            // A message with no trigger names in the chosen set would never match by name. If its
            // first operation is a CONSTANT one, it is collected on INIT instead; the emptiness
            // check must come before front().
            out.push_back(message);
        } else if (wantsInit && chosen.empty() && !message->getOperations().empty() &&
                   message->getOperations().front()->getType() == "CONSTANT") {
            out.push_back(message);
        }
    }
    return 0;
}

// Each platform adds to the same vector in list order, the root last. No platform ends the walk
// early, unlike in the message query, and an empty result still returns 0.
int Parser::getCapabilitiesFor(std::vector<ConfigCap*>& out, const std::string& platformString) const {
    out.clear();
    std::vector<Platform*> platforms;
    if (!getAllPlatforms_i(platforms, platformString)) {
        logConfigLine(PW_LOG_ERROR, "couldn't retrieve valid list of platforms from platform name string = " +
                                        platformString);
        return -1;
    }
    for (const Platform* platform : platforms) {
        platform->getCapabilitiesFor(out);
    }
    return 0;
}

// Gathers the platform's own messages, then those of its ancestors for as long as each parent has
// a telemetry specifier. The first parent without one ends the climb, even if a higher ancestor
// has one. The starting platform itself is not tested. Names are not compared, so a parent's
// message is returned alongside a child's of the same name.
std::vector<InputMsg*> Parser::getPlatformMessages_i(const Platform* platform) const {
    std::vector<InputMsg*> messages;
    for (const Platform* current = platform; current != nullptr;) {
        for (const auto& entry : current->m_messages) {
            messages.push_back(entry.second);
        }
        current = current->m_parent != nullptr && current->m_parent->m_hasPMTSpecifier ? current->m_parent : nullptr;
    }
    return messages;
}

}  // namespace pwr
