/*
 * Asks the active driver transport for read and write access to the device and turns a refusal
 * into an exception whose text depends on errno.
 */
#include "collector/driver_device.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "driver/driver_diagnosis.h"
#include "driver/driver_transport.h"
#include "utils/path_root.h"

namespace halvorix {

void DriverDevice::EnsureAccessible() const {
  // Cleared so that a transport failing without setting errno is not blamed on an older error; the
  // zero then becomes EIO below.
  errno = 0;
  if (pwr::driverTransport()->access(pwr::sysPath(m_path).c_str(), R_OK | W_OK) == 0) {
    return;
  }
  const int error = errno != 0 ? errno : EIO;
  // ENODEV points to the profile only while the simulated driver is selected; otherwise it gets
  // the general message with the system's error text.
  if (error == ENODEV && pwr::simulatedDriverSelected()) throw DriverUnavailableError(pwr::describeUnusableSimulation());
  throw DriverUnavailableError(error == ENOENT ? DescribeMissingDevice() : DescribeInaccessibleDevice(error));
}

std::string DriverDevice::DescribeMissingDevice() const {
  // Shows m_path as given, without the path root the check applied.
  return "Halvorix needs its kernel driver, which is not loaded: " + m_path +
         " does not exist. Load it by running 'sudo ./qv-install-drivers.sh' in the install directory.";
}

std::string DriverDevice::DescribeInaccessibleDevice(int error) const {
  return "cannot open the Halvorix driver " + m_path + ": " + std::generic_category().message(error) +
         ". Collect as root, or reload it for a group you belong to by running "
         "'sudo ./qv-install-drivers.sh -r -g <group>' in the install directory.";
}

}  // namespace halvorix
