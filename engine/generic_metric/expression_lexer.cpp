/*
 * Splits an expression into tokens on demand, holding one token at a time. getSymbol and getToken
 * scan only when no token is held, so repeated calls see the same token until advance moves on. At
 * the end of the text nothing is held and each further scan gives SYM_END again, while SYM_ERROR
 * blocks scanning until init.
 */
#include "generic_metric/expression_lexer.h"

#include <algorithm>
#include <cctype>

namespace generic {

namespace {
// The C character functions take unsigned char values only.
int uc(char c) { return static_cast<unsigned char>(c); }
}  // namespace

// Because '-' belongs to identifiers, "a-1" is one identifier, while "a - 1" is three tokens. '_'
// is not accepted, so an expression can't name an entry such as "E_SCALE".
bool isAlNum(int c) { return std::isalnum(c) != 0 || c == '-'; }
bool isDigit(int c) { return c == '.' || std::isdigit(c) != 0; }
bool isXDigit(int c) { return c == '.' || std::isxdigit(c) != 0; }
bool isNonAlNum(int c) { return std::isalnum(c) == 0; }

const std::map<std::string, Symbol> Lexer::s_lexerMap = {
    {"if", SYM_IF},    {"then", SYM_THEN},  {"else", SYM_ELSE},  {"(", SYM_LPAREN},   {")", SYM_RPAREN},
    {"+", SYM_PLUS},   {"-", SYM_MINUS},    {"*", SYM_MULT},     {"/", SYM_DIV},      {"@", SYM_AT},
    {"<=", SYM_LE},    {">=", SYM_GE},      {"<", SYM_LT},       {">", SYM_GT},       {"&", SYM_BIT_AND},
    {"|", SYM_BIT_OR}, {"^", SYM_BIT_XOR},  {"&&", SYM_AND},     {"||", SYM_OR},      {"==", SYM_EQ},
    {"!=", SYM_NE},    {"<<", SYM_SHL},     {">>", SYM_SHR},     {"nop", SYM_NOP},
};

Symbol Lexer::getSymbol_i(const std::string& text) {
    const auto found = s_lexerMap.find(text);
    return found == s_lexerMap.end() ? SYM_END : found->second;
}

void Lexer::init(const char* text) {
    m_held = false;
    m_token.clear();
    m_symbol = SYM_END;
    m_cursor = text;
    m_mark = text;
}

Symbol Lexer::getSymbol() {
    if (!m_held) {
        advance();
    }
    return m_symbol;
}

// The reference is to the lexer's own buffer, which the next advance overwrites.
const std::string& Lexer::getToken() {
    if (!m_held) {
        advance();
    }
    return m_token;
}

void Lexer::advance() {
    if (m_symbol == SYM_ERROR) {
        return;
    }
    m_held = false;
    m_token.clear();
    // SYM_ERROR is the starting assumption; scanOperator_i leaves it in place when no operator
    // matches.
    m_symbol = SYM_ERROR;
    if (m_cursor == nullptr || *m_cursor == '\0') {
        m_symbol = SYM_END;
        return;
    }
    while (*m_cursor != '\0' && std::isspace(uc(*m_cursor)) != 0) {
        ++m_cursor;
    }
    m_mark = m_cursor;
    if (*m_cursor == '\0') {
        m_symbol = SYM_END;
        return;
    }
    const int first = uc(*m_cursor);
    if (std::isalpha(first) != 0) {
        while (*m_cursor != '\0' && isAlNum(uc(*m_cursor))) {
            ++m_cursor;
        }
        m_token.assign(m_mark, m_cursor);
        const Symbol keyword = getSymbol_i(m_token);
        m_symbol = keyword == SYM_IF || keyword == SYM_THEN || keyword == SYM_ELSE || keyword == SYM_NOP
                       ? keyword
                       : SYM_IDENT;
    } else if (std::isdigit(first) != 0) {
        bool (*accept)(int) = isDigit;
        // Reading m_cursor[1] stays within the text, since at worst it is the terminating zero.
        if (first == '0' && (m_cursor[1] == 'x' || m_cursor[1] == 'X')) {
            m_cursor += 2;
            accept = isXDigit;
        }
        // The run ends at the first character outside the class, so "3-1" gives 3, '-' and 1. Dots
        // are not counted: "1.2.3" is a single token.
        while (*m_cursor != '\0' && accept(uc(*m_cursor))) {
            ++m_cursor;
        }
        m_token.assign(m_mark, m_cursor);
        m_symbol = SYM_NUMBER;
    } else {
        scanOperator_i();
        if (m_symbol == SYM_ERROR) {
            return;
        }
    }
    m_held = true;
    m_mark = m_cursor;
}

void Lexer::scanOperator_i() {
    // Only the first characters of a long run can form an operator: the
    // longest match is looked for among prefixes no longer than the longest operator.
    static const std::size_t s_longest = [] {
        std::size_t longest = 0;
        for (const auto& entry : s_lexerMap) {
            longest = std::max(longest, entry.first.size());
        }
        return longest;
    }();
    const char* end = m_cursor;
    while (*end != '\0' && static_cast<std::size_t>(end - m_cursor) < s_longest && std::isspace(uc(*end)) == 0 &&
           isNonAlNum(uc(*end))) {
        ++end;
    }
    // Shortens the run from its end until it matches. For "<=(" the candidate "<=(" fails and "<="
    // matches, leaving "(" for the next scan; trying the shortest first would give "<" instead.
    for (; end > m_cursor; --end) {
        const std::string candidate(m_cursor, end);
        const auto found = s_lexerMap.find(candidate);
        if (found != s_lexerMap.end()) {
            m_token = candidate;
            m_symbol = found->second;
            m_cursor = end;
            return;
        }
    }
}

}  // namespace generic
