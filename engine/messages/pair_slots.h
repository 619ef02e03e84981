// What an accumulator keeps at hand for each (entity, descriptor) pair of the
// metric that feeds it, found by the number the metric gave the pair. The
// metric resolves a sample's pair once and hands the number on with the
// element (DataElement::pairIndex_i), so an accumulator reaches its state for
// the pair without hashing the pair again. A slot records the metric it was
// filled for: an accumulator fed by two metrics finds nothing under the other
// metric's numbers and looks the pair up in its maps, as without a slot.
// Slots grow with the metric's pairs, as the accumulators' maps do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwr {

template <typename Payload>
class PairSlots {
public:
    // The payload kept for the pair under `metricId`, or null.
    Payload* find(std::uint32_t metricId, std::uint32_t pair) {
        if (pair < m_slots.size()) {
            Slot& slot = m_slots[pair];
            if (slot.used && slot.metricId == metricId) {
                return &slot.payload;
            }
        }
        return nullptr;
    }

    // Keeps `payload` for the pair, in place of what another metric left there.
    Payload& store(std::uint32_t metricId, std::uint32_t pair, const Payload& payload) {
        if (pair >= m_slots.size()) {
            m_slots.resize(static_cast<std::size_t>(pair) + 1);
        }
        m_slots[pair] = Slot{metricId, true, payload};
        return m_slots[pair].payload;
    }

    void clear() { m_slots.clear(); }

private:
    struct Slot {
        std::uint32_t metricId = 0;
        bool used = false;
        Payload payload{};
    };

    std::vector<Slot> m_slots;
};

// Up to Ways values of one pair by handle id, the oldest giving way to a new one;
// for accumulators that count per pair and value.
template <typename T, std::size_t Ways = 4>
class HandleWays {
public:
    T* find(unsigned long id) {
        for (std::size_t i = 0; i < m_count; ++i) {
            if (m_ids[i] == id) {
                return &m_values[i];
            }
        }
        return nullptr;
    }

    void store(unsigned long id, const T& value) {
        const std::size_t i = m_count < Ways ? m_count++ : m_next;
        m_next = (i + 1) % Ways;
        m_ids[i] = id;
        m_values[i] = value;
    }

private:
    unsigned long m_ids[Ways] = {};
    T m_values[Ways] = {};
    std::size_t m_count = 0;
    std::size_t m_next = 0;
};

}  // namespace pwr
