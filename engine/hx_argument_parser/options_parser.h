// A small getopt-style reader of an argument vector: short options ("-x"),
// long options ("--name") and an argument in the token that follows, handed
// to the caller one recognised option at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwr {

// One option description and, after a successful parse, its result.
class Option {
public:
    enum ArgType : std::int32_t {
        NoArgument = 0,
        OptionalArgument = 1,
        RequiredArgument = 2,  // any value other than 0 and 1 behaves the same
    };

    Option() = default;
    Option(char shortName, const std::string& longName, ArgType argType, int id);
    Option(const Option&) = default;
    Option& operator=(const Option&) = default;
    Option& operator=(Option&&) = default;

    char getShortName() const { return m_shortName; }
    const std::string& getLongName() const { return m_longName; }
    ArgType getArgType() const { return m_argType; }
    int getId() const { return m_id; }
    const std::string& getArgValue() const { return m_argValue; }
    void setArgValue(const std::string& value) { m_argValue = value; }

    // "-f, --feature", "-v" or "--help"; empty for an option with neither name.
    std::string toString() const;

private:
    char m_shortName = 0;
    std::string m_longName;
    ArgType m_argType = NoArgument;
    int m_id = 0;
    std::string m_argValue;
};

class OptionsParser {
public:
    enum Type {
        EmptyToken = 0,
        ArgumentToken = 1,
        ShortOptionToken = 2,
        LongOptionToken = 3,
        InvalidToken = 4,
    };

    OptionsParser(int argc, char** argv, const std::vector<Option>& options);

    // 1 when an option was read into `option`, 0 when the tokens are
    // exhausted, -1 on an error (logged).
    int getNextOption(Option& option);
    // Appends the tokens from the current position to the end.
    void getUnparsedArgs(std::vector<std::string>& args) const;

private:
    void init_i(int argc, char** argv, const std::vector<Option>& options);
    std::string getToken_i() const;
    void advance_i();
    std::uint64_t rewind_i();
    Type getTokenType_i(std::string& token) const;
    bool getOption_i(Option& option, const std::string& token, Type type) const;

    std::uint64_t m_currentIndex = 0;
    std::vector<std::string> m_tokens;
    std::vector<Option> m_options;
};

}  // namespace pwr
