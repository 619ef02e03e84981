// CAPABILITY and INHERIT lines of a platform's prefix.
#include <map>
#include <string_view>

#include "base/log.h"
#include "hx_configfile_parser/parser.h"
#include "utils/text_utils.h"

namespace pwr {

// Keywords compare as views: a length check first, no call into the string library.
using namespace std::string_view_literals;

namespace {
const char* const c_logTag = "config-parser";

// The table is built on the first call and shared afterwards. Names are stored in upper case and
// must match exactly.
const std::map<std::string, Platform::InheritRule>& validValues() {
    static const std::map<std::string, Platform::InheritRule> s_values = {
        {"OVERRIDE", Platform::OVERRIDE},
        {"EXTEND", Platform::EXTEND},
    };
    return s_values;
}
}  // namespace

// Steps over the current token without checking it, so the caller must have recognised it.
// m_currCap is set before capSub() runs, and the attribute rules write through it without a null
// test.
int Parser::capRule(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    // Lines with the same prefix on one platform fill the same capability, which is how its
    // command line and help text come together from separate lines.
    m_currCap = m_currPlatform->getOrCreateCap(m_prefix, m_prefixPath);
    if (m_currCap == nullptr) {
        logConfigLine(PW_LOG_ERROR, "couldn't get or create config cap with name " + m_prefix);
        return -1;
    }
    return call_i("capSub", [&] { return capSub(tokens, currToken); });
}

// Attribute names must match exactly; an unknown one fails the line with -1 and no message of its
// own.
int Parser::capSub(Tokens& tokens, std::size_t& currToken) {
    const std::string& attribute = token_i(tokens, currToken);
    if (attribute == "COMMAND-LINE"sv) {
        return call_i("capSubCmdline", [&] { return capSubCmdline(tokens, currToken); });
    }
    if (attribute == "HELP-STRING"sv) {
        return call_i("capSubHelp", [&] { return capSubHelp(tokens, currToken); });
    }
    if (attribute == "GROUP"sv) {
        return call_i("capSubGroup", [&] { return capSubGroup(tokens, currToken); });
    }
    if (attribute == "HIDDEN"sv) {
        return call_i("capSubHidden", [&] { return capSubHidden(tokens, currToken); });
    }
    return -1;
}

// Steps shared by the attribute rules: keyword, "VALUE", then the trimmed value.
int Parser::capAttribute_i(Tokens& tokens, std::size_t& currToken, std::string& value) {
    // On entry currToken is at the attribute name. For COMMAND-LINE, VALUE, feature-0 it moves to
    // VALUE, then to feature-0, and capValue() leaves it one past the value. If VALUE is missing,
    // it stays at the offending token and value is not set.
    ++currToken;
    const std::string& keyword = token_i(tokens, currToken);
    if (keyword != "VALUE"sv) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: invalid token %s; expected \"VALUE\"\n", keyword.c_str());
        return -1;
    }
    ++currToken;
    return call_i("capValue", [&] { return capValue(tokens, currToken, value); });
}

// Cannot fail: past the last token token_i() gives an empty string, so a line without a value
// yields an empty one. The copy is trimmed, the token is not.
int Parser::capValue(Tokens& tokens, std::size_t& currToken, std::string& value) {
    value = token_i(tokens, currToken);
    ++currToken;
    strip_whitespace_i(value);
    return 0;
}

int Parser::capSubCmdline(Tokens& tokens, std::size_t& currToken) {
    std::string value;
    if (capAttribute_i(tokens, currToken, value) != 0) {
        return -1;
    }
    // Assigned only after the whole attribute was read, so a malformed line leaves the earlier
    // name in place. A later valid line replaces it.
    m_currCap->m_cmdlineName = value;
    return 0;
}

int Parser::capSubHelp(Tokens& tokens, std::size_t& currToken) {
    std::string value;
    if (capAttribute_i(tokens, currToken, value) != 0) {
        return -1;
    }
    m_currCap->m_helpText = value;
    return 0;
}

int Parser::capSubGroup(Tokens& tokens, std::size_t& currToken) {
    std::string value;
    if (capAttribute_i(tokens, currToken, value) != 0) {
        return -1;
    }
    // Groups are added up over several lines, whereas the command-line name and help text are
    // replaced.
    m_currCap->m_groups.insert(value);
    return 0;
}

int Parser::capSubHidden(Tokens& tokens, std::size_t& currToken) {
    std::string value;
    if (capAttribute_i(tokens, currToken, value) != 0) {
        return -1;
    }
    // Folding the case accepts "True" or "TRUE" alike, unlike the keywords, which are matched as
    // written. The warning below therefore shows the value in lower case.
    value = getLowerCaseString(value);
    if (value == "true"sv) {
        m_currCap->m_isHidden = true;
        return 0;
    }
    if (value == "false"sv) {
        return 0;
    }
    PW_LOG_TAG(c_logTag, PW_LOG_WARNING,
               "WARNING: invalid value %s passed to \"HIDDEN\" attribute; must be one of \"TRUE\" or \"FALSE\"\n",
               value.c_str());
    return -1;
}

// Three rules each check one keyword and step past it, so INHERIT, MODE, VALUE, EXTEND arrives in
// inheritValue() with currToken at EXTEND. A wrong or missing keyword returns -1 with currToken
// still on it.
int Parser::inheritRule(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) != "INHERIT"sv) {
        return -1;
    }
    ++currToken;
    return call_i("inheritSub", [&] { return inheritSub(tokens, currToken); });
}

int Parser::inheritSub(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) != "MODE"sv) {
        return -1;
    }
    ++currToken;
    return call_i("inheritMode", [&] { return inheritMode(tokens, currToken); });
}

int Parser::inheritMode(Tokens& tokens, std::size_t& currToken) {
    if (token_i(tokens, currToken) != "VALUE"sv) {
        return -1;
    }
    ++currToken;
    return call_i("inheritValue", [&] { return inheritValue(tokens, currToken); });
}

// The text is looked up as it stands, with no trimming or case folding here: "extend" is rejected,
// and so is a missing value, which reads as empty.
int Parser::inheritValue(Tokens& tokens, std::size_t& currToken) {
    const std::string& text = token_i(tokens, currToken);
    const auto found = validValues().find(text);
    if (found == validValues().end()) {
        PW_LOG_TAG(c_logTag, PW_LOG_ERROR,
                   "ERROR: Invalid \"inherit\" value %s -- MUST be one of \"OVERRIDE\" or \"EXTEND\"\n", text.c_str());
        return -1;
    }
    // Stored per prefix on the current platform, so features of one platform can inherit
    // differently. A later line for the same prefix replaces the rule; a rejected value never gets
    // this far.
    m_currPlatform->m_inheritRules[m_prefix] = found->second;
    ++currToken;
    return 0;
}

}  // namespace pwr
