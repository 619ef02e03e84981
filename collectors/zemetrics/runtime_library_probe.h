// Why a GPU offers few metric groups: the driver stack's metrics libraries
// are probed by file name, and the failures are explained in one English
// text naming the packages to install. The loader is injectable for tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zemetrics {

class MetricsRuntimeLibraries {
 public:
  struct Library {
    const char* file;
    const char* package;
  };
  static const Library kLibraries[2];

  // Loads a library by file name: empty text on success, else the error.
  using Loader = std::function<std::string(const std::string& file)>;

  explicit MetricsRuntimeLibraries(const Loader& loader);

  // The production loader: dlopen, then dlclose at once.
  static std::string TryLoad(const std::string& file);
  static bool IsNotInstalled(const Library& library, const std::string& error);
  static std::string JoinWithAnd(const std::vector<std::string>& items);

  std::string DescribeMissing() const;
  std::string DescribeUnloadable() const;
  // Empty when both libraries load.
  std::string Describe() const;

  std::vector<std::string> missing_files;
  std::vector<std::string> missing_packages;
  std::vector<std::string> unloadable_files;
  std::vector<std::string> unloadable_errors;

 private:
  void RecordFailure(const Library& library, const std::string& error);
};

}  // namespace zemetrics
