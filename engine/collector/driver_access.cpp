/*
 * Maps one answer of the controller's driver check, EACCES, to a message and a result code, and
 * lets every other answer pass as success.
 */
#include "collector/driver_access.h"

#include <cerrno>
#include <cstdio>

#include "collector_api.h"
#include "controller/controller.h"

namespace halvorix {

int CheckDriverAccess(Controller& controller, pwr::SystemMetadata& system) {
  if (controller.checkAndLoadDriver(system) != EACCES) return collector_api::result::kSuccess;
  std::fputs(Controller::c_driverAccessDenied, stderr);
  // The host may have given stderr a buffer.
  std::fflush(stderr);
  return collector_api::result::kNeedsPrivileges;
}

}  // namespace halvorix
