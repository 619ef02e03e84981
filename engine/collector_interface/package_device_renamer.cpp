/*
 * Reset fills a table from old to new names and Apply consults it once per text, so renames never
 * chain: with ids 1 and 2, Package_2 becomes Package_1, not Package_0.
 */
#include "package_device_renamer.h"

#include <algorithm>

namespace halvorix {

void PackageDeviceRenamer::Reset(std::vector<int> packageIds) {
  m_renames.clear();
  std::sort(packageIds.begin(), packageIds.end());
  for (std::size_t i = 0; i < packageIds.size(); ++i) {
    if (packageIds[i] == static_cast<long long>(i)) continue;
    const std::string from = std::to_string(packageIds[i]);
    const std::string to = std::to_string(i);
    // The first entry for a name wins, so a repeated id takes its lowest position.
    m_renames.emplace("Package_" + from, "Package_" + to);
    m_renames.emplace("DRAM_" + from, "DRAM_" + to);
  }
}

std::string PackageDeviceRenamer::Apply(const std::string& device) const {
  if (m_renames.empty()) return device;
  const std::size_t slash = device.find('/');
  // Without a slash, npos makes this the whole text.
  const auto found = m_renames.find(device.substr(0, slash));
  if (found == m_renames.end()) return device;
  return slash == std::string::npos ? found->second : found->second + device.substr(slash);
}

}  // namespace halvorix
