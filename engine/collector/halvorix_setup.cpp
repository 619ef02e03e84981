// Set-up of the engine inside the telemetry library: driver device check, the
// engine directory (the one holding this library), the plug-in environment
// and Controller with a logger that drops every line, the three built-in
// writers, the configuration files, the machine query and the capability
// list taken from the engine's usage document.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "collector/data_callback_writer.h"
#include "collector/driver_device.h"
#include "collector/halvorix_api.h"
#include "collector/library_logger.h"
#include "collector/qvl_file_writers.h"
#include "driver/driver_transport.h"
#include "driver/simulated_platform.h"
#include "environment/plugin_environment.h"
#include "system/system_metadata.h"

namespace {

// Brings a session up in steps that depend on one another: Initialize checks the device,
// InitializeSession finds the library's directory, InitializeInternal builds the Controller with
// its plug-ins and queries the machine, and ParseFeaturesFromController fills m_capabilities. Past
// the device check, a failure may travel as a result code or as a standard exception; Initialize
// turns both into a code and calls ReleaseSession. Messages go straight to standard error through
// printError, as LibraryLogger would drop them.
void printError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Creates every missing directory of `path` up to its last "/".
bool makeDirectories(const std::string& path, std::string& error) {
  // The search starts at index 1 so that a leading "/" is not taken for a directory to create. For
  // "/a/b/" the prefixes tried are "/a/" and then "/a/b/"; in "/a//b/" the second of the doubled
  // slashes is skipped.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    const std::string prefix = path.substr(0, slash + 1);
    // EEXIST counts as success because the parents of a missing directory usually exist already.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

namespace qv {

std::string GetCallingModule() {
  Dl_info info{};
  // dladdr looks up the loaded object that contains this function's own address, which gives the
  // library's path and not the host program's when the two are separate files.
  if (dladdr(reinterpret_cast<void*>(&GetCallingModule), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    throw std::runtime_error("Malformed module name");
  }
  return info.dli_fname;
}

}  // namespace qv

// The device check comes before any session state is touched, so a missing driver returns at once
// and leaves an earlier session as it was. Only a kSuccess result moves m_state to Initialized.
int HalvorixAPI::Initialize() {
  try {
    halvorix::DriverDevice(pwr::c_driverDevice).EnsureAccessible();
  } catch (const halvorix::DriverUnavailableError& error) {
    printError(std::string("ERROR: ") + error.what());
    return collector_api::result::kDriverUnavailable;
  }
  // The library never initializes twice without Destroy; should it happen,
  // the earlier session is released first so nothing of it is lost or leaked.
  if (m_state != SessionState::New) Destroy();
  int result;
  try {
    result = InitializeSession();
  } catch (const std::exception& error) {
    // A malformed usage document must not leave a half-built engine behind.
    printError(std::string("ERROR: ") + error.what());
    result = collector_api::result::kFailure;
  }
  if (result == collector_api::result::kSuccess) {
    m_state = SessionState::Initialized;
    return result;
  }
  // Reached both by a returned failure code and by a caught exception, so the two kinds of failure
  // share one clean-up.
  ReleaseSession();
  return result;
}

int HalvorixAPI::InitializeSession() {
  std::string directory;
  // This try covers only the search for the directory; exceptions from InitializeInternal pass
  // through to Initialize.
  try {
    const std::string module = qv::GetCallingModule();
    const size_t slash = module.rfind('/');
    if (slash == std::string::npos) throw std::runtime_error("Malformed directory name");
    // "/opt/x/libq.so" gives "/opt/x/", and a library in the root gives "/". The closing slash
    // matters to makeDirectories, which creates nothing after the last one.
    directory = module.substr(0, slash) + "/";
  } catch (const std::runtime_error& error) {
    printError(std::string("Failed to get collector directory: ") + error.what());
    return collector_api::result::kFailure;
  }
  // Must exist before InitializeInternal, which dereferences it; an object already there is kept.
  if (m_systemMetadata == nullptr) m_systemMetadata = std::make_unique<pwr::SystemMetadata>();
  return InitializeInternal(directory);
}

int HalvorixAPI::InitializeInternal(const std::string& workingDirectory) {
  struct stat status {};
  if (stat(workingDirectory.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      printError("ERROR: path " + workingDirectory + " is NOT a directory");
      printError("ERROR: invalid working directory");
      return collector_api::result::kFailure;
    }
  } else {
    std::string error;
    if (!makeDirectories(workingDirectory, error)) {
      printError("mkdir error: " + error);
      printError("ERROR: invalid working directory");
      return collector_api::result::kFailure;
    }
  }
  m_workingDirectory = workingDirectory;
  // The Controller gets a raw pointer to the logger while the member keeps ownership, so the
  // logger has to be created before initEnv. The writers below are handed over in the same way.
  m_logger = std::make_unique<LibraryLogger>();

  Controller& controller = *Controller::instance();
  controller.setHostedInLibrary(true);
  controller.initEnv(m_logger.get(), m_logger.get(), nullptr, workingDirectory);
  controller.init();
  // Set only after init() has returned, so an exception from initEnv or init() does not mark the
  // Controller as initialized.
  m_controllerInitialized = true;

  m_binWriter = std::make_unique<QvlBinWriter>();
  controller.registerPlugin(m_binWriter.get());
  m_textWriter = std::make_unique<QvlTextWriter>();
  controller.registerPlugin(m_textWriter.get());
  m_dataCallbackWriter = std::make_unique<DataCallbackWriter>();
  controller.registerPlugin(m_dataCallbackWriter.get());

  std::vector<std::string> noExtraLocations;
  // Comes before the machine query because m_configFiles is passed to getSystemInfo and again to
  // getUsage.
  controller.getConfigFiles(m_outputConfigFiles, m_configFiles, noExtraLocations);

  int result = collector_api::result::kSuccess;
  try {
    // The driver's answer is not examined: a driver that cannot be used makes the machine query fail.
    controller.checkAndLoadDriver(*m_systemMetadata);
    std::string info;
    if (controller.getSystemInfo(info, *m_systemMetadata, m_configFiles, true, nullptr) != 0) {
      printError("ERROR: getting system info!");
      const std::string advice = pwr::unidentifiedPlatformAdvice();
      if (!advice.empty()) printError("ERROR: The platform could not be identified: " + advice);
      result = collector_api::result::kFailure;
    } else {
      // ParseFeaturesFromController appends to the list, so entries from an earlier run are
      // cleared first.
      m_capabilities.clear();
      m_args.continuous = false;
      ParseFeaturesFromController(m_capabilities);
    }
  } catch (...) {
    // The driver is unloaded here when something throws, and after the try block otherwise, a
    // failed query included. The rethrow lets Initialize report the error.
    controller.unloadDriver();
    throw;
  }
  controller.unloadDriver();
  return result;
}

// Descends through the usage document level by level and returns quietly when one is absent or has
// the wrong type. The list then stays empty and initialization still succeeds, whereas text that
// is not JSON makes parse throw and initialization fail.
void HalvorixAPI::ParseFeaturesFromController(std::vector<collector_api::CollectionCapability>& list) {
  std::string text;
  Controller::instance()->getUsage(text, *m_systemMetadata, m_args, m_configFiles, true, true);
  const nlohmann::json usage = nlohmann::json::parse(text);
  if (!usage.is_object()) return;
  const auto options = usage.find("Collection Options");
  if (options == usage.end() || !options->is_object()) return;
  const auto feature = options->find("--feature");
  if (feature == options->end() || !feature->is_object()) return;
  const auto featureOptions = feature->find("options");
  if (featureOptions == feature->end() || !featureOptions->is_object()) return;
  const auto individual = featureOptions->find("individual features");
  if (individual == featureOptions->end()) return;
  for (const nlohmann::json& element : *individual) {
    if (!element.is_object()) continue;
    collector_api::CollectionCapability capability;
    // A name or description that is not a string makes get throw, which fails the whole
    // initialization and not just this entry.
    if (element.contains("name")) capability.name = element.at("name").get<std::string>();
    if (element.contains("description")) capability.description = element.at("description").get<std::string>();
    // An entry without a name is dropped, while one that lacks only its description is kept.
    if (!capability.name.empty()) list.push_back(std::move(capability));
  }
}
