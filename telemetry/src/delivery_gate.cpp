#include "delivery_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::core::delivery_gate {

namespace {

// Trivially destroyed: read by collector threads until the process is gone.
std::atomic<int> g_inside{0};
std::atomic<bool> g_closed{false};
thread_local int t_inside = 0;

// A forked child has only the thread that forked: the deliveries of the others
// are not in it, and its exit must not wait for them.
void CountOnlyOwnDeliveriesInChild() { g_inside.store(t_inside); }

[[maybe_unused]] const int c_forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &CountOnlyOwnDeliveriesInChild);

}  // namespace

// The count goes up before the look at the gate, and the close sets the gate
// before it looks at the count (both sequentially consistent): a delivery
// either sees the gate closed or is seen inside by the close.
bool Enter() {
    g_inside.fetch_add(1);
    if (g_closed.load()) {
        g_inside.fetch_sub(1);
        return false;
    }
    ++t_inside;
    return true;
}

void Leave() {
    --t_inside;
    g_inside.fetch_sub(1);
}

void Close() {
    g_closed.store(true);
    while (g_inside.load() > t_inside) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace qv::core::delivery_gate
