// The end of delivery at the process's exit. A bundle on its way to the
// application's callback enters the gate before it looks whether delivery
// ended, and leaves it once the callback returned; the exit handler closes the
// gate and waits until no other thread is inside. Without the wait, a delivery
// that looked just before the close would reach the callback after the
// handler returned, while the application's own exit handlers free what the
// callback uses. Lock-free: the exit may come from a signal handler, or from
// inside the callback itself, whose own delivery is not waited for. A forked
// child counts only the deliveries of the thread that forked.
#pragma once

namespace qv::core::delivery_gate {

// False once the gate is closed: the bundle is dropped, and not left.
bool Enter();
void Leave();
// Closes the gate for good and returns when no other thread is inside.
void Close();

}  // namespace qv::core::delivery_gate
