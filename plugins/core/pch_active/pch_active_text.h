// Small text helpers shared by the chipset IP-active sources: substring tests,
// '_'-separated key tokens and the always-printed user notes.
#pragma once

#include <string>
#include <vector>

namespace pch_text {

inline bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The text split at any of `delimiters`, empty pieces dropped.
std::vector<std::string> split(const std::string& text, const char* delimiters);

// `key` without the first occurrence of `marker`.
std::string withoutFirst(const std::string& key, const std::string& marker);

// A line at level 0 on the output logger: printed whatever the debug level.
void printNote(const std::string& text);

}  // namespace pch_text
