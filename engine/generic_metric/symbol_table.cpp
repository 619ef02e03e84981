#include "generic_metric/symbol_table.h"

#include <cstdlib>

#include "generic_metric/generic_log.h"

namespace generic {

namespace {

// Never destroyed: a collection that the process's exit stops still uses the
// table in its last period and clean-up, and a static first made by that
// collection would be gone by then (exit destroys statics in the reverse order
// of their making, and the stop was registered when the collection started).
SymbolMap& table() {
    static SymbolMap* const s_symbolTable = new SymbolMap;
    return *s_symbolTable;
}

uint64_t& generation() {
    static uint64_t s_generation = 1;
    return s_generation;
}

bool owned(const ParseNode* node) { return node != nullptr && !node->isElement(); }

}  // namespace

const SymbolMap& symbolTable() { return table(); }

DepMap& msgDepMap() {
    static DepMap* const s_msgDepMap = new DepMap;
    return *s_msgDepMap;
}

uint64_t symbolGeneration() { return generation(); }

const ParseNode* const* symbolSlot(const std::string& name) { return &table()[name]; }

bool hasSymbol(const std::string& name) { return table().count(name) != 0; }

const ParseNode* const* findSymbolSlot(const std::string& name) {
    const auto found = table().find(name);
    return found == table().end() ? nullptr : &found->second;
}

const ParseNode* findSymbol(const std::string& name) {
    const auto found = table().find(name);
    return found == table().end() ? nullptr : found->second;
}

bool declareSymbol(const std::string& name) {
    const ParseNode*& slot = table()[name];
    if (slot != nullptr && slot->isElement()) {
        return false;
    }
    delete slot;
    slot = nullptr;
    return true;
}

void setSymbol(const std::string& name, std::unique_ptr<ParseNode> node) {
    const ParseNode*& slot = table()[name];
    if (slot != node.get() && owned(slot)) {
        delete slot;
    }
    slot = node.release();
}

bool setElementSymbol(const std::string& name, const ParseNode* element) {
    const ParseNode*& slot = table()[name];
    if (slot == element) {
        return true;
    }
    if (slot != nullptr && slot->isElement()) {
        return false;
    }
    delete slot;
    slot = element;
    return true;
}

bool setNumberSymbol(const std::string& name, const std::string& text) {
    const ParseNode*& slot = table()[name];
    if (slot != nullptr && slot->isElement()) {
        return false;
    }
    if (slot != nullptr && slot->getType() == ParseNode::NUMBER_NODE) {
        // The table owns the node, so it may change the literal it holds.
        const_cast<NumberNode*>(static_cast<const NumberNode*>(slot))->assign(text);
        return true;
    }
    delete slot;
    slot = new NumberNode(SYM_NUMBER, text);
    return true;
}

void eraseSymbol(const std::string& name) {
    const auto found = table().find(name);
    if (found == table().end()) {
        return;
    }
    if (owned(found->second)) {
        delete found->second;
    }
    table().erase(found);
    ++generation();
}

void cleanupSymbolTable() {
    for (auto& entry : table()) {
        if (owned(entry.second)) {
            delete entry.second;
        }
    }
    table().clear();
    ++generation();
}

void resetSymbols() {
    cleanupSymbolTable();
    msgDepMap().clear();
}

}  // namespace generic
