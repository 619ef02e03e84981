// Accumulator of the traced core C-state metric that summarises how long a
// given number of cores were active at once: each published core state becomes
// an event in a per-core spill-to-disk store, and at the end the stores are
// merged in time order into the "CPU Core Concurrency" table and a note with the
// total time during which at least one core was active.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu_c_p_state/cpu_concurrency_events.h"
#include "data/data.h"
#include "messages/accumulator.h"
#include "messages/pair_slots.h"

namespace pwr {
class EntityHandle;
class HXExtensibleBackingStore;
}  // namespace pwr

class CPUConcurrencyAccumulator : public pwr::Accumulator {
public:
    enum EventType : int32_t { IDLE_ENTER = 0, IDLE_EXIT = 1, RESET = 2, INVALID = 3 };

    // An event as the merge sees it (stored compactly, see cpu_concurrency_events.h).
    struct Event {
        int32_t type = INVALID;
        uint64_t tsc = 0;
        uint64_t duration = 0;
    };

    // The core is active while in a state named `firstActive` or `secondActive`.
    CPUConcurrencyAccumulator(const std::string& titleSuffix, const std::string& firstActive,
                              const std::string& secondActive);
    ~CPUConcurrencyAccumulator() override;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;

    EventType getEventType_i(const pwr::Data& value) const;

private:
    using Store = std::unique_ptr<pwr::HXExtensibleBackingStore>;
    // getEventType_i of a state handle, looked up by the handle's id after its first time.
    EventType knownEventType_i(const pwr::Data& value) {
        unsigned long id = 0;
        if (value.handleId(id)) {
            for (const auto& [known, type] : m_handleTypes) {
                if (known == id) {
                    return type;
                }
            }
        }
        return learnEventType_i(value);
    }
    // getEventType_i of a value not looked up before, kept for a handle.
    EventType learnEventType_i(const pwr::Data& value);

    // The next unread event of each store, read from the start.
    void startMerge_i();
    int createSummary_i(const pwr::Metric* metric, const std::map<uint32_t, uint64_t>& histogram, uint64_t unknown);

    std::map<const pwr::EntityHandle*, Store> m_stores;
    // What the writing side keeps of a core's store, found by the core's entity.
    struct Lane {
        pwr::HXExtensibleBackingStore* store = nullptr;
        uint64_t lastTsc = 0;
        // The duration of the core's first event.
        uint64_t firstDuration = 0;
        bool written = false;
        // Encoded events not in the store yet: the store takes them a block at a time.
        size_t pending = 0;
        uint8_t block[256];
    };
    // Writes a lane's pending events into its store; false (with a warning) when it refuses them.
    bool flush_i(const pwr::EntityHandle* core, Lane& lane);
    std::unordered_map<const pwr::EntityHandle*, Lane> m_storeIndex;
    // The lane of each pair of the metric whose entity is a core.
    pwr::PairSlots<Lane*> m_pairLanes;
    std::vector<std::pair<unsigned long, EventType>> m_handleTypes;
    // Where the merge of the stores stands: each store's next event.
    struct Head {
        const pwr::EntityHandle* core;
        std::unique_ptr<concurrency_events::Reader> reader;
        Event event;
        bool present;
        // Whether the core is active where the merge stands.
        bool active;
        // Reads the store's next event into `event`; `present` tells whether there was one.
        bool advance();
    };
    std::vector<Head> m_heads;
    // The earliest event over all stores and the head of its core (the first
    // store's on equal time stamps); null when none is left.
    Head* getNextEvent_i(Event& event);
    std::string m_titleSuffix;
    std::string m_firstActive;
    std::string m_secondActive;
    float m_clockFreqMHz = 0.0f;
};
