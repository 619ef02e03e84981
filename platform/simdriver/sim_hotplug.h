// CPUs of the simulated machine going offline and coming back. A profile gives
// each change either an absolute time stamp (only reported to the topology-change
// request, as a driver reports what happened before it was asked) or a time after
// the start command: such a change happens during the collection, is stamped in
// the driver's clock at that time, and the CPU sends no records while offline.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace hxsim {

struct SimTopologyChange {
    uint64_t timestamp = 0;
    std::optional<uint64_t> afterUs;  // set: happens this long after the start command
    uint32_t type = 0;                // 1 offline, 2 online-prepare, 3 online
    uint16_t cpu = 0, core = 0, package = 0;
};

class SimHotPlug {
public:
    SimHotPlug(std::vector<SimTopologyChange> changes, int cpus);

    // A new collection, started at `startStamp` of the driver's clock: no timed
    // change has happened, every CPU is online.
    void start(uint64_t startStamp);
    // The timed changes due by `elapsedNs` after the start, when the driver's
    // clock reads `stamp`, happen; each is stamped at its own time, read off the
    // clock's run since the start (whatever its rate).
    void advance(uint64_t elapsedNs, uint64_t stamp);
    bool offline(uint16_t cpu) const { return cpu < m_offline.size() && m_offline[cpu]; }
    // The changes that have happened, in profile order, each with its time stamp.
    std::vector<SimTopologyChange> happened() const;

private:
    std::vector<SimTopologyChange> m_changes;
    std::vector<uint64_t> m_stamps;  // per timed change; 0 until it happened
    std::vector<bool> m_offline;
    uint64_t m_startStamp = 0;
};

}  // namespace hxsim
