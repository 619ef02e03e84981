#include "simdriver/sim_hotplug.h"

#include <algorithm>
#include <utility>

namespace hxsim {

SimHotPlug::SimHotPlug(std::vector<SimTopologyChange> changes, int cpus)
    : m_changes(std::move(changes)), m_stamps(m_changes.size(), 0), m_offline(static_cast<size_t>(std::max(1, cpus))) {}

void SimHotPlug::start() {
    std::fill(m_stamps.begin(), m_stamps.end(), 0);
    std::fill(m_offline.begin(), m_offline.end(), false);
}

void SimHotPlug::advance(uint64_t elapsedUs, uint64_t stamp) {
    for (size_t i = 0; i < m_changes.size(); ++i) {
        const SimTopologyChange& change = m_changes[i];
        if (!change.afterUs || m_stamps[i] != 0 || *change.afterUs > elapsedUs) continue;
        m_stamps[i] = std::max<uint64_t>(stamp, 1);
        if (change.cpu < m_offline.size()) m_offline[change.cpu] = change.type != 3;
    }
}

std::vector<SimTopologyChange> SimHotPlug::happened() const {
    std::vector<SimTopologyChange> out;
    for (size_t i = 0; i < m_changes.size(); ++i) {
        if (!m_changes[i].afterUs) {
            out.push_back(m_changes[i]);
        } else if (m_stamps[i] != 0) {
            out.push_back(m_changes[i]);
            out.back().timestamp = m_stamps[i];
        }
    }
    return out;
}

}  // namespace hxsim
