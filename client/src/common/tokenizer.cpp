/*
 * Splits a text at runs of delimiter characters, either all at once or one token per call. The
 * constructor splits with the stored delimiters and keeps the result, while the iterating calls
 * walk the text separately through a saved scan position.
 */
#include "utils/tokenizer.h"

#include <cstdlib>
#include <cstring>

namespace pwr {

// Only the delimiter pointer is kept, so the caller's characters must outlive the tokenizer.
Tokenizer::Tokenizer(const std::string& text, const char* delimiters) : m_text(text), m_delimiters(delimiters) {
    if (m_delimiters != nullptr && !m_text.empty()) {
        m_tokens = split_i(m_delimiters);
    }
}

Tokenizer::~Tokenizer() { std::free(m_current); }

// For ",,a,,b," the starts found are 2 and 5, giving "a" and "b"; the search from 6 finds only
// delimiters and ends the loop.
std::vector<std::string> Tokenizer::split_i(const char* delimiters) const {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (true) {
        const size_t start = m_text.find_first_not_of(delimiters, pos);
        if (start == std::string::npos) {
            break;
        }
        const size_t end = m_text.find_first_of(delimiters, start);
        tokens.push_back(m_text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        pos = end;
    }
    return tokens;
}

char* Tokenizer::get_next_token() { return get_next_token(m_delimiters); }

char* Tokenizer::get_next_token(const char* delimiters) {
    // The previous token is released here, so a returned pointer is valid only until the next call
    // or destruction.
    std::free(m_current);
    m_current = nullptr;
    if (delimiters == nullptr || m_text.empty()) {
        return nullptr;
    }
    const size_t start = m_text.find_first_not_of(delimiters, m_scanEnd);
    if (start == std::string::npos) {
        // Parking the scan at the end makes later calls return null too.
        m_scanStart = m_scanEnd = m_text.size();
        return nullptr;
    }
    size_t end = m_text.find_first_of(delimiters, start);
    if (end == std::string::npos) {
        end = m_text.size();
    }
    m_scanStart = start;
    m_scanEnd = end;
    m_current = ::strndup(m_text.c_str() + start, end - start);
    return m_current;
}

std::string Tokenizer::str_get_next_token() {
    const char* token = get_next_token();
    return token != nullptr ? std::string(token) : std::string();
}

std::vector<std::string> Tokenizer::get_all_tokens(const char* delimiters) {
    // This compares addresses, not characters; equal delimiters stored elsewhere are simply split
    // again.
    if (delimiters == m_delimiters || m_text.empty() || delimiters == nullptr) {
        return m_tokens;
    }
    const size_t start = m_scanStart;
    const size_t end = m_scanEnd;
    std::vector<std::string> tokens = split_i(delimiters);
    m_scanStart = start;
    m_scanEnd = end;
    return tokens;
}

}  // namespace pwr
