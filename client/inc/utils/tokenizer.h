// Splits a text at any character of a delimiter set; runs of delimiters never
// give empty tokens.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pwr {

class Tokenizer {
public:
    // `delimiters` is not copied: the caller keeps it alive as long as the tokenizer.
    Tokenizer(const std::string& text, const char* delimiters);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The next token (owned by the tokenizer until the next call), null at the end.
    char* get_next_token();
    char* get_next_token(const char* delimiters);
    std::string str_get_next_token();

    const std::vector<std::string>& get_all_tokens() const { return m_tokens; }
    std::vector<std::string> get_all_tokens(const char* delimiters);
    size_t get_num_tokens() const { return m_tokens.size(); }

private:
    std::vector<std::string> split_i(const char* delimiters) const;

    std::string m_text;
    const char* m_delimiters;
    size_t m_scanStart = 0;
    size_t m_scanEnd = 0;
    std::vector<std::string> m_tokens;
    char* m_current = nullptr;
};

}  // namespace pwr
