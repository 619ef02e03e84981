// How the configurable objects of the generic metric plug-in (elements and
// groups) declare the keys they accept: allowed values per key, required
// keys, and keys that a particular value requires in addition.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/pw_set.h"

namespace generic {

class TokenValue {
public:
    TokenValue(const std::string& value, const std::vector<std::string>& dependencies);

    const std::string& getValue() const { return m_value; }
    const pwr::PWSet<std::string>& getDependencies() const { return m_dependencies; }
    bool operator<(const TokenValue& other) const { return m_value < other.m_value; }

private:
    std::string m_value;
    pwr::PWSet<std::string> m_dependencies;
};

std::ostream& operator<<(std::ostream& out, const TokenValue& value);

class Token {
public:
    // No allowed values means that any value is allowed.
    Token(pwr::PWSet<TokenValue> values, bool required) : m_values(std::move(values)), m_required(required) {}

    bool isValidToken(const std::string& value) const;
    // Appends the dependencies of the allowed value equal to `value`.
    void getDependencies(const std::string& value, std::vector<std::string>& out) const;

    const pwr::PWSet<TokenValue>& getValues() const { return m_values; }
    bool isRequired() const { return m_required; }
    const std::string& getValue() const { return m_value; }
    void setValue(const std::string& value) { m_value = value; }

private:
    pwr::PWSet<TokenValue> m_values;
    std::string m_value;
    bool m_required;
};

class TokenHolder {
public:
    using Declarations = std::vector<std::pair<std::string, Token>>;

    // `prefix` without its '-': "CALC" for elements, "REPORT" for groups.
    TokenHolder(std::string prefix, const Declarations& tokens);
    virtual ~TokenHolder() = default;
    TokenHolder(const TokenHolder&) = delete;
    TokenHolder& operator=(const TokenHolder&) = delete;

    // Checks a key (without the prefix) and its value; false after a warning.
    virtual bool isValidToken_i(const std::string& key, const std::string& value);
    // Appends prefix-key of every required token, in name order.
    void getRequiredTokenNames_i(std::vector<std::string>& out) const;
    // The full keys that (key, value) requires; key may carry the prefix.
    std::vector<std::string> getTokenValueDependencies_i(const std::string& key, const std::string& value) const;

    const std::string& getPrefix() const { return m_prefix; }

protected:
    Token* findToken(const std::string& name);
    const Token* findToken(const std::string& name) const;

private:
    std::string m_prefix;
    std::map<std::string, Token> m_tokens;
};

}  // namespace generic
