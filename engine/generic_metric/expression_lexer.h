// Scanner of the generic metric plug-in's expression language: keywords,
// operators (longest match), numbers (decimal runs and 0x forms, no sign or
// exponent) and identifiers (letters, digits and '-'). A character that starts
// no token is an error that stays until the next init.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace generic {

enum Symbol : int32_t {
    SYM_END = 0,
    SYM_ERROR = 1,
    SYM_IF = 2,
    SYM_THEN = 3,
    SYM_ELSE = 4,
    SYM_LPAREN = 5,
    SYM_RPAREN = 6,
    SYM_PLUS = 7,
    SYM_MINUS = 8,
    SYM_MULT = 9,
    SYM_DIV = 10,
    SYM_AT = 11,
    SYM_LE = 12,
    SYM_GE = 13,
    SYM_LT = 14,
    SYM_GT = 15,
    SYM_BIT_AND = 16,
    SYM_BIT_OR = 17,
    SYM_BIT_XOR = 18,
    SYM_AND = 19,
    SYM_OR = 20,
    SYM_EQ = 21,
    SYM_NE = 22,
    SYM_SHL = 23,
    SYM_SHR = 24,
    SYM_NOP = 25,
    SYM_NUMBER = 26,
    SYM_IDENT = 27,
};

// Character classes of the scanner.
bool isAlNum(int c);     // letter, digit or '-'
bool isDigit(int c);     // '.' or decimal digit
bool isXDigit(int c);    // '.' or hexadecimal digit
bool isNonAlNum(int c);  // neither letter nor digit

class Lexer {
public:
    // Keywords and operators by text.
    static const std::map<std::string, Symbol> s_lexerMap;

    // Scans `text` from its start; the text must outlive the scan.
    void init(const char* text);
    // Scans the next token.
    void advance();
    // The current symbol and token text, scanning first when no token is held.
    Symbol getSymbol();
    const std::string& getToken();
    // True while a token text is held (not at the end, not after an error).
    bool hasToken() const { return m_held; }

    // The symbol of `text` in the table, SYM_END when absent.
    static Symbol getSymbol_i(const std::string& text);

private:
    void scanOperator_i();

    const char* m_cursor = nullptr;
    const char* m_mark = nullptr;
    Symbol m_symbol = SYM_END;
    bool m_held = false;
    std::string m_token;
};

}  // namespace generic
