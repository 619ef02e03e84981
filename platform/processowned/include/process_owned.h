// Driver-wide state that only the process that made it destroys. A forked
// child inherits a copy of it without the parent's threads: one of them may
// have been waiting on a condition variable of it (whose destruction would then
// wait for that waiter for ever) or changing it under its lock. At its end the
// child leaves its copy as it is, and the memory goes with the process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <new>

namespace zetestdrv {

template <class State>
class ProcessState {
 public:
  ProcessState() { new (m_storage) State(); }
  ~ProcessState() {
    if (m_owner == getpid()) get().~State();
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  State& get() { return *std::launder(reinterpret_cast<State*>(m_storage)); }

 private:
  const pid_t m_owner = getpid();
  alignas(State) unsigned char m_storage[sizeof(State)];
};

}  // namespace zetestdrv
