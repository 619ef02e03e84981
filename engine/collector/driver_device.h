// The engine's check, before it sets itself up inside the telemetry library,
// that its kernel driver's device exists and may be read and written; a
// failure becomes one message that says what is wrong and what to do.
#pragma once

#include <stdexcept>
#include <string>

namespace halvorix {

class DriverUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DriverDevice {
 public:
  explicit DriverDevice(std::string path) : m_path(std::move(path)) {}

  // Returns when the process may read and write the device (below the path
  // root, through the active driver transport); throws DriverUnavailableError otherwise.
  void EnsureAccessible() const;

  std::string DescribeMissingDevice() const;
  std::string DescribeInaccessibleDevice(int error) const;

 private:
  std::string m_path;
};

}  // namespace halvorix
