// MODEL lines (specifiers and discontinued telemetry GUIDs) and the prefix and
// tag of metric lines.
#include <cctype>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/config_number.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace pwr {

// Keywords compare as views: a length check first, no call into the string library.
using namespace std::string_view_literals;

namespace {
const char* const c_logTag = "config-parser";
}  // namespace

// Picks the rule from the word after an optional MODEL and leaves that word in place, since the
// chosen rule reads it again. A word that is none of the four keywords is not refused here:
// modelOtherRule takes it as the name of a plain specifier, so REV in MODEL_REV_CONSTANT_RANGE
// becomes a tag.
int Parser::modelRule(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) == "MODEL"sv) {
        ++currToken;
    }
    const std::string& key = token_i(tokens, currToken);
    if (key == "DISCONTINUED-GUIDS"sv) {
        // The GUID set is stored under the parent's name and not the platform's own, so lines of
        // KESTRA-M and KESTRA-P both write the entry KESTRA.
        const std::string name = m_parentName;
        return call_i("modelPMTDiscontinuedGUIDsRule",
                      [&] { return modelPMTDiscontinuedGUIDsRule(tokens, currToken, name); });
    }
    if (key == "FMS"sv) {
        return call_i("modelFMSRule", [&] { return modelFMSRule(tokens, currToken); });
    }
    if (key == "PCI"sv) {
        return call_i("modelPCIRule", [&] { return modelPCIRule(tokens, currToken); });
    }
    if (key == "PMT"sv) {
        return call_i("modelPMTRule", [&] { return modelPMTRule(tokens, currToken); });
    }
    return call_i("modelOtherRule", [&] { return modelOtherRule(tokens, currToken); });
}

// The shared head of the keyword model lines: keyword, "CONSTANT", "VALUE".
int Parser::modelHead_i(Tokens& tokens, std::size_t& currToken, const char* keyword) {
    // The keyword is skipped only if it is still there: modelFMSRule has already stepped past its
    // own, while the other callers have not.
    if (token_i(tokens, currToken) == keyword) {
        ++currToken;
    }
    if (token_i(tokens, currToken) != "CONSTANT"sv || token_i(tokens, currToken + 1) != "VALUE"sv) {
        return -1;
    }
    // On success currToken stands on the value itself, which the callers read next without further
    // checks of the position.
    currToken += 2;
    return 0;
}

int Parser::modelFMSRule(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) == "FMS"sv) {
        ++currToken;
    }
    // The check comes before the value is read, so a refused line leaves no specifier behind on
    // the ALL platform.
    if (m_currPlatform->m_name == "ALL"sv) {
        logConfigLine(PW_LOG_ERROR, "ERROR: \"" + m_platformName + "\" is NOT allowed to have \"FMS\" as a model specifier!");
        return -1;
    }
    if (modelHead_i(tokens, currToken, "FMS") != 0) {
        return -1;
    }
    return call_i("fmsValues", [&] { return fmsValues(tokens, currToken); });
}

// Stores one specifier per version, so " 6.170 , 6.172.4 ," gives FMS=6.170 and FMS=6.172.4 and
// the closing comma adds nothing. The loop works on a copy because getNextToken takes the list
// apart. If an item fails, the versions before it stay on the platform.
int Parser::fmsValues(Tokens& tokens, std::size_t& currToken) {
    std::string list = token_i(tokens, currToken);
    ++currToken;
    strip_whitespace_i(list);
    std::string item;
    while (getNextToken(item, list, ',', false) == 0) {
        strip_whitespace_i(item);
        if (call_i("fmsValue", [&] { return fmsValue(item); }) != 0) {
            return -1;
        }
    }
    return 0;
}

// Turns one trimmed version into a specifier. The specifier is built before push_back runs, so a
// constructor that throws its message as a std::string leaves the list as it was; the message is
// logged and the line fails.
int Parser::fmsValue(std::string& item) {
    if (item.empty()) {
        return -1;
    }
    try {
        m_currPlatform->m_specifiers.push_back(std::make_unique<FMSConfigSpecifier>("FMS", item));
    } catch (const std::string& text) {
        logConfigLine(PW_LOG_ERROR, text);
        return -1;
    }
    return 0;
}

int Parser::modelPCIRule(Tokens& tokens, std::size_t& currToken) {
    if (modelHead_i(tokens, currToken, "PCI") != 0) {
        return -1;
    }
    const std::string text = token_i(tokens, currToken);
    ++currToken;
    return call_i("pciValue", [&] { return pciValue(text); });
}

int Parser::pciValue(const std::string& text) {
    uint32_t vendor = 0;
    uint32_t device = 0;
    // Both numbers must be found, so a vendor without a device is refused.
    // VENDOR=0x8086,DEVICE=0x1 yields the pair 32902 and 1.
    if (PCIConfigSpecifier::scan(text, vendor, device) != 2) {
        PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: Invalid syntax for \"PCI\" model specifier\n");
        return -1;
    }
    try {
        m_currPlatform->m_specifiers.push_back(std::make_unique<PCIConfigSpecifier>("PCI", vendor, device));
    } catch (const std::string& message) {
        logConfigLine(PW_LOG_ERROR, message);
        return -1;
    }
    return 0;
}

int Parser::modelPMTRule(Tokens& tokens, std::size_t& currToken) {
    if (modelHead_i(tokens, currToken, "PMT") != 0) {
        return -1;
    }
    const std::string text = token_i(tokens, currToken);
    ++currToken;
    return call_i("PMTValue", [&] { return PMTValue(text); });
}

// Gathers the whole list before it touches the platform, and then stores one specifier for all
// GUIDs. A bad item therefore leaves the platform unchanged, unlike fmsValues, which adds its
// specifiers one at a time.
int Parser::PMTValue(const std::string& text) {
    std::vector<unsigned> guids;
    const Tokenizer items(text, ",");
    for (const std::string& item : items.get_all_tokens()) {
        uint32_t guid = 0;
        if (!PMTConfigSpecifier::scan(item, guid)) {
            PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: Invalid syntax for \"PMT\" GUID specifier\n");
            return -1;
        }
        guids.push_back(guid);
    }
    // A value without any item passes the loop without an error, so it has to be refused here;
    // otherwise the platform would be flagged as having a PMT specifier with nothing in it.
    if (guids.empty()) {
        PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: No GUIDs specified for \"PMT\" GUID specifier\n");
        return -1;
    }
    m_currPlatform->m_hasPMTSpecifier = true;
    m_currPlatform->m_specifiers.push_back(std::make_unique<PMTConfigSpecifier>("PMT", guids));
    return 0;
}

int Parser::modelPMTDiscontinuedGUIDsRule(Tokens& tokens, std::size_t& currToken, const std::string& name) {
    if (modelHead_i(tokens, currToken, "DISCONTINUED-GUIDS") != 0) {
        return -1;
    }
    const std::string text = token_i(tokens, currToken);
    ++currToken;
    return call_i("PMTDiscontinuedGUIDs", [&] { return PMTDiscontinuedGUIDs(text, name); });
}

// Reads the list into a set, so a GUID named twice counts once. The environment is changed only
// after the last item has passed: a bad item leaves the set stored earlier in place. An empty list
// is valid and stores an empty set, which clears what an earlier line put there.
int Parser::PMTDiscontinuedGUIDs(std::string text, const std::string& name) {
    std::unordered_set<uint32_t> guids;
    const Tokenizer items(text, ",");
    for (const std::string& item : items.get_all_tokens()) {
        if (!isNumber(item)) {
            return -1;
        }
        // The cast keeps the low 32 bits, so 0x1000000ab is stored as 0xab.
        guids.insert(static_cast<uint32_t>(configNumber(item)));
    }
    // Lines of sibling platforms share the name: the later line's set replaces the earlier one.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->discontinuedPMTGUIDs[name] = std::move(guids);
    }
    // A missing plugin environment is no error: the list has been checked, the set is dropped and
    // the line still counts as parsed.
    return 0;
}

// The tag has to be read first, because modelValue and modelRangeSub name their specifiers after
// m_tag.
int Parser::modelOtherRule(Tokens& tokens, std::size_t& currToken) {
    if (call_i("tag", [&] { return tag(tokens, currToken); }) != 0) {
        return -1;
    }
    return call_i("modelSpec", [&] { return modelSpec(tokens, currToken); });
}

// Serves model lines and metric lines alike: it sets m_tag and lengthens m_prefixPath, for example
// from KESTRA_CPU to KESTRA_CPU_A. prefixSub relies on that growth to find its message.
int Parser::tag(Tokens& tokens, std::size_t& currToken) {
    const std::string& token = token_i(tokens, currToken);
    // Only the first character is checked, so A1 is a tag and 1A is not. The cast is needed
    // because isalpha is undefined for negative char values.
    if (token.empty() || std::isalpha(static_cast<unsigned char>(token[0])) == 0) {
        return -1;
    }
    m_tag = token;
    m_prefixPath.append(1, '_').append(token);
    ++currToken;
    return 0;
}

int Parser::modelSpec(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) != "CONSTANT"sv) {
        return -1;
    }
    ++currToken;
    // The word is looked at but not consumed; modelValue and modelRange each step past it
    // themselves.
    const std::string& kind = token_i(tokens, currToken);
    if (kind == "VALUE"sv) {
        return call_i("modelValue", [&] { return modelValue(tokens, currToken); });
    }
    if (kind == "RANGE"sv) {
        return call_i("modelRange", [&] { return modelRange(tokens, currToken); });
    }
    return -1;
}

int Parser::modelValue(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    // The text is kept as written, blanks included: "= spaced" gives a value that begins with a
    // space.
    const std::string value = token_i(tokens, currToken);
    ++currToken;
    m_currPlatform->m_specifiers.push_back(std::make_unique<ValueConfigSpecifier>(m_tag, value));
    return 0;
}

int Parser::modelRange(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    return call_i("modelRangeSub", [&] { return modelRangeSub(tokens, currToken); });
}

// Takes the first two items of a comma list as the bounds. For " 5 , 0xa ,99" the first comma
// splits off " 5 ", the rest is cut at its next comma to " 0xa ", and after trimming the range is
// 5 to 10; the 99 is ignored. A value without a comma fails.
int Parser::modelRangeSub(Tokens& tokens, std::size_t& currToken) {
    std::string rest = token_i(tokens, currToken);
    ++currToken;
    const auto comma = rest.find(',');
    if (comma == std::string::npos) {
        return -1;
    }
    std::string low = rest.substr(0, comma);
    std::string high = rest.substr(comma + 1);
    // Without a second comma find returns npos, and substr then keeps the whole rest.
    high = high.substr(0, high.find(','));
    strip_whitespace_i(low);
    strip_whitespace_i(high);
    if (!isNumber(low) || !isNumber(high)) {
        return -1;
    }
    m_currPlatform->m_specifiers.push_back(
        std::make_unique<RangeConfigSpecifier>(m_tag, configNumber(low), configNumber(high)));
    return 0;
}

int Parser::metricRule(Tokens& tokens, std::size_t& currToken) {
    if (call_i("prefixRule", [&] { return prefixRule(tokens, currToken); }) != 0) {
        return -1;
    }
    return prefixSub(tokens, currToken);
}

// Any text is accepted as a prefix. It is kept alone in m_prefix, from which the message rules
// build names, and joined to m_prefixPath, which then reads like KESTRA_CPU.
int Parser::prefixRule(Tokens& tokens, std::size_t& currToken) {
    m_prefix = token_i(tokens, currToken);
    m_prefixPath.append(1, '_').append(m_prefix);
    ++currToken;
    return 0;
}

// INHERIT and CAPABILITY are tested before the tag is read, so neither word can name a message.
// Any other word becomes the tag of a message that is found or created, and the rest of the line
// is applied to it.
int Parser::prefixSub(Tokens& tokens, std::size_t& currToken) {
    const std::string& keyword = token_i(tokens, currToken);
    if (keyword == "INHERIT"sv) {
        return call_i("inheritRule", [&] { return inheritRule(tokens, currToken); });
    }
    if (keyword == "CAPABILITY"sv) {
        return call_i("capRule", [&] { return capRule(tokens, currToken); });
    }
    // Must be taken before tag() appends to the path. For KESTRA_CPU_A the length is 10, which
    // marks off KESTRA_CPU as the prefix part of the full name.
    const std::size_t prefixLength = m_prefixPath.size();
    if (call_i("tag", [&] { return tag(tokens, currToken); }) != 0) {
        return -1;
    }
    m_currMsg = m_currPlatform->getOrCreateTaggedMSG(m_prefixPath, prefixLength, m_tag);
    // The rules below tagSub use m_currMsg without testing it, so a null message has to stop the
    // line here.
    if (m_currMsg == nullptr) {
        return -1;
    }
    return call_i("tagSub", [&] { return tagSub(tokens, currToken); });
}

}  // namespace pwr
