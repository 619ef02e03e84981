/*
 * Answers two questions about declared keys: whether a key accepts a value, and which further keys
 * a value calls for. A holder finds the key in its map and hands the value to the token found
 * there, whose allowed values are looked up by their text. Keys are stored without the prefix,
 * which is put back on the names returned to callers. Unknown keys fail validation with a warning,
 * but yield an empty dependency list.
 */
#include "generic_metric/token_model.h"

#include <sstream>

#include "generic_metric/generic_log.h"

namespace generic {

TokenValue::TokenValue(const std::string& value, const std::vector<std::string>& dependencies)
    : m_value(value), m_dependencies(dependencies.begin(), dependencies.end()) {}

std::ostream& operator<<(std::ostream& out, const TokenValue& value) { return out << value.getValue(); }

bool Token::isValidToken(const std::string& value) const {
    // TokenValue is ordered by its text alone, so a probe without dependencies still finds the
    // declared entry.
    return m_values.empty() || m_values.count(TokenValue(value, {})) != 0;
}

void Token::getDependencies(const std::string& value, std::vector<std::string>& out) const {
    const auto found = m_values.find(TokenValue(value, {}));
    if (found != m_values.end()) {
        out.insert(out.end(), found->getDependencies().begin(), found->getDependencies().end());
    }
}

// When a name is declared twice, the map keeps the first declaration.
TokenHolder::TokenHolder(std::string prefix, const Declarations& tokens)
    : m_prefix(std::move(prefix)), m_tokens(tokens.begin(), tokens.end()) {}

Token* TokenHolder::findToken(const std::string& name) {
    const auto found = m_tokens.find(name);
    return found == m_tokens.end() ? nullptr : &found->second;
}

const Token* TokenHolder::findToken(const std::string& name) const {
    const auto found = m_tokens.find(name);
    return found == m_tokens.end() ? nullptr : &found->second;
}

bool TokenHolder::isValidToken_i(const std::string& key, const std::string& value) {
    const Token* token = findToken(key);
    if (token == nullptr) {
        warningLine("Invalid \"" + m_prefix + "\" token key " + key + " passed to generic metric plugin!");
        return false;
    }
    if (token->isValidToken(value)) {
        return true;
    }
    std::ostringstream text;
    text << "Invalid value " << value << " given for \"" << m_prefix << "\" token key " << key
         << "; allowed values are: ";
    for (const TokenValue& allowed : token->getValues()) {
        text << " " << allowed;
    }
    warningLine(text.str());
    return false;
}

void TokenHolder::getRequiredTokenNames_i(std::vector<std::string>& out) const {
    for (const auto& entry : m_tokens) {
        if (entry.second.isRequired()) {
            out.push_back(m_prefix + "-" + entry.first);
        }
    }
}

std::vector<std::string> TokenHolder::getTokenValueDependencies_i(const std::string& key,
                                                                  const std::string& value) const {
    std::vector<std::string> result;
    const std::size_t dash = key.find('-');
    // Cuts at the first dash, so "CALC-a-b" is looked up as "a-b"; a key that itself contains a
    // dash must therefore come with its prefix.
    const std::string name = dash == std::string::npos ? key : key.substr(dash + 1);
    const Token* token = findToken(name);
    if (token == nullptr) {
        return result;
    }
    token->getDependencies(value, result);
    // Dependencies are declared without the prefix; "b" under "CALC" becomes "CALC-b".
    for (std::string& dependency : result) {
        dependency = m_prefix + "-" + dependency;
    }
    return result;
}

}  // namespace generic
