// Syntax tree of the expression language and its evaluation over doubles.
// Identifiers are resolved through the process-wide symbol table at every
// evaluation, so a tree always sees the latest operation values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/pw_set.h"
#include "generic_metric/expression_lexer.h"

namespace generic {

// Result of an evaluation.
enum EvalResult : uint32_t {
    EVAL_FAILED = 0,
    EVAL_VALUE = 1,
    EVAL_NOP = 2,
};

// Operation name -> names of the elements that depend on it.
using DepMap = std::map<std::string, pwr::PWSet<std::string>>;

class ParseNode {
public:
    enum ParseNodeType : int32_t {
        MATH_NODE = 0,
        COND_NODE = 1,
        NUMBER_NODE = 2,
        IDENT_NODE = 3,
        IF_NODE = 4,
        NOP_NODE = 5,
        INVALID_NODE = 6,
    };

    ParseNode(ParseNodeType type, Symbol symbol, std::string text);
    virtual ~ParseNode();
    ParseNode(const ParseNode&) = delete;
    ParseNode& operator=(const ParseNode&) = delete;

    // A new node of the kind with a copy of `text`; null for kinds above NOP_NODE.
    static std::unique_ptr<ParseNode> construct(ParseNodeType type, Symbol symbol, const std::string& text);

    virtual void traverse() const;
    virtual EvalResult evaluate(double& value) const = 0;
    virtual void buildDepMap(const std::string& owner, DepMap& depMap) const;
    // True for the nodes that the symbol table refers to without owning them.
    virtual bool isElement() const { return false; }

    ParseNodeType getType() const { return m_type; }
    Symbol getSymbol() const { return m_symbol; }
    const std::string& getText() const { return m_text; }
    // Levels of nodes below and including this one.
    unsigned getHeight() const { return m_height; }

    void setChildren(std::unique_ptr<ParseNode> left, std::unique_ptr<ParseNode> right);
    const ParseNode* getLeft() const { return m_left.get(); }
    const ParseNode* getRight() const { return m_right.get(); }
    const ParseNode* getParent() const { return m_parent; }

protected:
    void setHeight(unsigned height) { m_height = height; }
    void setText(std::string text) { m_text = std::move(text); }
    static void adopt(ParseNode* parent, ParseNode* child);

private:
    ParseNodeType m_type;
    Symbol m_symbol;
    std::string m_text;
    ParseNode* m_parent = nullptr;
    std::unique_ptr<ParseNode> m_left;
    std::unique_ptr<ParseNode> m_right;
    unsigned m_height = 1;
};

class MathNode : public ParseNode {
public:
    MathNode(Symbol symbol, std::string text) : ParseNode(MATH_NODE, symbol, std::move(text)) {}
    EvalResult evaluate(double& value) const override;
};

class CondNode : public ParseNode {
public:
    CondNode(Symbol symbol, std::string text) : ParseNode(COND_NODE, symbol, std::move(text)) {}
    EvalResult evaluate(double& value) const override;
};

class NumberNode : public ParseNode {
public:
    NumberNode(Symbol symbol, std::string text);
    EvalResult evaluate(double& value) const override;
    // Replaces the literal (used for operation values, which change per record).
    void assign(std::string text);

private:
    double m_value;
};

class IdentNode : public ParseNode {
public:
    IdentNode(Symbol symbol, std::string text) : ParseNode(IDENT_NODE, symbol, std::move(text)) {}
    EvalResult evaluate(double& value) const override;
    void buildDepMap(const std::string& owner, DepMap& depMap) const override;

private:
    // Where the name lives in the symbol table (the entry's address is stable
    // until the table is emptied); only the location is kept, never the value.
    mutable const ParseNode* const* m_slot = nullptr;
    mutable uint64_t m_generation = 0;
};

class IfNode : public ParseNode {
public:
    IfNode(Symbol symbol, std::string text) : ParseNode(IF_NODE, symbol, std::move(text)) {}
    void setBranches(std::unique_ptr<ParseNode> condition, std::unique_ptr<ParseNode> thenBranch,
                     std::unique_ptr<ParseNode> elseBranch);
    void traverse() const override;
    EvalResult evaluate(double& value) const override;
    void buildDepMap(const std::string& owner, DepMap& depMap) const override;
    const ParseNode* getCondition() const { return m_condition.get(); }

private:
    std::unique_ptr<ParseNode> m_condition;
};

class NopNode : public ParseNode {
public:
    NopNode(Symbol symbol, std::string text) : ParseNode(NOP_NODE, symbol, std::move(text)) {}
    EvalResult evaluate(double&) const override { return EVAL_NOP; }
};

// The operand conversion of the bit operators: truncation toward zero, two's
// complement for negative values, 2^63 for NaN and values outside both ranges.
uint64_t toBits(double value);

}  // namespace generic
