// CONSTANT lines and hardware-operation lines: the message's operation of a
// type and one setting per line.
#include <cstdio>
#include <memory>

#include "base/log.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "hx_configfile_parser/parser.h"

namespace pwr {

namespace {
// Turns a hardware line into one setting on an operation of the current message. The type rule
// looks the type up among the supported operations and leaves the operation in m_currOperation;
// the category and value steps then fill m_category and call set() on it. The steps talk to each
// other through these members, so they have to run in the order of the line. A null
// m_currOperation means that the type cannot be performed here, and later steps accept the line
// without storing a setting.
const char* const c_logTag = "config-parser";
}  // namespace

// With prefix CPU, tag T and type MMIO the operation is named CPU_T_MMIO. A return of 0 does not
// promise an operation: an unsuitable type also gives 0, with m_currOperation null.
int Parser::attachLineOperation_i(const std::string& typeName) {
    bool suitable = false;
    const std::string& operationName =
        m_operationName.assign(m_prefix).append(1, '_').append(m_tag).append(1, '_').append(typeName);
    Operation* operation = getOrCreateOperation_i(m_currMsg, operationName, typeName, suitable);
    if (operation == nullptr) {
        logConfigLine(PW_LOG_ERROR, "ERROR creating packet with key = " + m_prefixPath);
        return -1;
    }
    if (!suitable) {
        // Not attached: a type this machine cannot perform makes its lines no-ops.
        std::unique_ptr<Operation> unused(operation);
        m_unperformedKinds[m_prefix].insert(typeName);
        // The operation is deleted at the end of this block, so the member must not keep pointing
        // to it or to the previous line's operation.
        m_currOperation = nullptr;
        return 0;
    }
    m_currOperation = operation;
    return 0;
}

int Parser::constantRule(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    m_kind = "CONSTANT";
    m_prefixPath += "_CONSTANT";
    const auto entry = m_supportedOperations.find(m_kind);
    if (entry == m_supportedOperations.end() || entry->second.first == nullptr) {
        logConfigLine(PW_LOG_ERROR, "ERROR: unknown collector type " + m_kind);
        return -1;
    }
    if (attachLineOperation_i(m_kind) != 0) {
        return -1;
    }
    // The line succeeds here with its category and value tokens unread.
    if (m_currOperation == nullptr) {
        return 0;
    }
    return call_i("constantSub", [&] { return constantSub(tokens, currToken); });
}

int Parser::constantSub(Tokens& tokens, std::size_t& currToken) {
    return call_i("constantAny", [&] { return constantAny(tokens, currToken); });
}

int Parser::constantAny(Tokens& tokens, std::size_t& currToken) {
    m_category = token_i(tokens, currToken);
    ++currToken;
    return call_i("constantAnyValue", [&] { return constantAnyValue(tokens, currToken); });
}

// The key carries prefix and tag, unlike in directValue: category SPEED of tag K under CPU is
// stored as CPU_K_SPEED.
int Parser::constantAnyValue(Tokens& tokens, std::size_t& currToken) {
    const std::string& key = m_constantKey.assign(m_prefix).append(1, '_').append(m_tag).append(1, '_').append(m_category);
    std::string text = token_i(tokens, currToken);
    ++currToken;
    strip_whitespace_i(text);
    if (m_currOperation != nullptr && m_currOperation->set(key, text) != 0) {
        std::fprintf(stderr, "Couldn't add key %s, value %s\n", key.c_str(), text.c_str());
        return -1;
    }
    return 0;
}

int Parser::hwMechRule(Tokens& tokens, std::size_t& currToken) {
    const std::string& type = token_i(tokens, currToken);
    const auto entry = m_supportedOperations.find(type);
    if (entry == m_supportedOperations.end() || entry->second.first == nullptr) {
        logConfigLine(PW_LOG_ERROR, "ERROR: unknown collector type " + type);
        return -1;
    }
    ++currToken;
    m_kind = type;
    m_prefixPath.append(1, '_').append(type);
    return attachLineOperation_i(type);
}

// Without an operation there are no valid keys to compare with, so any category passes.
int Parser::hwCatRule(Tokens& tokens, std::size_t& currToken) {
    const std::string& key = token_i(tokens, currToken);
    if (m_currOperation != nullptr &&
        (m_currOperation->getValidKeys().count(key) == 0 || !m_currOperation->canSetCategory(key))) {
        logConfigLine(PW_LOG_ERROR, "ERROR: unknown hardware category " + key + " for operation " + m_kind);
        return -1;
    }
    ++currToken;
    m_category = key;
    return 0;
}

int Parser::value(Tokens& tokens, std::size_t& currToken) {
    return call_i("directValue", [&] { return directValue(tokens, currToken); });
}

// The value is stripped in a copy, so " 0x10 " is set as "0x10". When set() refuses it, currToken
// stays on the value.
int Parser::directValue(Tokens& tokens, std::size_t& currToken) {
    std::string text = token_i(tokens, currToken);
    strip_whitespace_i(text);
    if (m_currOperation != nullptr && m_currOperation->set(m_category, text) != 0) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Couldn't add key %s, value %s to operation %s\n",
                   m_category.c_str(), text.c_str(), m_currOperation->getName().c_str());
        return -1;
    }
    ++currToken;
    return 0;
}

}  // namespace pwr
