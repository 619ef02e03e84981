// Pairs the frequent fence of producer threads with a rare one of a closing
// thread: where the kernel offers a process-wide memory barrier the producer
// side needs only a compiler barrier; elsewhere both sides use full fences.
#pragma once

#include <atomic>

namespace call_fence {

extern std::atomic<bool> g_asymmetric;

// Chooses the mode once per process; call before any producer starts.
void prepare();

// Producer side: between announcing a call and reading the stop flag.
inline void light() {
  if (g_asymmetric.load(std::memory_order_relaxed)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Closing side: between setting the stop flag and reading call counts.
void heavy();

}  // namespace call_fence
