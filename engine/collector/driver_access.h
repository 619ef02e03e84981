// The driver check of every step that asks the engine's kernel driver
// something inside the telemetry library (set-up, configuration, start). The
// engine runs in its host's process and never ends it: a driver that denies
// access becomes result 22 (needs privileges) with the engine's FATAL line on
// standard error, so the host learns it from the call it made.
#pragma once

class Controller;
namespace pwr {
class SystemMetadata;
}  // namespace pwr

namespace halvorix {

// kSuccess, or kNeedsPrivileges when the driver denied access. Other driver
// failures are left to the machine query that follows the check.
int CheckDriverAccess(Controller& controller, pwr::SystemMetadata& system);

}  // namespace halvorix
