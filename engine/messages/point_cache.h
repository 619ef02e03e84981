// A small two-way set-associative cache from a sample's (entity, descriptor,
// value id) to what a metric or an accumulator found for that combination in
// its maps, so that a long run of points over a few combinations skips those
// look-ups. Two ways per set keep a few dozen combinations that cycle point
// after point from evicting each other in turns, as pairs sharing a slot of a
// direct-mapped cache did. An entry is never stale as long as what it points to
// lives (the owners keep their map entries until they are destroyed); it can
// only be missing: a third combination of the set pushes out the older one and
// the owner looks up again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pwr {

template <typename Payload, std::size_t Slots = 256>
class PointCache {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "the slot count is a power of two, two at least");
    static constexpr std::size_t c_sets = Slots / 2;

public:
    // The payload stored for the combination, or null.
    Payload* find(const void* entity, const void* descriptor, std::uint64_t id) {
        if (!m_slots) {
            return nullptr;
        }
        Slot* set = &m_slots[2 * setIndex_i(entity, descriptor, id)];
        for (std::size_t way = 0; way < 2; ++way) {
            Slot& slot = set[way];
            if (slot.used && slot.entity == entity && slot.descriptor == descriptor && slot.id == id) {
                return &slot.payload;
            }
        }
        return nullptr;
    }

    // Keeps `payload` for a combination that find() did not give, as the newer of its
    // set; the older one gives way.
    void store(const void* entity, const void* descriptor, std::uint64_t id, const Payload& payload) {
        if (!m_slots) {
            m_slots = std::make_unique<Slot[]>(Slots);
        }
        Slot* set = &m_slots[2 * setIndex_i(entity, descriptor, id)];
        set[1] = set[0];
        set[0] = Slot{entity, descriptor, id, payload, true};
    }

private:
    struct Slot {
        const void* entity = nullptr;
        const void* descriptor = nullptr;
        std::uint64_t id = 0;
        Payload payload{};
        bool used = false;
    };

    static std::size_t setIndex_i(const void* entity, const void* descriptor, std::uint64_t id) {
        const auto e = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entity));
        const auto d = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(descriptor));
        const std::uint64_t h = (e * 0x9E3779B97F4A7C15ull) ^ (d * 0xC2B2AE3D27D4EB4Full) ^ (id * 0x165667B19E3779F9ull);
        return static_cast<std::size_t>(h >> 40) & (c_sets - 1);
    }

    std::unique_ptr<Slot[]> m_slots;
};

}  // namespace pwr
