// The engine's collector object on the staged engine directory: every slot's
// code in every state, the configuration mapping, collections on the
// reference simulated platform (data delivered, stop at any moment, Destroy
// while collecting), the driver device check, and the engine's settings of
// its host process (SIGINT left to the host, umask 022).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_loggers.h"
#include "collector/driver_device.h"
#include "collector/halvorix_api.h"
#include "driver/driver_transport.h"
#include "fake_tree.h"
#include "simulated_platform_suite.h"
#include "thread_sanitizer.h"

namespace {

using namespace std::chrono_literals;
using State = HalvorixAPI::SessionState;
namespace code = collector_api::result;

std::atomic<int> g_bundles{0};
void CountBundles(_qvlDataBundle*, void*) { ++g_bundles; }

collector_api::CollectionConfiguration Continuous(uint64_t intervalNs, std::vector<std::string> features) {
  collector_api::CollectionConfiguration c;
  c.collection_params.is_continuous = true;
  c.collection_params.sampling_interval_in_ns = intervalNs;
  for (std::string& name : features) c.capability_requests.push_back({std::move(name), "halvorix", nullptr});
  return c;
}

bool WaitForBundles(int count) {
  for (int i = 0; i < 400 && g_bundles.load() < count; ++i) std::this_thread::sleep_for(50ms);
  return g_bundles.load() >= count;
}

class SimulatedPlatform : public SimulatedPlatformSuite {
 protected:
  void SetUp() override { g_bundles = 0; }
  void TearDown() override { EXPECT_EQ(m_api.Destroy(), code::kSuccess); }

  void Initialize() {
    ASSERT_EQ(m_api.Initialize(), code::kSuccess);
    ASSERT_EQ(m_api.GetState(), State::Initialized);
  }

  HalvorixAPI m_api;
};

TEST(CollectorObject, SlotsOfANewObjectAnswerWithoutTouchingTheEngine) {
  HalvorixAPI api;
  EXPECT_EQ(api.GetCollectorIdentifier().collector_id, 0x54B46B56u);
  EXPECT_EQ(api.GetDevices().size(), 1u);
  EXPECT_TRUE(api.GetCapabilities().empty());
  EXPECT_EQ(api.ConfigureCollection(Continuous(0, {"tsc"})), code::kWrongState);
  EXPECT_EQ(api.StartCollection(), code::kNotReady);
  EXPECT_EQ(api.StopCollection(), code::kNotRunning);
  EXPECT_EQ(api.AggregateData(), code::kNotReady);
  EXPECT_EQ(api.StartCollectionPaused(), code::kNotSupported);
  EXPECT_EQ(api.PauseCollection(), code::kNotSupported);
  EXPECT_EQ(api.ResumeCollection(), code::kNotSupported);
  EXPECT_EQ(api.SetDataCallback(nullptr, nullptr), code::kInvalidArgument);
  EXPECT_EQ(api.Destroy(), code::kSuccess);
  EXPECT_EQ(api.GetState(), State::New);
}

TEST(CollectorObject, EntryPointsHandOutOneObjectUntilFreed) {
  collector_api::CollectorAPI* first = GetCollectorAPIHandle();
  EXPECT_EQ(GetCollectorAPIHandle(), first);
  FreeCollectorAPIHandle();
  FreeCollectorAPIHandle();
  EXPECT_NE(GetCollectorAPIHandle(), nullptr);
  FreeCollectorAPIHandle();
}

// Answers access() with a fixed error; everything else as a missing device.
class RefusingTransport : public pwr::DriverTransport {
 public:
  explicit RefusingTransport(int error) : m_error(error) {}
  int open(const char*, int) override { return Fail(); }
  int ioctl(int, unsigned long, void*) override { return Fail(); }
  ssize_t read(int, void*, size_t) override { return Fail(); }
  int close(int) override { return 0; }
  int access(const char*, int) override { return Fail(); }

 private:
  int Fail() const {
    errno = m_error;
    return -1;
  }
  int m_error;
};

// A missing device and one the process may not read and write each get their
// message, with the device's path and, for the second, the system's text for the error.
TEST(DriverDeviceCheck, MissingAndRefusedDevicesSayWhatToDo) {
  const halvorix::DriverDevice device("/dev/apwr_driver_char_dev");
  const std::string missing =
      "Halvorix needs its kernel driver, which is not loaded: /dev/apwr_driver_char_dev does not exist. Load it by "
      "running 'sudo ./qv-install-drivers.sh' in the install directory.";
  const std::string refused =
      "cannot open the Halvorix driver /dev/apwr_driver_char_dev: Permission denied. Collect as root, or reload it "
      "for a group you belong to by running 'sudo ./qv-install-drivers.sh -r -g <group>' in the install directory.";
  const std::string busy =
      "cannot open the Halvorix driver /dev/apwr_driver_char_dev: Device or resource busy. Collect as root, or "
      "reload it for a group you belong to by running 'sudo ./qv-install-drivers.sh -r -g <group>' in the install "
      "directory.";
  for (const auto& [error, text] :
       {std::pair<int, std::string>{ENOENT, missing}, {EACCES, refused}, {EBUSY, busy}}) {
    pwr::installDriverTransport(std::make_shared<RefusingTransport>(error));
    try {
      device.EnsureAccessible();
      ADD_FAILURE() << "no error for " << error;
    } catch (const halvorix::DriverUnavailableError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  pwr::installDriverTransport(nullptr);
}

// The simulated driver with a profile it cannot use: the advice is about the
// profile, not about loading or reloading a kernel driver.
TEST(DriverDeviceCheck, AnUnusableSimulatedProfileIsNamedAsTheCause) {
  hxtest::ScopedEnvironment environment;
  const std::string profile = hxtest::scratchDir() + "/broken-profile.json";
  { std::ofstream(profile) << R"({"cpuid": {"cpus": 0}})"; }
  setenv("HX_SIM_DRIVER", "1", 1);
  setenv("HX_SIM_PROFILE", profile.c_str(), 1);
  try {
    halvorix::DriverDevice("/dev/apwr_driver_char_dev").EnsureAccessible();
    ADD_FAILURE() << "no error";
  } catch (const halvorix::DriverUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot open the simulated Halvorix driver (HX_SIM_DRIVER=1): the platform profile " + profile +
                  " cannot be used (the FATAL line above says why). Correct the profile, or name a simulated "
                  "machine's profile of the staged tree (reference/reference.json or dual-socket/dual-socket.json).");
  }
  unsetenv("HX_SIM_DRIVER");
  unsetenv("HX_SIM_PROFILE");
}

TEST(DriverDeviceCheck, InitializeWithoutTheDeviceReturns16AndSetsNothingUp) {
  // The test's own path root has no device and no simulated driver is selected.
  HalvorixAPI api;
  testing::internal::CaptureStderr();
  EXPECT_EQ(api.Initialize(), code::kDriverUnavailable);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ERROR: Halvorix needs its kernel driver, which is not loaded: /dev/apwr_driver_char_dev does not exist. "
            "Load it by running 'sudo ./qv-install-drivers.sh' in the install directory.\n");
  EXPECT_EQ(api.GetState(), State::New);
  EXPECT_TRUE(api.GetCapabilities().empty());
}

TEST_F(SimulatedPlatform, InitializeOffersThePlatformsFeaturesAndSetsTheUmask) {
  const mode_t before = umask(077);
  Initialize();
  EXPECT_EQ(umask(before), 022u);
  std::vector<std::string> names;
  for (const auto& capability : m_api.GetCapabilities()) names.push_back(capability.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "hw-cpu-cstate"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tsc"), names.end());
  // Destroy and a new set-up work on the same object.
  EXPECT_EQ(m_api.Destroy(), code::kSuccess);
  EXPECT_TRUE(m_api.GetCapabilities().empty());
  Initialize();
  EXPECT_FALSE(m_api.GetCapabilities().empty());
}

struct MappingCase {
  const char* what;
  uint64_t intervalNs;
  bool continuous;
  nlohmann::json parameters;
  std::vector<std::string> formats;
  std::string outputPath;
  int result;
  uint16_t interval;
  uint32_t period;
  bool maxDetail;
  std::vector<std::string> expectedFormats;
  std::string expectedOutput;
};

class Mapping : public SimulatedPlatform, public testing::WithParamInterface<MappingCase> {};

TEST_P(Mapping, ConfigurationBecomesEngineSettings) {
  const MappingCase& c = GetParam();
  Initialize();
  collector_api::CollectionConfiguration configuration = Continuous(c.intervalNs, {"hw-cpu-pstate", "tsc"});
  configuration.collection_params.is_continuous = c.continuous;
  configuration.collection_params.parameters = c.parameters;
  configuration.output_params.output_formats = c.formats;
  configuration.output_params.output_path = c.outputPath;
  ASSERT_EQ(m_api.ConfigureCollection(configuration), c.result) << c.what;
  const Controller::CommandLineArgs& args = m_api.GetArgs();
  if (c.result != code::kSuccess) {
    EXPECT_EQ(m_api.GetState(), State::Initialized) << c.what;
    return;
  }
  EXPECT_EQ(args.interval, c.interval) << c.what;
  EXPECT_EQ(args.continuousPeriod, c.period) << c.what;
  EXPECT_EQ(args.continuous, c.continuous) << c.what;
  EXPECT_EQ(args.maxDetail, c.maxDetail) << c.what;
  EXPECT_EQ(args.outputFormats, c.expectedFormats) << c.what;
  EXPECT_EQ(args.output, c.expectedOutput) << c.what;
  EXPECT_EQ(args.features, (std::vector<std::string>{"hw-cpu-pstate", "tsc"})) << c.what;
  EXPECT_TRUE(args.noPostProcessing) << c.what;
  // The engine's default sampling at context switches stays, in both modes.
  EXPECT_TRUE(args.contextSwitchSampling) << c.what;
  // The plain name unless another process that shares the engine directory holds it.
  const std::string plain = m_api.GetWorkingDirectory() + "_HalvorixMetadata";
  EXPECT_TRUE(args.input == plain || args.input == plain + "." + std::to_string(getpid())) << c.what << args.input;
}

const std::vector<std::string> kCallback{"data-callback"};

INSTANTIATE_TEST_SUITE_P(
    Table, Mapping,
    testing::Values(
        MappingCase{"1 ns is 1 ms", 1, true, nullptr, {}, "", 0, 1, 1, false, kCallback, ""},
        MappingCase{"999,999 ns is 1 ms", 999999, true, nullptr, {}, "", 0, 1, 1, false, kCallback, ""},
        MappingCase{"1,999,999 ns is 1 ms", 1999999, true, nullptr, {}, "", 0, 1, 1, false, kCallback, ""},
        MappingCase{"2,000,000 ns is 2 ms", 2000000, true, nullptr, {}, "", 0, 2, 2, false, kCallback, ""},
        MappingCase{"no interval leaves both to the engine", 0, true, nullptr, {}, "", 0, 0, 0, false, kCallback, ""},
        MappingCase{"65,535 ms is the longest", 65535000000ull, true, nullptr, {}, "", 0, 65535, 65535, false,
                    kCallback, ""},
        MappingCase{"65,536 ms would wrap: refused", 65536000000ull, true, nullptr, {}, "", code::kInvalidArgument, 0,
                    0, false, {}, ""},
        MappingCase{"one hour: refused", 3600000000000ull, true, nullptr, {}, "", code::kInvalidArgument, 0, 0, false,
                    {}, ""},
        MappingCase{"max_detail true", 0, true, {{"max_detail", true}}, {}, "", 0, 0, 0, true, kCallback, ""},
        MappingCase{"max_detail as text is ignored", 0, true, {{"max_detail", "yes"}}, {}, "", 0, 0, 0, false,
                    kCallback, ""},
        // A continuous collection's records go to the data callback alone: path and formats are not used.
        MappingCase{"continuous record files: the data callback alone", 0, true, nullptr, {"qv-bin", "qv-text"},
                    "/out/run", 0, 0, 0, false, kCallback, ""},
        MappingCase{"continuous qv-bin without a path: the data callback alone", 0, true, nullptr, {"qv-bin"}, "", 0,
                    0, 0, false, kCallback, ""},
        MappingCase{"continuous summary: the data callback alone", 0, true, nullptr, {"sum"}, "/out/run", 0, 0, 0,
                    false, kCallback, ""},
        MappingCase{"continuous trace files: the data callback alone", 0, true, nullptr, {"bin", "hxjson"},
                    "/out/run", 0, 0, 0, false, kCallback, ""},
        MappingCase{"continuous data-callback asked for by name", 0, true, nullptr, {"data-callback"}, "/out/run", 0,
                    0, 0, false, kCallback, ""},
        MappingCase{"continuous path alone asks for no file", 0, true, nullptr, {}, "/out/run", 0, 0, 0, false,
                    kCallback, ""},
        MappingCase{"file mode keeps formats and names the output", 5000000, false, nullptr, {"qv-bin", "qv-text"},
                    "/out/run", 0, 5, 0, false, {"qv-bin", "qv-text"}, "/out/run.halvorix"},
        MappingCase{"file mode without path", 0, false, nullptr, {"qv-bin"}, "", 0, 0, 0, false, {"qv-bin"}, ""},
        MappingCase{"raw and qv-text would both write run.halvorix.txt: refused", 0, false, nullptr,
                    {"qv-bin", "raw", "qv-text"}, "/out/run", code::kInvalidArgument, 0, 0, false, {}, ""}));

// A configuration refused in any way the engine refuses one leaves none of its settings
// to the next: each refused one asks for CPU frequency and P-states at 20 ms with the
// maximum detail, and the next one, continuous or in file mode, has its own alone.
TEST_F(SimulatedPlatform, ARefusedConfigurationLeavesNoSettingToTheNext) {
  Initialize();
  struct Refused {
    const char* what;
    std::function<void(collector_api::CollectionConfiguration&)> spoil;
    int code;
  };
  const Refused refusals[] = {
      {"an interval too long", [](auto& c) { c.collection_params.sampling_interval_in_ns = 65536000000ull; },
       code::kInvalidArgument},
      {"a capability the mode cannot collect",
       [](auto& c) { c.capability_requests.push_back({"pch-ip-active", "halvorix", nullptr}); }, code::kNotSupported},
      {"file mode: raw and qv-text",
       [](auto& c) {
         c.collection_params.is_continuous = false;
         c.output_params = {"/out/run", {"raw", "qv-text"}};
       },
       code::kInvalidArgument},
  };
  for (const Refused& refused : refusals) {
    collector_api::CollectionConfiguration configuration =
        Continuous(20000000, {"cpu-frequency-continuous", "hw-cpu-pstate"});
    configuration.collection_params.parameters = {{"max_detail", true}};
    refused.spoil(configuration);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_api.ConfigureCollection(configuration), refused.code) << refused.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_api.GetState(), State::Initialized) << refused.what;
    EXPECT_EQ(m_api.StartCollection(), code::kNotReady) << refused.what;

    // Continuous, with no interval of its own: the engine's default, none of the refused one's.
    ASSERT_EQ(m_api.ConfigureCollection(Continuous(0, {"tsc"})), code::kSuccess) << refused.what;
    const Controller::CommandLineArgs& continuous = m_api.GetArgs();
    EXPECT_EQ(continuous.features, std::vector<std::string>{"tsc"}) << refused.what;
    EXPECT_EQ(continuous.interval, 0u) << refused.what;
    EXPECT_EQ(continuous.continuousPeriod, 0u) << refused.what;
    EXPECT_FALSE(continuous.maxDetail) << refused.what;
    EXPECT_EQ(continuous.outputFormats, std::vector<std::string>{"data-callback"}) << refused.what;

    // Refused again, then a file-mode configuration.
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_api.ConfigureCollection(configuration), refused.code) << refused.what;
    testing::internal::GetCapturedStderr();
    collector_api::CollectionConfiguration file = Continuous(100000000, {"tsc"});
    file.collection_params.is_continuous = false;
    file.output_params = {"/out/next", {"qv-bin"}};
    ASSERT_EQ(m_api.ConfigureCollection(file), code::kSuccess) << refused.what;
    const Controller::CommandLineArgs& fileArgs = m_api.GetArgs();
    EXPECT_EQ(fileArgs.features, std::vector<std::string>{"tsc"}) << refused.what;
    EXPECT_FALSE(fileArgs.continuous) << refused.what;
    EXPECT_EQ(fileArgs.interval, 100u) << refused.what;
    EXPECT_EQ(fileArgs.continuousPeriod, 0u) << refused.what;
    EXPECT_FALSE(fileArgs.maxDetail) << refused.what;
    EXPECT_EQ(fileArgs.outputFormats, std::vector<std::string>{"qv-bin"}) << refused.what;
    EXPECT_EQ(fileArgs.output, "/out/next.halvorix") << refused.what;
  }
}

// A file-mode collection post-processed into the summary alone keeps the summary: post-processing
// always writes it, and removes it afterwards only when it was not asked for.
TEST_F(SimulatedPlatform, FileModeKeepsTheSummaryWhenAskedFor) {
  Initialize();
  const std::string dir = std::string(::testing::TempDir()) + "halvorix_api_summary_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, true);
  for (const auto& [formats, kept] : {std::pair<std::vector<std::string>, bool>{{"sum"}, true},
                                      std::pair<std::vector<std::string>, bool>{{"qv-bin"}, false}}) {
    collector_api::CollectionConfiguration configuration = Continuous(50000000, {"hw-cpu-pstate"});
    configuration.collection_params.is_continuous = false;
    configuration.output_params.output_formats = formats;
    configuration.output_params.output_path = dir + "/" + formats.front();
    ASSERT_EQ(m_api.ConfigureCollection(configuration), code::kSuccess);
    ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
    ASSERT_EQ(m_api.StopCollection(), code::kSuccess);
    ASSERT_EQ(m_api.AggregateData(), code::kSuccess) << formats.front();
    struct stat status {};
    EXPECT_EQ(stat((configuration.output_params.output_path + ".halvorix.csv").c_str(), &status) == 0, kept)
        << formats.front();
  }
}

TEST_F(SimulatedPlatform, ContinuousCollectionDeliversAndEverySlotAnswersForItsState) {
  Initialize();
  ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
  EXPECT_EQ(m_api.StartCollection(), code::kNoDataCallback);
  EXPECT_EQ(m_api.GetState(), State::Configured);
  EXPECT_EQ(m_api.AggregateData(), code::kNotInContinuousMode);
  ASSERT_EQ(m_api.SetDataCallback(&CountBundles, nullptr), code::kSuccess);
  ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
  EXPECT_EQ(m_api.GetState(), State::Collecting);
  EXPECT_EQ(m_api.StartCollection(), code::kNotReady);
  EXPECT_EQ(m_api.ConfigureCollection(Continuous(0, {"tsc"})), code::kWrongState);
  EXPECT_EQ(m_api.AggregateData(), code::kStillRunning);
  EXPECT_TRUE(WaitForBundles(2));
  ASSERT_EQ(m_api.StopCollection(), code::kSuccess);
  EXPECT_EQ(m_api.GetState(), State::Stopped);
  EXPECT_EQ(m_api.StopCollection(), code::kNotRunning);
  EXPECT_EQ(m_api.StartCollection(), code::kNotReady);
  EXPECT_EQ(m_api.AggregateData(), code::kNotInContinuousMode);

  // A new configuration resets the stopped collection; metric ids start again from 0.
  ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
  g_bundles = 0;
  ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
  EXPECT_TRUE(WaitForBundles(1));
  // Destroy while collecting ends the collection first.
  EXPECT_EQ(m_api.Destroy(), code::kSuccess);
  EXPECT_EQ(m_api.GetState(), State::New);
}

TEST_F(SimulatedPlatform, AStopRightAfterTheStartIsNotLost) {
  Initialize();
  ASSERT_EQ(m_api.SetDataCallback(&CountBundles, nullptr), code::kSuccess);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
    ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
    // Made before the collection thread reaches its wait: without it kept, this would never return.
    ASSERT_EQ(m_api.StopCollection(), code::kSuccess);
  }
}

std::atomic<bool> g_deliveryHeld{false};

// Holds every delivery while g_deliveryHeld is set: a stop cannot end before it is released.
void HoldBundles(_qvlDataBundle*, void*) {
  ++g_bundles;
  while (g_deliveryHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops asked for from several threads at once (the host in its stop while its
// exit handler ends the collection) stop the collection once: each returns the
// stop's result, and none waits for ever on a collection thread another one joined.
// The delivery is held until every stopper is on its way, so they all meet the same stop.
TEST_F(SimulatedPlatform, StopsFromSeveralThreadsStopTheCollectionOnce) {
  Initialize();
  ASSERT_EQ(m_api.SetDataCallback(&HoldBundles, nullptr), code::kSuccess);
  for (const int stoppers : {2, 4}) {
    ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
    g_bundles = 0;
    g_deliveryHeld = true;
    ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
    EXPECT_TRUE(WaitForBundles(1));
    std::vector<int> results(static_cast<size_t>(stoppers), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < stoppers; ++i) {
      threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = m_api.StopCollection(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_deliveryHeld = false;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<int>(static_cast<size_t>(stoppers), code::kSuccess)) << stoppers;
    EXPECT_EQ(m_api.GetState(), State::Stopped);
    EXPECT_EQ(m_api.StopCollection(), code::kNotRunning);
  }
}

// A stop asked for while another one runs (the host in qvlStop while its exit
// handler ends the collection) returns only once that stop has finished, with
// that stop's result: not at once, and not with the result of an earlier
// collection's stop (here one whose run failed).
TEST_F(SimulatedPlatform, AStopAskedForDuringAnotherReturnsOnceItHasFinishedWithItsResult) {
  Initialize();
  ASSERT_EQ(m_api.SetDataCallback(&HoldBundles, nullptr), code::kSuccess);
  ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
  {
    // The run reads the machine's profile again, and finds none.
    setenv("HX_SIM_PROFILE", "/nonexistent/profile.json", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_api.StartCollection(), code::kSuccess);
    EXPECT_EQ(m_api.StopCollection(), code::kFailure);
    testing::internal::GetCapturedStderr();
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
  }
  ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
  g_bundles = 0;
  g_deliveryHeld = true;
  ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
  ASSERT_TRUE(WaitForBundles(1));
  struct Stopper {
    int result = -1;
    bool returnedWhileHeld = false;
  };
  Stopper first;
  Stopper second;
  const auto stop = [this](Stopper& stopper) {
    stopper.result = m_api.StopCollection();
    stopper.returnedWhileHeld = g_deliveryHeld.load();
  };
  std::thread firstThread(stop, std::ref(first));
  // The first stop waits for the held delivery; the second comes while it does.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread secondThread(stop, std::ref(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_deliveryHeld = false;
  firstThread.join();
  secondThread.join();
  EXPECT_EQ(first.result, code::kSuccess);
  EXPECT_EQ(second.result, code::kSuccess);
  EXPECT_FALSE(first.returnedWhileHeld);
  EXPECT_FALSE(second.returnedWhileHeld);
  EXPECT_EQ(m_api.GetState(), State::Stopped);
}

void MarkSignal(int) {}

TEST_F(SimulatedPlatform, TheHostsSigintHandlerStaysDuringACollection) {
  struct sigaction own {};
  own.sa_handler = &MarkSignal;
  sigemptyset(&own.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGINT, &own, &previous), 0);
  Initialize();
  ASSERT_EQ(m_api.SetDataCallback(&CountBundles, nullptr), code::kSuccess);
  ASSERT_EQ(m_api.ConfigureCollection(Continuous(100000000, {"hw-cpu-pstate"})), code::kSuccess);
  ASSERT_EQ(m_api.StartCollection(), code::kSuccess);
  ASSERT_TRUE(WaitForBundles(1));  // the collection is in its periods
  struct sigaction during {};
  sigaction(SIGINT, nullptr, &during);
  EXPECT_EQ(during.sa_handler, &MarkSignal);
  EXPECT_EQ(m_api.StopCollection(), code::kSuccess);
  sigaction(SIGINT, &previous, nullptr);
}

constexpr int c_hostStatus = 57;
void ExitFromHandler(int) { std::exit(c_hostStatus); }

#if defined(HXTEST_THREAD_SANITIZER)
// While it lives, the hosts this program starts anew (death tests of the threadsafe style)
// run under ThreadSanitizer without its reports of calls unsafe in a signal handler; their
// data races are still reported.
class SignalUnsafeCallsUnreported {
 public:
  SignalUnsafeCallsUnreported() {
    const char* options = std::getenv("TSAN_OPTIONS");
    m_had = options != nullptr;
    if (m_had) m_saved = options;
    setenv("TSAN_OPTIONS", (m_saved + " report_signal_unsafe=0").c_str(), 1);
  }
  ~SignalUnsafeCallsUnreported() {
    if (m_had) {
      setenv("TSAN_OPTIONS", m_saved.c_str(), 1);
    } else {
      unsetenv("TSAN_OPTIONS");
    }
  }
  SignalUnsafeCallsUnreported(const SignalUnsafeCallsUnreported&) = delete;
  SignalUnsafeCallsUnreported& operator=(const SignalUnsafeCallsUnreported&) = delete;

 private:
  bool m_had = false;
  std::string m_saved;
};
#endif

// A host whose collection runs and whose second thread calls AggregateData over and
// over; `delay` after its first call, a signal of the host interrupts that thread,
// and the handler calls exit(). Never returns.
[[noreturn]] void ExitInAggregation(std::chrono::microseconds delay) {
  collector_api::CollectorAPI* api = GetCollectorAPIHandle();
  if (api->Initialize() != code::kSuccess || api->SetDataCallback(&CountBundles, nullptr) != code::kSuccess ||
      api->ConfigureCollection(Continuous(100000000, {"tsc"})) != code::kSuccess ||
      api->StartCollection() != code::kSuccess) {
    _exit(3);
  }
  std::signal(SIGUSR2, &ExitFromHandler);
  std::atomic<bool> calling{false};
  std::thread aggregating([api, &calling] {
    for (;;) {
      if (api->AggregateData() != code::kStillRunning) _exit(4);
      calling.store(true);
    }
  });
  while (!calling.load()) std::this_thread::yield();
  std::this_thread::sleep_for(delay);
  pthread_kill(aggregating.native_handle(), SIGUSR2);
  for (;;) pause();
}

// exit() from a signal handler of the host that interrupts a thread inside AggregateData,
// wherever in it (refused here, the collection still running, so most of the time goes on
// the aggregation's own bookkeeping): the process ends with the host's status, the exit
// waiting on nothing the interrupted thread holds. Each host is interrupted at another
// moment, once its thread is in its calls: exit() is not safe to call from a handler that
// interrupted the allocator (the thread's own start, or an aggregation that writes its
// outputs), so that is a hang no library can prevent. Each host is a new process of this
// program: a child forked from it could inherit a lock another test's thread held.
TEST_F(SimulatedPlatform, ExitFromAHandlerThatInterruptsAnAggregationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(HXTEST_THREAD_SANITIZER)
  // The host's exit() from its handler runs the library's at-exit stop, which allocates:
  // ThreadSanitizer reports that as a call unsafe in a signal handler, yet exit() there is
  // what the host does and what is tried here. Only that report is left out, for these hosts.
  const SignalUnsafeCallsUnreported hostsExitFromTheirHandlers;
#endif
  for (int moment = 0; moment < 8; ++moment) {
    EXPECT_EXIT(ExitInAggregation(std::chrono::microseconds(700 * moment)), testing::ExitedWithCode(c_hostStatus),
                "")
        << "interrupted " << 700 * moment << " us after its first call";
  }
}

}  // namespace
