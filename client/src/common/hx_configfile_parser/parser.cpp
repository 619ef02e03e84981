// Life cycle of the configuration parser, the top of the line grammar and the
// platform token of every line.
#include "hx_configfile_parser/parser.h"

#include <string_view>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "plugins/collector_plugin.h"
#include "operations/operation.h"
#include "operations/input_msg.h"
#include "pmt/xml_parser.h"
#include "utils/text_utils.h"

namespace pwr {

// Keywords compare as views: a length check first, no call into the string library.
using namespace std::string_view_literals;

Parser* g_parser = nullptr;

namespace {
const char* const c_logTag = "config-parser";
const std::string c_rootName = "ALL";
}  // namespace

Parser::Parser() : ConfigFileReader(c_logTag) {}

Parser::~Parser() { destroy(); }

// The tables keep plain pointers to prototypes and collectors and own neither, so both must
// outlive the parser's use of them. Null entries are skipped.
int Parser::init(const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& systemMetadata) {
    m_supportedOperations.clear();
    m_unperformedKinds.clear();
    m_operationCollectors.clear();
    for (CollectorPlugin* collector : collectors) {
        if (collector == nullptr) {
            continue;
        }
        for (const Operation* prototype : collector->getOperations()) {
            if (prototype == nullptr) {
                continue;
            }
            const std::string& type = prototype->getType();
            const bool suitable = prototype->isOperationSuitableFor(systemMetadata) != 0;
            // The first prototype of a type is taken even if unsuitable, so the type is at least
            // known. A later suitable one replaces it, an unsuitable one does not: unsuitable A,
            // suitable B, unsuitable C leaves B. Among several suitable ones the last wins.
            if (m_supportedOperations.count(type) == 0 || suitable) {
                m_supportedOperations[type] = {prototype, suitable};
                m_operationCollectors[type] = collector;
            }
        }
    }
    return 0;
}

// Looks up with find, because operator[] would add an empty entry and is not available on a const
// map. The caller gets a copy.
std::set<std::string> Parser::unperformedKinds(const std::string& prefix) const {
    const auto found = m_unperformedKinds.find(prefix);
    return found == m_unperformedKinds.end() ? std::set<std::string>() : found->second;
}

CollectorPlugin* Parser::getOperationCollector(const std::string& type) const {
    const auto found = m_operationCollectors.find(type);
    return found == m_operationCollectors.end() ? nullptr : found->second;
}

void Parser::setOperationCollector(const std::string& type, CollectorPlugin* collector) {
    m_operationCollectors[type] = collector;
}

// Call once all files are read. Nothing is resolved while a parent is missing; the error lists
// every missing name.
bool Parser::finalize() {
    if (!m_orphans.empty()) {
        std::string text = "the following \"parent\" platforms have not been defined:";
        for (const auto& orphan : m_orphans) {
            text += " " + orphan.first;
        }
        logConfigLine(PW_LOG_ERROR, text);
        return false;
    }
    std::set<uint32_t> guids;
    if (g_pluginEnvironment != nullptr) {
        guids = g_pluginEnvironment->loadedPMTGUIDs;
    }
    // The map's key is the emulated GUID, so emulated devices are handled like loaded ones. The
    // set merges a GUID that is both.
    for (const auto& emulated : m_emulatedToRealGUID) {
        guids.insert(emulated.first);
    }
    createOrLoadXMLParsers_i(guids);
    resolvePMTOperations_i(getCurrentPMTPlatforms_i(guids));
    return true;
}

// The current and latest pointers refer to objects under m_platforms and must be cleared with it;
// a stale m_latestPlatform would be dereferenced by the next getOrCreatePlatform(). The operation
// tables and GUID maps stay.
void Parser::destroy() {
    m_unperformedKinds.clear();
    m_xmlParsers.clear();
    m_orphans.clear();
    m_platforms.clear();
    m_currMsg = nullptr;
    m_currOperation = nullptr;
    m_currCap = nullptr;
    m_currPlatform = nullptr;
    m_latestPlatform = nullptr;
}

// Results of the previous line are wiped first, so that a rule cannot pick up an old prefix or
// message. m_currCap is not reset here, because capRule() sets it before use.
int Parser::lineRule(Tokens& tokens, std::size_t& currToken) {
    m_platformName.clear();
    m_parentName.clear();
    m_platformTail.clear();
    m_prefix.clear();
    m_tag.clear();
    m_kind.clear();
    m_category.clear();
    m_prefixPath.clear();
    m_currMsg = nullptr;
    m_currOperation = nullptr;
    m_currPlatform = nullptr;

    if (call_i("platformRule", [&] { return platformRule(tokens, currToken); }) != 0) {
        return -1;
    }
    // platformRule() has stepped past the platform token, so this looks at the second token of the
    // line: MODEL describes the platform itself, anything else is a metric line.
    const int result = token_i(tokens, currToken) == "MODEL"sv ? call_i("modelRule", [&] { return modelRule(tokens, currToken); })
                                                             : call_i("metricRule", [&] { return metricRule(tokens, currToken); });
    if (result != 0) {
        logCallFailure_i("platformSub");
        return -1;
    }
    return 0;
}

// For "PLAT0-V1" the head yields parent "PLAT0" and leaves "V1", and the tail makes the name
// "PLAT0-V1". For "PLAT0" nothing is left, name and parent are equal, and the parent becomes the
// root "ALL". The line must hold a token at currToken, as it is indexed directly.
int Parser::platformRule(Tokens& tokens, std::size_t& currToken) {
    if (call_i("platformHead", [&] { return platformHead(tokens, currToken); }) != 0) {
        return -1;
    }
    if (!tokens[currToken].empty() &&
        call_i("platformTail", [&] { return platformTail(tokens, currToken); }) != 0) {
        return -1;
    }
    ++currToken;
    m_prefixPath = m_platformName;
    const std::string& parent = m_platformName == m_parentName ? c_rootName : m_parentName;
    m_currPlatform = getOrCreatePlatform(m_platformName, parent);
    return m_currPlatform == nullptr ? -1 : 0;
}

// Splits at the last dash, so "A-B-C" has parent "A-B" and tail "C". The token is changed in
// place: what remains in it tells platformRule() whether a tail follows.
int Parser::platformHead(Tokens& tokens, std::size_t& currToken) {
    std::string& token = tokens[currToken];
    const auto dash = token.rfind('-');
    if (dash == std::string::npos) {
        m_parentName = token;
        token.clear();
    } else {
        m_parentName.assign(token, 0, dash);
        token.erase(0, dash + 1);
    }
    // Reached with an empty name for an empty token or one whose only dash comes first, such as
    // "-V1".
    if (m_parentName.empty()) {
        return -1;
    }
    m_platformName = m_parentName;
    return 0;
}

int Parser::platformTail(Tokens& tokens, std::size_t& currToken) {
    m_platformTail = tokens[currToken];
    m_platformName.append(1, '-').append(m_platformTail);
    return 0;
}

Platform* Parser::getOrCreatePlatform(const std::string& name, const std::string& parentName) {
    if (name.empty()) {
        return nullptr;
    }
    // Consecutive lines mostly name the same platform, so this saves the map lookup.
    if (m_latestPlatform != nullptr && m_latestPlatform->m_name == name) {
        return m_latestPlatform;
    }
    const auto existing = m_platforms.find(name);
    if (existing != m_platforms.end()) {
        m_latestPlatform = existing->second.get();
        return m_latestPlatform;
    }
    Platform* parent = nullptr;
    // Only the root passes its own name as parent: for "ALL", platformRule() substitutes "ALL"
    // again, and the platform is created without a parent.
    const bool hasParent = parentName != name;
    if (hasParent) {
        const auto found = m_platforms.find(parentName);
        if (found != m_platforms.end()) {
            parent = found->second.get();
        }
    }
    auto created = std::make_unique<Platform>(name, parent);
    Platform* platform = created.get();
    m_platforms.emplace(name, std::move(created));
    // The parent has not been seen yet, so the child waits under the parent's name. Top-level
    // platforms wait for "ALL" in the same way, hence finalize() fails if no line defines it.
    if (hasParent && parent == nullptr) {
        m_orphans[parentName].push_back(platform);
    }
    // Links the children that came first. If "PLAT0-V1" precedes "PLAT0", creating "PLAT0" sets
    // the child's parent, adds it to m_children and drops the entry, which finalize() would
    // otherwise report.
    const auto waiting = m_orphans.find(name);
    if (waiting != m_orphans.end()) {
        for (Platform* child : waiting->second) {
            child->m_parent = platform;
            platform->m_children.push_back(child);
        }
        m_orphans.erase(waiting);
    }
    m_latestPlatform = platform;
    return platform;
}

}  // namespace pwr
