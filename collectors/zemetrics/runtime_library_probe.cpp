// Probe of the GPU metrics runtime libraries.
#include "runtime_library_probe.h"

#include <dlfcn.h>

namespace zemetrics {

// Tries every library of this table once, in the constructor, and sorts the failures into two
// pairs of parallel lists: missing files with their packages, and unloadable files with their
// errors. The describing methods only read those lists, so they can be called repeatedly without
// loading anything.
const MetricsRuntimeLibraries::Library MetricsRuntimeLibraries::kLibraries[2] = {
    {"libvorpd.so.1", "vexiq-metrics-discovery"},
    {"libvorpl.so.1", "vexiq-metrics-library"},
};

MetricsRuntimeLibraries::MetricsRuntimeLibraries(const Loader& loader) {
  for (const Library& library : kLibraries) {
    const std::string error = loader(library.file);
    if (!error.empty()) {
      RecordFailure(library, error);
    }
  }
}

std::string MetricsRuntimeLibraries::TryLoad(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_LAZY);
  if (handle != nullptr) {
    dlclose(handle);
    return {};
  }
  // dlerror may return null, from which no std::string can be built, hence the fallback text.
  const char* error = dlerror();
  return error != nullptr ? error : "dlopen failed without an error message";
}

// The message must start with the library's own name. If a dependency is missing, the text also
// says "No such file or directory" but names the dependency, so the library counts as unloadable.
bool MetricsRuntimeLibraries::IsNotInstalled(const Library& library, const std::string& error) {
  const std::string prefix = std::string(library.file) + ": ";
  return error.compare(0, prefix.size(), prefix) == 0 && error.size() >= prefix.size() &&
         error.find("No such file or directory") != std::string::npos;
}

void MetricsRuntimeLibraries::RecordFailure(const Library& library, const std::string& error) {
  if (IsNotInstalled(library, error)) {
    missing_files.push_back(library.file);
    missing_packages.push_back(library.package);
  } else {
    unloadable_files.push_back(library.file);
    unloadable_errors.push_back(error);
  }
}

// Gives "a", "a and b" or "a, b and c"; an empty list gives empty text.
std::string MetricsRuntimeLibraries::JoinWithAnd(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += i + 1 == items.size() ? " and " : ", ";
    }
    text += items[i];
  }
  return text;
}

std::string MetricsRuntimeLibraries::DescribeMissing() const {
  if (missing_files.empty()) {
    return {};
  }
  return JoinWithAnd(missing_files) +
         (missing_files.size() == 1 ? " is not installed. Install " : " are not installed. Install ") +
         JoinWithAnd(missing_packages) + ".";
}

std::string MetricsRuntimeLibraries::DescribeUnloadable() const {
  std::string text;
  for (size_t i = 0; i < unloadable_files.size() && i < unloadable_errors.size(); ++i) {
    if (!text.empty()) text += " ";
    text += unloadable_files[i] + " is installed but could not be loaded: " + unloadable_errors[i] + ".";
  }
  return text;
}

std::string MetricsRuntimeLibraries::Describe() const {
  const std::string missing = DescribeMissing();
  const std::string unloadable = DescribeUnloadable();
  // The space is added only when both parts have text.
  return missing + (!missing.empty() && !unloadable.empty() ? " " : "") + unloadable;
}

}  // namespace zemetrics
