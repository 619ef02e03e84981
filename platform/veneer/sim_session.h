// Session state of the simulated driver shared between processes through
// files in the session directory: the collecting process publishes its
// driver state, and another process may ask it to stop, pause, resume,
// flush, mark or cancel. A request is a file of the asking process that the
// collecting process answers once it has acted on it, so the asking call
// returns with the effect in place.
#pragma once

#include <cstdint>
#include <string>

namespace kapsim {

// Driver states (the driver log's state indexes).
enum DriverState : uint32_t { kIdle = 2, kPaused = 3, kStopped = 4, kRunning = 5 };

// Status of a request no running session acted on.
constexpr uint32_t kNoSession = 59;
// Status of a pause, resume, flush or mark (or of a cancel once sampling has
// stopped) that met a collection already ending: its sampling has stopped
// for good, and the request changed nothing.
constexpr uint32_t kEnding = 62;

void publishState(uint32_t state);
// The state of the session in this or another process; kIdle when no live
// process holds a session.
uint32_t readState();

// Leaves a request ("stop", "cancel", "pause", "resume", "flush", "mark",
// "mark-off") for the collecting process and waits for its answer: the
// status the collection acted on it with, kNoSession when no session runs
// or the session ended without acting on it. A collection that has stopped
// sampling and is writing its trace is not asked: a stop is done already
// (0), anything else comes too late (kEnding).
uint32_t postRequest(const std::string& request);

// A request taken by the collecting process; answer() gives the asking
// process its status, after the collection has acted on it.
struct PendingRequest {
    std::string name;  // "" when none is pending
    std::string tail;  // "<name>.<pid>" of its files
    bool kept = false;
    // A request answered only later (a stop once sampling has stopped) is
    // kept aside: the asker then waits for its answer, whatever the state.
    void keep();
    void answer(uint32_t status) const;
};
// The most urgent pending request (stop and cancel first).
PendingRequest takeRequest();
// Withdraws every pending request: their askers get kNoSession.
void dropRequests();
void clearSession();

}  // namespace kapsim
