// The configuration facade: owns the parse and forwards queries to g_parser.
#include "utils/hx_config_file_parser.h"

#include <memory>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "hx_configfile_parser/parser.h"

namespace pwr {

namespace {
// The parser that g_parser points to. A collection's start parses anew, while
// other threads may collect or aggregate: a forked child's exit leaves the
// parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<std::unique_ptr<Parser>> s_parserStorage;
// Bound once to the slot inside s_parserStorage; parse() and destroy_i() replace the parser held
// there, never the slot itself.
std::unique_ptr<Parser>& s_parser = s_parserStorage.get();
}  // namespace

// The instance is built on the first call, and the language makes that first call thread-safe. The
// queries below go through g_parser and read no member of the facade.
HXConfigFileParser* HXConfigFileParser::instance() {
    static HXConfigFileParser s_instance;
    return &s_instance;
}

int HXConfigFileParser::parse(const std::vector<std::string>& files, const std::vector<CollectorPlugin*>& collectors,
                              const SystemMetadata& systemMetadata, const std::string& emulatedGUIDs) {
    // The old parser goes before the new one is built, so platforms taken from an earlier parse
    // must not be used after this line.
    destroy_i();
    s_parser = std::make_unique<Parser>();
    g_parser = s_parser.get();
    g_parser->init(collectors, systemMetadata);
    // Must come before finalize(), which adds the emulated GUIDs to the set it resolves telemetry
    // for.
    g_parser->setEmulatedGUIDs(emulatedGUIDs);
    // All files feed one parser, so a platform may name a parent that a later file defines. The
    // first file that fails ends the parse, and g_parser keeps what was read until the next
    // parse() or destroy().
    for (const std::string& path : files) {
        if (g_parser->parse(path) != 0) {
            logConfigLine(PW_LOG_FATAL, "ERROR parsing config file " + path + "!");
            return -1;
        }
    }
    // Runs only after the last file, since parents still missing at this point count as an error.
    if (!g_parser->finalize()) {
        logConfigLine(PW_LOG_FATAL, "config file parser sanity checks did NOT pass -- config files are invalid!");
        return -1;
    }
    return 0;
}

// Without a parser this reports success with an empty name, unlike the message and capability
// queries, which return -1.
int HXConfigFileParser::getPlatformName(std::string& out, const std::pair<std::string, std::string>& spec) const {
    if (g_parser == nullptr) {
        out.clear();
        return 0;
    }
    return g_parser->getPlatformName(out, spec);
}

// A query that succeeds but finds no message still counts as unsupported; without a parser the
// answer is false.
bool HXConfigFileParser::isPlatformPrefixSupported(const std::string& platformString, const std::string& prefix) const {
    std::vector<InputMsg*> messages;
    return g_parser != nullptr && g_parser->getMessagesFor(messages, platformString, prefix) == 0 &&
           !messages.empty();
}

std::set<std::string> HXConfigFileParser::getUnperformedOperationKinds(const std::string& prefix) const {
    return g_parser == nullptr ? std::set<std::string>() : g_parser->unperformedKinds(prefix);
}

// Without a parser the result is -1 and out is left untouched.
int HXConfigFileParser::getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString,
                                       const std::string& prefix, const std::vector<std::string>& triggerNames,
                                       int collectionType) const {
    return g_parser == nullptr ? -1 : g_parser->getMessagesFor(out, platformString, prefix, triggerNames, collectionType);
}

int HXConfigFileParser::getCapabilitiesFor(std::vector<ConfigCap*>& out, const std::string& platformString) const {
    return g_parser == nullptr ? -1 : g_parser->getCapabilitiesFor(out, platformString);
}

// Without a parser this gives 1, the value the parser itself uses for a missing platform, counter
// or endpoint.
int HXConfigFileParser::getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                                const std::string& fieldName,
                                                std::vector<AggrTelemCounterInfo>& out) const {
    return g_parser == nullptr ? 1 : g_parser->getAggrTelemCounterInfo(platformName, counterName, fieldName, out);
}

void HXConfigFileParser::destroy() { destroy_i(); }

void HXConfigFileParser::destroy_i() {
    // Cleared before the parser is deleted, so that g_parser does not point at a dead object while
    // the destructor runs.
    g_parser = nullptr;
    s_parser.reset();
}

}  // namespace pwr
