/*
 * Holds the stop flag as one process-wide atomic; relaxed order is enough because no other data is
 * published through it.
 */
#include "qvmon_signal.h"

#include <atomic>

namespace qvmon::signal {

namespace {

std::atomic<bool> g_requested{false};
// A lock inside the atomic could deadlock when the handler interrupts its holder.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace

void Request() { g_requested.store(true, std::memory_order_relaxed); }

bool IsRequested() { return g_requested.load(std::memory_order_relaxed); }

void Reset() { g_requested.store(false, std::memory_order_relaxed); }

}  // namespace qvmon::signal
