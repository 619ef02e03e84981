// Getopt-style walk over an argument vector.
#include "hx_argument_parser/options_parser.h"

#include "base/log.h"

namespace pwr {

namespace {

// What the next token may be, given what has been read so far; each getNextOption call starts at
// c_expectOption.
enum ParseState { c_expectOption = 0, c_noArgument, c_optionalArgument, c_requiredArgument, c_complete };

void logInvalidOption_i(const std::string& token) {
    PW_LOG(PW_LOG_ERROR, "ERROR: \"%s\" is not a valid option\n", token.c_str());
}

void logMissingArgument_i(const Option& option) {
    PW_LOG(PW_LOG_ERROR, "ERROR: option \"%s\" requires an argument, but none provided!\n",
           option.toString().c_str());
}

}  // namespace

Option::Option(char shortName, const std::string& longName, ArgType argType, int id)
    : m_shortName(shortName), m_longName(longName), m_argType(argType), m_id(id) {}

// Gives "-f, --feature" when both names exist, otherwise just the one that does, such as "-v" or
// "--opt".
std::string Option::toString() const {
    std::string text;
    if (m_shortName != 0) {
        text += '-';
        text += m_shortName;
        if (!m_longName.empty()) {
            text += ", ";
        }
    }
    if (!m_longName.empty()) {
        text += "--" + m_longName;
    }
    return text;
}

OptionsParser::OptionsParser(int argc, char** argv, const std::vector<Option>& options) {
    init_i(argc, argv, options);
}

void OptionsParser::init_i(int argc, char** argv, const std::vector<Option>& options) {
    // A null entry ends the vector, as it does at argv[argc].
    if (argc >= 2 && argv != nullptr) {
        // Starts at 1 to skip the program name.
        for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
            m_tokens.emplace_back(argv[i]);
        }
    }
    m_options.insert(m_options.end(), options.begin(), options.end());
}

// The end of the vector reads as an empty string, so getNextOption treats an empty argument and
// the end alike.
std::string OptionsParser::getToken_i() const {
    return m_currentIndex < m_tokens.size() ? m_tokens[m_currentIndex] : std::string();
}

void OptionsParser::advance_i() { ++m_currentIndex; }

std::uint64_t OptionsParser::rewind_i() {
    if (m_currentIndex > 0) {
        --m_currentIndex;
    }
    return m_currentIndex;
}

// Classifies a token and strips the leading dashes of a valid option in place: "-f" becomes "f",
// "--feature" becomes "feature". "-", "--", "-fx" and "---x" are invalid. A value such as "-5"
// counts as a short option, so it cannot serve as an argument.
OptionsParser::Type OptionsParser::getTokenType_i(std::string& token) const {
    if (token.empty()) {
        return EmptyToken;
    }
    if (token[0] != '-') {
        return ArgumentToken;
    }
    if (token.size() == 2 && token[1] != '-') {
        token.erase(0, 1);
        return ShortOptionToken;
    }
    if (token.size() >= 3 && token[1] == '-' && token[2] != '-') {
        token.erase(0, 2);
        return LongOptionToken;
    }
    return InvalidToken;
}

// Each candidate is copied into option before it is compared, so after a false return option holds
// the last description, not its former content. An ArgumentToken matches nothing, which makes a
// bare word in option position an error.
bool OptionsParser::getOption_i(Option& option, const std::string& token, Type type) const {
    for (const Option& description : m_options) {
        option = description;
        if (type == LongOptionToken && !description.getLongName().empty() && description.getLongName() == token) {
            return true;
        }
        if (type == ShortOptionToken && description.getShortName() != 0 && description.getShortName() == token[0]) {
            return true;
        }
    }
    return false;
}

// Returns 1 with option filled in, 0 when no option is left and -1 after logging an error. For "-f
// cpu -v", with -f requiring an argument and -v taking none, the first call consumes "-f" and
// "cpu", the second consumes "-v" and meets the end, and the third returns 0.
int OptionsParser::getNextOption(Option& option) {
    int state = c_expectOption;
    while (true) {
        if (state == c_complete) {
            return 1;
        }
        const std::string written = getToken_i();
        if (written.empty()) {
            if (state == c_expectOption) {
                return 0;
            }
            if (state == c_noArgument || state == c_optionalArgument) {
                return 1;
            }
            // Steps over an empty argument so that the next call starts after it. At the real end
            // the index runs past the size, which getToken_i and getUnparsedArgs allow for.
            advance_i();
            logMissingArgument_i(option);
            return -1;
        }
        // The classification strips dashes from this copy; written keeps the original text for the
        // message.
        std::string token = written;
        const Type type = getTokenType_i(token);
        // Returns before advancing, so an invalid token stays current: a further call fails on it
        // again, and getUnparsedArgs lists it first. The errors below come after the advance and
        // leave their token consumed.
        if (type == InvalidToken) {
            logInvalidOption_i(written);
            return -1;
        }
        advance_i();
        switch (state) {
            case c_expectOption:
                if (!getOption_i(option, token, type)) {
                    logInvalidOption_i(token);
                    return -1;
                }
                state = option.getArgType() == Option::NoArgument         ? c_noArgument
                        : option.getArgType() == Option::OptionalArgument ? c_optionalArgument
                                                                          : c_requiredArgument;
                break;
            case c_noArgument:
                // An option without an argument still looks one token ahead, so a bare word right
                // after it is an error rather than the start of the unparsed arguments.
                if (type == ArgumentToken) {
                    PW_LOG(PW_LOG_ERROR,
                           "ERROR: option \"%s\" does NOT take any arguments, but argument \"%s\" was specified!\n",
                           option.toString().c_str(), token.c_str());
                    return -1;
                }
                // The token read ahead is the next option; it is handed back for the next call.
                rewind_i();
                state = c_complete;
                break;
            case c_optionalArgument:
                // A bare word that follows is taken as the argument; an option is handed back and
                // the argument stays unset by this call.
                if (type == ArgumentToken) {
                    option.setArgValue(token);
                } else {
                    rewind_i();
                }
                state = c_complete;
                break;
            default:
                if (type != ArgumentToken) {
                    logMissingArgument_i(option);
                    return -1;
                }
                option.setArgValue(token);
                state = c_complete;
                break;
        }
    }
}

// Appends what lies from the current position on without consuming it, so a repeated call appends
// the same tokens again. If an empty argument stopped the walk, it comes first.
void OptionsParser::getUnparsedArgs(std::vector<std::string>& args) const {
    for (std::uint64_t i = m_currentIndex; i < m_tokens.size(); ++i) {
        args.push_back(m_tokens[i]);
    }
}

}  // namespace pwr
