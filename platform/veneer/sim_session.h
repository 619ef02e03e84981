// Session state of the simulated driver shared between processes through
// files in the session directory: the collecting process publishes its
// driver state, and another process may ask it to stop, pause, resume,
// flush or cancel. Requests are files the collecting process consumes.
#pragma once

#include <cstdint>
#include <string>

namespace kapsim {

// Driver states (the driver log's state indexes).
enum DriverState : uint32_t { kIdle = 2, kPaused = 3, kStopped = 4, kRunning = 5 };

void publishState(uint32_t state);
// The state of the session in this or another process; kIdle when no live
// process holds a session.
uint32_t readState();
// Leaves a request ("stop", "pause", "resume", "flush", "cancel") for the
// collecting process. False when no session is running.
bool postRequest(const std::string& request);
// Takes the oldest pending request of this process's session, "" when none.
std::string takeRequest();
void clearSession();

}  // namespace kapsim
