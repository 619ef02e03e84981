// Small text helpers shared by the chipset IP-active sources: a key without its
// marker and the always-printed user notes.
#pragma once

#include <string>

namespace pch_text {

// `key` without the first occurrence of `marker`.
std::string withoutFirst(const std::string& key, const std::string& marker);

// A line at level 0 on the output logger: printed whatever the debug level.
void printNote(const std::string& text);

}  // namespace pch_text
