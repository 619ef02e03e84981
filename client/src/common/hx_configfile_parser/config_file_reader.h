// Reading machinery shared by the engine's configuration-file parsers: the
// per-file line loop, comment and blank removal, the split of every line into
// six tokens T1_T2_T3_T4_T5=T6 and the guarded calls of the grammar rules.
// A parser derives from it and supplies the grammar through lineRule().
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace pwr {

// A stream-form line of the configuration parsers: the level digit, the level
// word, ": ", the text and a line end ("1ERROR: ...", "0FATAL: ..."). Fatal
// lines are always written, others when their level is enabled.
void logConfigLine(int level, const std::string& text);

class ConfigFileReader {
public:
    // States of the line splitter.
    enum parser_state {
        c_stateStart = 0,
        c_stateToken1,
        c_stateToken2,
        c_stateToken3,
        c_stateToken4,
        c_stateToken5,
        c_stateRest,
    };

    ConfigFileReader(const ConfigFileReader&) = delete;
    ConfigFileReader& operator=(const ConfigFileReader&) = delete;
    virtual ~ConfigFileReader() = default;

    // Reads one file; 0, or -1 after reporting why.
    int parse(const std::string& path);

    static void strip_comment_i(std::string& line);
    static void strip_whitespace_i(std::string& line);

protected:
    // `logTag` enables the conditional warnings of this parser's rules.
    explicit ConfigFileReader(const char* logTag) : m_logTag(logTag) {}

    // The line loop; throws a text (std::string) for a line that cannot be split.
    int parse_i(std::istream& stream);
    int parse_line_i(int state, std::vector<std::string>& tokens, std::string& rest);
    static int tokenize_i(std::string& token, std::string& rest, char delimiter);

    // The grammar: one line of six tokens; 0 or -1.
    virtual int lineRule(std::vector<std::string>& tokens, std::size_t& currToken) = 0;

    // A guarded call: runs `rule`; when it fails, logs the conditional warning
    // naming it and returns -1.
    template <typename Rule>
    int call_i(const char* name, Rule&& rule) {
        if (rule() != 0) {
            logCallFailure_i(name);
            return -1;
        }
        return 0;
    }
    // The conditional warning of a failed call of the rule `name`.
    void logCallFailure_i(const char* name) const;

    const char* logTag() const { return m_logTag; }

private:
    const char* m_logTag;
};

}  // namespace pwr
