// Renumbers package and DRAM device texts densely from 0 in the order of the
// topology's package ids, so descriptions read Package_0, Package_1 ...
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace halvorix {

class PackageDeviceRenamer {
 public:
  // Rebuilds the renaming for the package ids of the current system.
  void Reset(std::vector<int> packageIds);

  // The device text with its first path segment renamed when it is one of
  // the renumbered package or DRAM names.
  std::string Apply(const std::string& device) const;

 private:
  std::unordered_map<std::string, std::string> m_renames;
};

}  // namespace halvorix
