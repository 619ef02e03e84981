/*
 * Issues a full memory fence and, once prepare() has registered the process with membarrier,
 * extends it to the process's other running threads.
 */
#include "call_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace call_fence {

std::atomic<bool> g_asymmetric{false};

namespace {

long membarrier_i(int command) { return syscall(SYS_membarrier, command, 0, 0); }

}  // namespace

void prepare() {
  // The static registers once, however often prepare() is called, and keeps a failure too.
  static const bool s_registered = membarrier_i(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  g_asymmetric.store(s_registered, std::memory_order_relaxed);
}

void heavy() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Once registered, the barrier cannot fail.
  if (g_asymmetric.load(std::memory_order_relaxed)) membarrier_i(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

}  // namespace call_fence
