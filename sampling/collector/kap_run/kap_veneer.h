// Typed calls into the driver-abstraction library through the bound table.
// A call whose entry is missing answers 38 (or a null record).
#pragma once

#include <cstdint>

#include "kap_session.h"
#include "veneer_slots.h"

namespace kap {

extern const char* const kVeneerNames[VeneerNameCount];

// Calls entry `slot` with the given arguments; `missing` when it is not bound.
template <typename R, typename... A>
R veneerCall(VeneerSlot slot, R missing, A... args) {
    if (veneer_callback == nullptr || veneer_callback[slot] == nullptr) return missing;
    return reinterpret_cast<R (*)(A...)>(veneer_callback[slot])(args...);
}

inline unsigned vcall(VeneerSlot slot) { return veneerCall<unsigned>(slot, 38u); }
template <typename... A>
unsigned vcall(VeneerSlot slot, A... args) {
    return veneerCall<unsigned, A...>(slot, 38u, args...);
}
template <typename... A>
void* vrecord(VeneerSlot slot, A... args) {
    return veneerCall<void*, A...>(slot, nullptr, args...);
}

}  // namespace kap
