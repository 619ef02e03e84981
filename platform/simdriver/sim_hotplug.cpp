/*
 * Plays a list of CPU topology changes against the driver's clock. A new start clears all stamps
 * and offline flags, each advance stamps the timed changes that have come due, and the report
 * combines those with the untimed ones. A stamp of 0 means still pending, so a change happens once
 * per start.
 */
#include "simdriver/sim_hotplug.h"

#include <algorithm>
#include <utility>

namespace hxsim {

SimHotPlug::SimHotPlug(std::vector<SimTopologyChange> changes, int cpus)
    : m_changes(std::move(changes)), m_stamps(m_changes.size(), 0), m_offline(static_cast<size_t>(std::max(1, cpus))) {}

void SimHotPlug::start(uint64_t startStamp) {
    m_startStamp = startStamp;
    std::fill(m_stamps.begin(), m_stamps.end(), 0);
    std::fill(m_offline.begin(), m_offline.end(), false);
}

void SimHotPlug::advance(uint64_t elapsedNs, uint64_t stamp) {
    const double ticksPerNs =
        elapsedNs == 0 || stamp < m_startStamp ? 0.0 : static_cast<double>(stamp - m_startStamp) / elapsedNs;
    for (size_t i = 0; i < m_changes.size(); ++i) {
        const SimTopologyChange& change = m_changes[i];
        if (!change.afterUs || m_stamps[i] != 0 || *change.afterUs * 1000 > elapsedNs) continue;
        const auto due = static_cast<uint64_t>(static_cast<double>(*change.afterUs) * 1000.0 * ticksPerNs);
        // With a start of 1000 and a clock at 21000 after 10000 ns, the rate is 2 ticks per ns, so
        // a change at 4 us is stamped 9000. The minimum of 1 keeps it from looking pending.
        m_stamps[i] = std::max<uint64_t>(m_startStamp + due, 1);
        // Only type 3 brings the CPU back; type 2 leaves it offline.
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
