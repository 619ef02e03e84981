/*
 * Turns the driver's packed replies into topology changes and then puts them in time order.
 * decodeTopologyChanges appends to the caller's vector and searches all of it, so an ONLINE record
 * can complete a prepare from an earlier reply. orderTopologyChanges should run once, after the
 * last reply: it converts timestamps in place, and a second run would convert them again.
 */
#include "topology_change_reply.h"

#include <algorithm>
#include <map>

#include "base/log.h"

namespace {

// 8 + 4 + 2 + 2 + 2 bytes without padding. A struct of these fields would usually be padded to 24
// bytes, so the fields are read one by one at fixed offsets.
constexpr size_t c_recordSize = 18;
constexpr size_t c_countSize = 2;

// Stands for a processor with no change seen so far; it must differ from the ONLINE value, or a
// first ONLINE would be dropped.
enum cpu_action : int32_t { CPU_NONE = 0 };

// Builds the value byte by byte, lowest first, so neither the host's byte order nor the alignment
// of p matters: 0x34 0x12 gives 0x1234. The cast before the shift gives 64-bit values room for
// shifts up to 56.
template <typename T>
T readLittle(const uint8_t* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return value;
}

// Whole-number division: core 9 with 4 cores per module is in module 2. Zero cores per module
// means unknown and gives -1 instead of a division by zero.
int32_t moduleOf(uint16_t core, unsigned long coresPerModule) {
    return coresPerModule == 0 ? static_cast<int32_t>(0xFFFFFFFFu) : static_cast<int32_t>(core / coresPerModule);
}

}  // namespace

int decodeTopologyChanges(const uint8_t* reply, size_t size, unsigned long coresPerModule,
                          std::vector<pwr::TopologyChange>& changes) {
    if (reply == nullptr || size < c_countSize) {
        return 0;
    }
    const size_t count = readLittle<uint16_t>(reply);
    // A record is read only if it fits whole, whatever the count says. In 4096 bytes the 227th
    // ends at 4088; a 228th would end at 4106 and stops the loop.
    for (size_t i = 0; i < count && c_countSize + (i + 1) * c_recordSize <= size; ++i) {
        const uint8_t* record = reply + c_countSize + i * c_recordSize;
        const uint64_t timestamp = readLittle<uint64_t>(record);
        const uint32_t type = readLittle<uint32_t>(record + 8);
        const uint16_t processor = readLittle<uint16_t>(record + 12);
        const uint16_t core = readLittle<uint16_t>(record + 14);
        const uint16_t package = readLittle<uint16_t>(record + 16);
        if (type == pwr::TopologyChange::OFFLINE || type == pwr::TopologyChange::ONLINE_PREPARE) {
            pwr::TopologyChange change;
            change.tsc = timestamp;
            change.setType(static_cast<int32_t>(type));
            change.logicalProcId = processor;
            change.coreId = core;
            change.pkgId = package;
            change.moduleId = moduleOf(core, coresPerModule);
            changes.push_back(change);
        } else if (type == pwr::TopologyChange::ONLINE) {
            // Searching from the back finds the latest prepare. A completed one has type ONLINE by
            // then and cannot match twice.
            auto prepared = std::find_if(changes.rbegin(), changes.rend(), [processor](const pwr::TopologyChange& c) {
                return c.type == pwr::TopologyChange::ONLINE_PREPARE && c.logicalProcId == processor;
            });
            if (prepared == changes.rend()) {
                PW_LOG(pwr::PW_LOG_WARNING,
                       "WARNING: an ONLINE notification at timestamp %llu did NOT have an earlier ONLINE_PREPARE?!\n",
                       static_cast<unsigned long long>(timestamp));
                // Changes decoded so far stay in the vector, and the rest of the reply is not
                // read.
                return -1;
            }
            prepared->setType(pwr::TopologyChange::ONLINE);
            prepared->logicalProcId = processor;
            prepared->coreId = core;
            prepared->pkgId = package;
            prepared->moduleId = moduleOf(core, coresPerModule);
        }
    }
    return 0;
}

void orderTopologyChanges(std::vector<pwr::TopologyChange>& changes, const std::string& clockUuid,
                          const std::deque<pwr::HXClockSync>& syncs) {
    pwr::HXClockSync sync;
    // A clock synchronised with itself is already the reference, so its timestamps stay as they
    // are.
    if (pwr::wasClockSynchronized(clockUuid, syncs, sync) && sync.uuidA != sync.uuidB) {
        for (pwr::TopologyChange& change : changes) {
            change.tsc = pwr::convertTimestamp(sync, change.tsc);
        }
    }
    // Sorting has to follow the conversion. It is stable, so changes with equal timestamps keep
    // the order in which they were decoded.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const pwr::TopologyChange& a, const pwr::TopologyChange& b) { return a.tsc < b.tsc; });
    std::map<int, int32_t> lastAction;
    for (auto it = changes.begin(); it != changes.end();) {
        // emplace leaves an existing entry alone and returns it, so CPU_NONE is stored only at a
        // processor's first change.
        int32_t& last = lastAction.emplace(it->logicalProcId, CPU_NONE).first->second;
        if (it->type == pwr::TopologyChange::ONLINE && last == pwr::TopologyChange::ONLINE) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Consecutive ONLINE notifications detected. Deleting the latter at TSC %llu !\n",
                   static_cast<unsigned long long>(it->tsc));
            // erase already gives the next element, so the step forward is skipped. The last
            // action stays ONLINE, so a third ONLINE in a row goes too, until an OFFLINE comes
            // between.
            it = changes.erase(it);
            continue;
        }
        last = it->type;
        ++it;
    }
}
