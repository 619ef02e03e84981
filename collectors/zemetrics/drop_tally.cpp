// Totals of a collection's losses per metric group and cause.
#include "drop_tally.h"

namespace zemetrics {

// Adds up losses in a map keyed by group and cause, and turns the totals into text lines. A pair's
// first appearance creates a zeroed entry; summary leaves the totals in place, so a new count
// needs clear.
void DropTally::add(const std::string& group, const std::string& what, uint64_t count, uint64_t rawBytes) {
  Total& total = m_entries[{group, what}];
  total.count += count;
  total.rawBytes += rawBytes;
}

std::vector<std::string> DropTally::summary(const std::string& where) const {
  std::vector<std::string> lines;
  for (const auto& [key, total] : m_entries) {
    std::string line = where + " group '" + key.first + "': " + std::to_string(total.count) + " " + key.second;
    if (total.rawBytes != 0) line += " (" + std::to_string(total.rawBytes) + " raw bytes)";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zemetrics
