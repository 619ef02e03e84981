// The generic metric plug-in's process-wide identifier table and its map from
// operation names to dependent elements. The table owns every node it holds
// except elements, which belong to the plug-in; a null entry declares a name
// whose value has not arrived yet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "generic_metric/parse_node.h"

namespace generic {

using SymbolMap = std::map<std::string, const ParseNode*>;

const SymbolMap& symbolTable();
DepMap& msgDepMap();

// The entry of `name`, entered as null when absent.
const ParseNode* const* symbolSlot(const std::string& name);
bool hasSymbol(const std::string& name);
// The entry of `name`, null when absent (nothing is entered).
const ParseNode* const* findSymbolSlot(const std::string& name);
// The node of `name`, null when absent or declared only.
const ParseNode* findSymbol(const std::string& name);
// Declares `name` (null entry); an owned node held there is deleted. False,
// with nothing changed, when an element holds the name.
bool declareSymbol(const std::string& name);
// Stores an owned node under `name`, deleting the owned node held there
// before; an element held there is only replaced (its owner keeps it).
void setSymbol(const std::string& name, std::unique_ptr<ParseNode> node);
// Makes `name` refer to an element (not owned); false when another element holds it.
bool setElementSymbol(const std::string& name, const ParseNode* element);
// Sets the number held under `name`, reusing an owned number node.
bool setNumberSymbol(const std::string& name, const std::string& text);
// Removes `name` (deleting an owned node).
void eraseSymbol(const std::string& name);

// Deletes every owned node and empties the table; elements are left to their owner.
void cleanupSymbolTable();
// Empties the table and the dependency map.
void resetSymbols();

// Bumped whenever entries leave the table; cached entry addresses are stale then.
uint64_t symbolGeneration();

}  // namespace generic
