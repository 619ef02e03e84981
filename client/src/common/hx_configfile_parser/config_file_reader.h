// Reading machinery shared by the engine's configuration-file parsers: the
// per-file line loop, comment and blank removal, the split of every line into
// six tokens T1_T2_T3_T4_T5=T6 and the guarded calls of the grammar rules.
// A parser derives from it and supplies the grammar through lineRule().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pwr {

// A stream-form line of the configuration parsers: the level digit, the level
// word, ": ", the text and a line end ("1ERROR: ...", "0FATAL: ..."). Fatal
// lines are always written, others when their level is enabled.
void logConfigLine(int level, const std::string& text);

class ConfigFileReader {
public:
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

    // The line loop over a file's text; throws a text (std::string) for a line
    // that cannot be split. Lines are cut in place: no stream, and the six
    // token strings are reused from line to line.
    int parse_i(std::string_view text);
    // Splits a stripped line into T1.._T5=T6 into the six entries of `tokens`; false when it cannot.
    static bool splitLine_i(std::string_view line, std::vector<std::string>& tokens);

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
