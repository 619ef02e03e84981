// The ids a `.pwr` file holds. Metrics, entities, descriptors, quantities and
// drawn uids carry the engine's ids, which are new for every object a read
// makes, so a file holding them would differ on each read of one result. The
// file numbers them 1, 2, ... in the order it first writes them instead, one
// numbering for metric ids and one for uids, as the engine counts the two
// apart: ids equal in the engine stay equal in the file, distinct ones distinct.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace dralo {

class FileIds {
public:
    std::uint64_t of(std::uint64_t engineId) {
        const auto [entry, added] = m_ids.emplace(engineId, 0);
        if (added) {
            entry->second = m_ids.size();
        }
        return entry->second;
    }
    // A parent id, where -1 means none.
    std::int64_t ofParent(std::int64_t engineId) {
        return engineId == -1 ? -1 : static_cast<std::int64_t>(of(static_cast<std::uint64_t>(engineId)));
    }
    void clear() { m_ids.clear(); }

private:
    std::unordered_map<std::uint64_t, std::uint64_t> m_ids;
};

}  // namespace dralo
