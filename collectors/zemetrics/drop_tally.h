// What a collection lost on one device, counted per metric group and cause.
// A read that fails every 10 ms must not write a line every 10 ms, yet a loss
// must never go unnoticed: each occurrence is counted here (and shown only at
// the info level where it happens), and the stop writes one warning per
// group and cause with the totals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemetrics {

class DropTally {
 public:
  // Counts `count` of what `what` names ("read(s) not decoded: ...") for the
  // group; `rawBytes`, when given, adds up the raw data they held.
  void add(const std::string& group, const std::string& what, uint64_t count, uint64_t rawBytes = 0);

  // One line per group and cause, in group then cause order:
  // "<where> group '<group>': <count> <what>[ (<bytes> raw bytes)]".
  std::vector<std::string> summary(const std::string& where) const;

  bool empty() const { return m_entries.empty(); }
  void clear() { m_entries.clear(); }

 private:
  struct Total {
    uint64_t count = 0;
    uint64_t rawBytes = 0;
  };
  std::map<std::pair<std::string, std::string>, Total> m_entries;
};

}  // namespace zemetrics
