// Recursive-descent parser of the expression language. Grammar, loosest first:
//   program   := stmt END
//   stmt      := "if" log "then" stmt ["else" stmt] | log
//   log       := cond {("&&"|"||") cond}        cond  := bit {("<"|"<="|"=="|"!="|">="|">") bit}
//   bit       := shift {("&"|"|"|"^") shift}    shift := pm {("<<"|">>") pm}
//   pm        := md {("+"|"-") md}              md    := term {("*"|"/") term}
//   term      := "@" IDENT | "(" log ")" | "nop" | NUMBER
// Every binary level is left-associative. The texts come from configuration
// and result files, so nesting and tree height are bounded: a text beyond the
// bounds fails to parse like any other invalid text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "generic_metric/expression_lexer.h"
#include "generic_metric/parse_node.h"

namespace generic {

class Parser {
public:
    // Deepest nesting of parentheses and IF statements.
    static constexpr unsigned c_maxNesting = 64;
    // Most levels of nodes in one tree (operator chains included).
    static constexpr unsigned c_maxHeight = 256;

    // Syntax-only parsers accept identifiers that are not in the symbol table yet.
    explicit Parser(bool syntaxOnly) : m_syntaxOnly(syntaxOnly) {}

    // The tree of `text` as one program, or null (after warnings).
    std::unique_ptr<ParseNode> parseProgram(const std::string& text);
    // Parses `text`; with `result`, evaluates it into *result and keeps a number
    // node of the value instead. The tree or number goes into the symbol table
    // under `name`. False when the parse or the evaluation fails.
    bool parse(const std::string& name, const std::string& text, double* result);

private:
    using NodePtr = std::unique_ptr<ParseNode>;
    using Level = NodePtr (Parser::*)();

    NodePtr program_i();
    NodePtr stmt_i();
    NodePtr expr_i() { return log_expr_i(); }
    NodePtr if_stmt_i();
    NodePtr log_expr_i();
    NodePtr cond_expr_i();
    NodePtr bit_expr_i();
    NodePtr shift_expr_i();
    NodePtr pm_expr_i();
    NodePtr md_expr_i();
    NodePtr term_expr_i();
    NodePtr ident_i();

    NodePtr binary_i(const std::vector<Symbol>& validSyms, Level next, const char* name, const char* nextName);
    NodePtr accept_i(Symbol symbol);
    NodePtr expect_i(Symbol symbol);
    NodePtr helper_i(const std::vector<Symbol>& validSyms);
    bool consumeIf_i(Symbol symbol);
    bool enter_i();
    bool tooHigh_i(const ParseNode& node);

    static ParseNode::ParseNodeType getNodeTypeForSym_i(Symbol symbol);

    bool m_syntaxOnly;
    Lexer m_lexer;
    unsigned m_nesting = 0;
    bool m_bounded = false;  // a bound was hit: the whole parse fails
};

}  // namespace generic
