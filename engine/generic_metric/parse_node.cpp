/*
 * Computes expression results by recursion: an operator node asks its children for a number,
 * combines them and returns a status beside it, so that "no value" can be told from a computed
 * zero. Trees are put together from the leaves up, because a parent takes ownership of finished
 * subtrees and derives its height from theirs. An identifier leads out of its own tree to whatever
 * node the symbol table holds under its name, so one evaluation may run through several rules. The
 * dependency walk takes the same paths but only collects names.
 */
#include "generic_metric/parse_node.h"

#include <cmath>
#include <cstdlib>

#include "generic_metric/generic_log.h"
#include "generic_metric/symbol_table.h"

namespace generic {

namespace {

// Powers of two are exact in a double, so the range tests in toBits have no rounding error at the
// limits.
constexpr double c_two63 = 9223372036854775808.0;
constexpr double c_two64 = 18446744073709551616.0;

// NaN differs from 0.0 and therefore counts as true.
bool truth(double value) { return value != 0.0; }

// Evaluates both operands; false (after the warning) when one gives no value.
bool operands(const ParseNode& node, double& left, double& right) {
    left = 0.0;
    right = 0.0;
    // EVAL_NOP is refused just like a failure: an operand such as an if without a matching branch
    // leaves the whole operator without a value. The right side is not evaluated once the left has
    // failed.
    if (node.getLeft() == nullptr || node.getLeft()->evaluate(left) != EVAL_VALUE) {
        PW_LOG(2, "WARNING: couldn't evaluate left-subtree of expression %s\n", node.getText().c_str());
        return false;
    }
    if (node.getRight() == nullptr || node.getRight()->evaluate(right) != EVAL_VALUE) {
        PW_LOG(2, "WARNING: couldn't evaluate right-subtree of expression %s\n", node.getText().c_str());
        return false;
    }
    return true;
}

}  // namespace

uint64_t toBits(double value) {
    if (std::isnan(value)) {
        return uint64_t{1} << 63;
    }
    const double whole = std::trunc(value);
    // The upper bound is strict because 2^63 does not fit int64_t, and converting it would be
    // undefined. Going through the signed type gives negatives their two's complement: -1.5
    // becomes -1, then 0xFFFFFFFFFFFFFFFF.
    if (whole >= -c_two63 && whole < c_two63) {
        return static_cast<uint64_t>(static_cast<int64_t>(whole));
    }
    if (whole >= c_two63 && whole < c_two64) {
        return static_cast<uint64_t>(whole);
    }
    // Reached by infinities, by values below -2^63 and by those from 2^64 up.
    return uint64_t{1} << 63;
}

ParseNode::ParseNode(ParseNodeType type, Symbol symbol, std::string text)
    : m_type(type), m_symbol(symbol), m_text(std::move(text)) {}

ParseNode::~ParseNode() = default;

// Children are attached afterwards. An IF_NODE fresh from here has no condition and evaluates to
// EVAL_FAILED until setBranches is called.
std::unique_ptr<ParseNode> ParseNode::construct(ParseNodeType type, Symbol symbol, const std::string& text) {
    switch (type) {
    case MATH_NODE:
        return std::make_unique<MathNode>(symbol, text);
    case COND_NODE:
        return std::make_unique<CondNode>(symbol, text);
    case NUMBER_NODE:
        return std::make_unique<NumberNode>(symbol, text);
    case IDENT_NODE:
        return std::make_unique<IdentNode>(symbol, text);
    case IF_NODE:
        return std::make_unique<IfNode>(symbol, text);
    case NOP_NODE:
        return std::make_unique<NopNode>(symbol, text);
    default:
        return nullptr;
    }
}

// The height is taken once, at adoption: a child of height 3 lifts its parent to 4. Levels added
// to the child later do not reach the parent.
void ParseNode::adopt(ParseNode* parent, ParseNode* child) {
    if (child != nullptr) {
        child->m_parent = parent;
        if (child->m_height + 1 > parent->m_height) {
            parent->m_height = child->m_height + 1;
        }
    }
}

void ParseNode::setChildren(std::unique_ptr<ParseNode> left, std::unique_ptr<ParseNode> right) {
    m_left = std::move(left);
    m_right = std::move(right);
    adopt(this, m_left.get());
    adopt(this, m_right.get());
}

void ParseNode::traverse() const {
    if (m_left) {
        m_left->traverse();
    }
    if (m_right) {
        m_right->traverse();
    }
}

void ParseNode::buildDepMap(const std::string& owner, DepMap& depMap) const {
    if (m_left) {
        m_left->buildDepMap(owner, depMap);
    }
    if (m_right) {
        m_right->buildDepMap(owner, depMap);
    }
}

EvalResult MathNode::evaluate(double& value) const {
    double left = 0.0;
    double right = 0.0;
    if (!operands(*this, left, right)) {
        return EVAL_FAILED;
    }
    switch (getSymbol()) {
    case SYM_PLUS:
        value = left + right;
        break;
    case SYM_MINUS:
        value = left - right;
        break;
    case SYM_MULT:
        value = left * right;
        break;
    case SYM_DIV:
        // IEEE division: a zero divisor gives an infinity or NaN, never a trap.
        value = left / right;
        break;
    case SYM_BIT_AND:
        // The bit result goes back to a double, so results above 2^53 may be rounded.
        value = static_cast<double>(toBits(left) & toBits(right));
        break;
    case SYM_BIT_OR:
        value = static_cast<double>(toBits(left) | toBits(right));
        break;
    case SYM_BIT_XOR:
        value = static_cast<double>(toBits(left) ^ toBits(right));
        break;
    case SYM_SHL:
        // The mask keeps the count within 0 to 63, since shifting a 64-bit value by 64 or more is
        // undefined. A count of 65 shifts by 1.
        value = static_cast<double>(toBits(left) << (toBits(right) & 63));
        break;
    case SYM_SHR:
        value = static_cast<double>(toBits(left) >> (toBits(right) & 63));
        break;
    case SYM_AND:
        // Both operands were evaluated above, so there is no short circuit: a right side without a
        // value fails the node even when the left is false.
        value = truth(left) && truth(right) ? 1.0 : 0.0;
        break;
    case SYM_OR:
        value = truth(left) || truth(right) ? 1.0 : 0.0;
        break;
    default:
        PW_LOG(2, "WARNING: unknown MATH symbol %d (%s)\n", static_cast<int>(getSymbol()), getText().c_str());
        return EVAL_FAILED;
    }
    return EVAL_VALUE;
}

EvalResult CondNode::evaluate(double& value) const {
    double left = 0.0;
    double right = 0.0;
    if (!operands(*this, left, right)) {
        return EVAL_FAILED;
    }
    bool result = false;
    // With a NaN operand each comparison is false except SYM_NE, which is true.
    switch (getSymbol()) {
    case SYM_LT:
        result = left < right;
        break;
    case SYM_LE:
        result = left <= right;
        break;
    case SYM_GT:
        result = left > right;
        break;
    case SYM_GE:
        result = left >= right;
        break;
    case SYM_EQ:
        result = left == right;
        break;
    case SYM_NE:
        result = left != right;
        break;
    default:
        PW_LOG(2, "WARNING: unknown COND symbol %d (%s)\n", static_cast<int>(getSymbol()), getText().c_str());
        return EVAL_FAILED;
    }
    value = result ? 1.0 : 0.0;
    return EVAL_VALUE;
}

// The value is read from getText() because the parameter has already been moved into the base.
// strtod also takes hexadecimal text ("0x1F" is 31) and gives 0 when no number can be read.
NumberNode::NumberNode(Symbol symbol, std::string text)
    : ParseNode(NUMBER_NODE, symbol, std::move(text)), m_value(std::strtod(getText().c_str(), nullptr)) {}

void NumberNode::assign(std::string text) {
    // Parsed before the move, which leaves `text` without dependable contents.
    m_value = std::strtod(text.c_str(), nullptr);
    setText(std::move(text));
}

EvalResult NumberNode::evaluate(double& value) const {
    value = m_value;
    return EVAL_VALUE;
}

EvalResult IdentNode::evaluate(double& value) const {
    const uint64_t generation = symbolGeneration();
    // The slot is looked up again whenever the table's generation differs from the remembered one,
    // so a pointer from an earlier generation is not followed.
    if (m_slot == nullptr || m_generation != generation) {
        m_slot = symbolSlot(getText());
        m_generation = generation;
    }
    const ParseNode* target = *m_slot;
    if (target == nullptr) {
        PW_LOG(2, "WARNING: %s required for IDENT evaluation, but NOT available yet!\n", getText().c_str());
        return EVAL_FAILED;
    }
    // The status is passed on unchanged, so EVAL_NOP from the named rule reaches the caller.
    return target->evaluate(value);
}

void IdentNode::buildDepMap(const std::string& owner, DepMap& depMap) const {
    const std::string& name = getText();
    const auto direct = depMap.find(name);
    if (direct != depMap.end()) {
        direct->second.insert(owner);
        return;
    }
    // The name is no operation, so it may be an element: the owner joins each operation that
    // element is already listed under. With CNT -> {ENERGY}, a group naming ENERGY is added to
    // CNT. Elements must therefore be entered before their users.
    for (auto& entry : depMap) {
        if (entry.second.count(name) != 0) {
            entry.second.insert(owner);
        }
    }
}

void IfNode::setBranches(std::unique_ptr<ParseNode> condition, std::unique_ptr<ParseNode> thenBranch,
                         std::unique_ptr<ParseNode> elseBranch) {
    m_condition = std::move(condition);
    setChildren(std::move(thenBranch), std::move(elseBranch));
    // The condition lies outside the two child slots, so its height is counted here: a condition
    // of height 3 over leaf branches gives 4.
    if (m_condition && m_condition->getHeight() + 1 > getHeight()) {
        setHeight(m_condition->getHeight() + 1);
    }
}

void IfNode::traverse() const {
    if (m_condition) {
        m_condition->traverse();
    }
    ParseNode::traverse();
}

EvalResult IfNode::evaluate(double& value) const {
    if (!m_condition) {
        return EVAL_FAILED;
    }
    const EvalResult condition = m_condition->evaluate(value);
    if (condition == EVAL_FAILED) {
        return EVAL_FAILED;
    }
    // EVAL_NOP is tested first because the condition then supplied no number. Such a condition
    // counts as false. A false condition without an else branch gives EVAL_NOP, and `value` may
    // then still hold the condition's number, so callers must look at the status.
    const ParseNode* branch = condition == EVAL_NOP || value == 0.0 ? getRight() : getLeft();
    return branch == nullptr ? EVAL_NOP : branch->evaluate(value);
}

void IfNode::buildDepMap(const std::string& owner, DepMap& depMap) const {
    if (m_condition) {
        // The condition and both branches count as dependencies, since the branch taken is known
        // only at evaluation.
        m_condition->buildDepMap(owner, depMap);
    }
    ParseNode::buildDepMap(owner, depMap);
}

}  // namespace generic
