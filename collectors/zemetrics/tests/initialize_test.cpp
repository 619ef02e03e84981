// Level Zero start-up and device registration: every branch of Initialize,
// its result and the line it writes, over the in-process test driver.
#include <gtest/gtest.h>

#include "inproc_level_zero.h"
#include "log_expectation.h"

namespace zemetrics {
namespace {

// One device of each kind that matters: two that are registered and a CPU that must be skipped.
// Timer resolutions and valid bits differ between GPU and NPU, so values stored with the wrong
// device are noticed.
const char* const kGpuNpuCpu = R"({"devices":[
  {"type":"gpu","name":"Test GPU","timerResolution":12000000,"timestampValidBits":36},
  {"type":"vpu","name":"Test NPU","timerResolution":19200000,"timestampValidBits":56},
  {"type":"cpu","name":"Test CPU"}]})";

// A row describes one way through Initialize: what the driver answers, and then the return value,
// the registered devices and the log text that must follow.
struct InitCase {
  const char* name;
  std::string scenario;
  // False leaves zeInitDrivers null in the function table, and Initialize then has to list the
  // drivers with zeDriverGet.
  bool withInitDrivers;
  int result;
  // Type and ordinal within that type, in registration order; empty when nothing is registered.
  std::vector<std::string> ids;
  std::string line;  // expected among the output
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// The results argument is a JSON object and is pasted in without quotes. The scenario always has a
// GPU that would be registered, so an empty device list in a row comes from the injected result
// and not from missing hardware. A key ending in #2 applies to the second call of that function.
std::string WithResults(const std::string& results) {
  return R"({"devices":[{"type":"gpu","name":"G"}],"results":)" + results + "}";
}

class InitializeTest : public testing::CollectorFixture, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitializeTest, ResultDevicesAndLine) {
  const InitCase& c = GetParam();
  // Make hands over a collector that is not initialized yet, so that the call under test and its
  // output both fall inside the capture.
  ZemetricsAPI& collector = Make(c.scenario, c.withInitDrivers);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), c.result);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Checked for failures too: an Initialize that returns an error must leave no device behind.
  EXPECT_EQ(DeviceIds(collector), c.ids);
  EXPECT_TRUE(hxtest::logShows(out, c.line));
}

// ZE_RESULT_ERROR_UNINITIALIZED means no driver for this machine and gives 0, whichever call
// reports it. Other errors give 65535 from zeInit and 3 from listing drivers or devices. Lists are
// fetched with a count call and a handle call, so both are made to fail. A device whose properties
// cannot be read is dropped alone and uses up no ordinal. Ordinals count per type: vpu, gpu, gpu,
// vpu gives NPU_0, GPU_0, GPU_1, NPU_1.
INSTANTIATE_TEST_SUITE_P(
    Branches, InitializeTest,
    ::testing::Values(
        InitCase{"NoDriver", WithResults(R"({"zeInit":"0x78000001"})"), true, 0, {},
                 "[l0][INFO] Level Zero is not available (zeInit: ZE_RESULT_ERROR_UNINITIALIZED (0x78000001)): no "
                 "Level Zero driver, or no supported Vexiq GPU or NPU; offering no metrics\n"},
        InitCase{"InitFails", WithResults(R"({"zeInit":"0x7ffffffe"})"), true, 65535, {},
                 "[l0][ERR] Failed to initialize Level Zero (zeInit): ZE_RESULT_ERROR_UNKNOWN (0x7ffffffe)\n"},
        InitCase{"InitDriversFindsNone", WithResults(R"({"zeInitDrivers#1":"0x78000001"})"), true, 0, {},
                 "[l0][INFO] No Level Zero GPU or NPU driver (zeInitDrivers: ZE_RESULT_ERROR_UNINITIALIZED "
                 "(0x78000001), 0 driver(s)); offering no metrics\n"},
        InitCase{"InitDriversFails", WithResults(R"({"zeInitDrivers#1":"0x78000004"})"), true, 3, {},
                 "[l0][ERR] zeInitDrivers failed: ZE_RESULT_ERROR_INVALID_ARGUMENT (0x78000004), 0 driver(s)\n"},
        InitCase{"SecondInitDriversFindsNone", WithResults(R"({"zeInitDrivers#2":"0x78000001"})"), true, 0, {},
                 "[l0][INFO] No Level Zero GPU or NPU driver (zeInitDrivers, second call: "
                 "ZE_RESULT_ERROR_UNINITIALIZED (0x78000001)); offering no metrics\n"},
        InitCase{"SecondInitDriversFails", WithResults(R"({"zeInitDrivers#2":"0x70000001"})"), true, 3, {},
                 "[l0][ERR] zeInitDrivers (second call) failed: ZE_RESULT_ERROR_DEVICE_LOST (0x70000001)\n"},
        InitCase{"DeviceCountFails", WithResults(R"({"zeDeviceGet":"0x70000001"})"), true, 3, {},
                 "[l0][ERR] Driver 0: zeDeviceGet (count) failed: ZE_RESULT_ERROR_DEVICE_LOST (0x70000001)\n"},
        InitCase{"DeviceHandlesFail", WithResults(R"({"zeDeviceGet#2":"0x70000001"})"), true, 3, {},
                 "[l0][ERR] Driver 0: zeDeviceGet failed: ZE_RESULT_ERROR_DEVICE_LOST (0x70000001)\n"},
        InitCase{"NoDevices", R"({"devices":[]})", true, 0, {},
                 "[l0][INFO] Driver 0: no devices\n[l0][INFO] No Level Zero GPU or NPU device found; offering no "
                 "metrics\n"},
        InitCase{"OnlyUnsupportedDevices", R"({"devices":[{"type":"cpu"},{"type":"fpga"}]})", true, 0, {},
                 "[l0][INFO] Driver 0 Device 1: Unsupported device type, skipping\n[l0][INFO] No Level Zero GPU "
                 "or NPU device found; offering no metrics\n"},
        InitCase{"GpuNpuAndAnother", kGpuNpuCpu, true, 0, {"GPU_0", "NPU_0"},
                 "[l0][INFO] Driver 0 Device 2: Unsupported device type, skipping\n[l0][INFO] GPU metric groups"},
        InitCase{"OrdinalsCountPerType",
                 R"({"devices":[{"type":"vpu"},{"type":"gpu"},{"type":"gpu"},{"type":"vpu"}]})", true, 0,
                 {"NPU_0", "GPU_0", "GPU_1", "NPU_1"}, "[l0][INFO] Total devices registered: 4\n"},
        InitCase{"PropertiesFail",
                 R"({"devices":[{"type":"gpu","propertiesResult":"0x70000001"},{"type":"vpu","name":"N"}]})", true,
                 0, {"NPU_0"}, "[l0][WARN] Driver 0 Device 0: Failed to get properties\n"},
        InitCase{"LoaderWithoutInitDrivers", kGpuNpuCpu, false, 0, {"GPU_0", "NPU_0"},
                 "[l0][INFO] Found 1 Level Zero driver(s)\n"},
        // Without zeInitDrivers the drivers are listed by zeDriverGet, and
        // that is the call the lines name.
        InitCase{"DriverListFailsWithoutInitDrivers", WithResults(R"({"zeDriverGet":"0x78000004"})"), false, 3, {},
                 "[l0][ERR] zeDriverGet failed: ZE_RESULT_ERROR_INVALID_ARGUMENT (0x78000004), 0 driver(s)\n"},
        InitCase{"SecondDriverListFailsWithoutInitDrivers", WithResults(R"({"zeDriverGet#2":"0x70000001"})"), false,
                 3, {}, "[l0][ERR] zeDriverGet (second call) failed: ZE_RESULT_ERROR_DEVICE_LOST (0x70000001)\n"},
        InitCase{"NoDriverListedWithoutInitDrivers", WithResults(R"({"zeDriverGet":"0x78000001"})"), false, 0, {},
                 "[l0][INFO] No Level Zero GPU or NPU driver (zeDriverGet: ZE_RESULT_ERROR_UNINITIALIZED "
                 "(0x78000001), 0 driver(s)); offering no metrics\n"}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

using InitializeDetailTest = testing::CollectorFixture;

// Follows the driver's properties into the device records and the log. Only the NPU keeps its
// timer resolution; the valid bits are kept for both.
TEST_F(InitializeDetailTest, RegistrationKeepsNpuTimerAndValidBits) {
  ZemetricsAPI& collector = Make(kGpuNpuCpu);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.Initialize(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // An ASSERT, because the references below would be invalid with fewer than two devices. The CPU
  // in the scenario does not count.
  ASSERT_EQ(collector.devices.size(), 2u);
  const device_collection_t& gpu = collector.devices[0];
  const device_collection_t& npu = collector.devices[1];
  EXPECT_EQ(gpu.type, DeviceType::GPU);
  EXPECT_EQ(gpu.nameText(), "Test GPU");
  EXPECT_EQ(gpu.timer_resolution, 0u);  // a GPU's device timer is not used
  EXPECT_EQ(gpu.timestamp_valid_bits, 36u);
  EXPECT_EQ(npu.type, DeviceType::NPU);
  EXPECT_EQ(npu.timer_resolution, 19200000u);  // cycles per second: the 1.2 form of the properties
  EXPECT_EQ(npu.timestamp_valid_bits, 56u);
  // Searched as one block, so the lines must come in this order with nothing between them. The
  // GPU's resolution is logged as the stored 0, not as the 12000000 the driver reports.
  EXPECT_NE(out.find("[l0][INFO] Device properties:\n[l0][INFO]   Name: Test GPU\n[l0][INFO]   Type: GPU\n"
                     "[l0][INFO]   Timer Resolution: 0\n[l0][INFO]   Timestamp Valid Bits: 36\n"
                     "[l0][INFO] Registered device 0: Test GPU (GPU)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[l0][INFO] Registered device 1: Test NPU (NPU)\n"), std::string::npos) << out;
}

TEST_F(InitializeDetailTest, EnablesTheMetricsLayerBeforeStartingLevelZero) {
  // Initialize changes the environment of the whole process, so an earlier test may have left the
  // variable set; without this line the check below could pass for that reason alone.
  unsetenv("ZET_ENABLE_METRICS");
  ZemetricsAPI& collector =
      Make(R"({"devices":[{"type":"gpu","metricGroups":[{"name":"ComputeBasic","metrics":[{"name":"A"}]}]}]})");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.Initialize(), 0);
  ::testing::internal::GetCapturedStderr();
  // Level Zero looks at this variable while it starts, so setting it after zeInit would come too
  // late for the metric functions.
  ASSERT_STREQ(std::getenv("ZET_ENABLE_METRICS"), "1");
  ASSERT_EQ(collector.GetCapabilities().size(), 1u);
}

// A machine without the loader is treated like one without a driver: Initialize succeeds, offers
// nothing and gives the reason in an info line.
TEST_F(InitializeDetailTest, UnusableLoaderOffersNothingAndSaysWhy) {
  ZemetricsAPI::Dependencies dependencies;
  dependencies.bindLevelZero = [] {
    // The binding is returned without usable being set and with an empty function table; the
    // problem text is what ends up in parentheses in the log line.
    ZeApiBinding binding;
    binding.problem = "libze_loader.so.1: cannot open shared object file: No such file or directory";
    return binding;
  };
  ZemetricsAPI collector(dependencies);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][INFO] Level Zero is not available (libze_loader.so.1: cannot open shared object file: No such "
            "file or directory): no usable Level Zero loader (package libze1); offering no metrics\n");
  EXPECT_TRUE(collector.devices.empty());
  // Asking for capabilities must work in this state too, without a call through the empty table.
  EXPECT_TRUE(collector.GetCapabilities().empty());
}

// The caller of a plug-in expects a result code, so Initialize has to catch whatever its
// dependencies throw and turn it into 65535 and an error line.
TEST_F(InitializeDetailTest, AnExceptionStaysInsideThePlugIn) {
  ZemetricsAPI::Dependencies dependencies;
  // The return type must be written out: the body only throws, so it would otherwise be deduced as
  // void and would not fit the dependency's signature.
  dependencies.bindLevelZero = []() -> ZeApiBinding { throw std::bad_alloc(); };
  ZemetricsAPI collector(dependencies);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), 65535);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[l0][ERR] Initialize failed: std::bad_alloc\n");
}

// Takes one object through a full cycle of Destroy and a second Initialize.
TEST_F(InitializeDetailTest, DestroyForgetsDevicesSoInitializeFindsThemAgain) {
  ZemetricsAPI& collector = Ready(kGpuNpuCpu);
  // Both flags are set by hand, a pair that no configuration leaves, so that Destroy has something
  // to clear in each.
  collector.configured = true;
  collector.nothing_to_collect = true;
  ::testing::internal::CaptureStderr();
  // No collection is running, and Destroy still goes through its step of stopping the threads and
  // succeeds.
  EXPECT_EQ(collector.Destroy(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][INFO] Destroying ZemetricsAPI...\n"
            "[l0][INFO] Ensuring all data collection threads are stopped...\n"
            "[l0][INFO] ZemetricsAPI destroyed successfully\n");
  EXPECT_TRUE(collector.devices.empty());
  EXPECT_FALSE(collector.configured);
  EXPECT_FALSE(collector.nothing_to_collect);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.Initialize(), 0);
  ::testing::internal::GetCapturedStderr();
  // The ordinals start at 0 again; a counter or a device list that survived Destroy would show as
  // GPU_1 or as four entries.
  EXPECT_EQ(DeviceIds(collector), (std::vector<std::string>{"GPU_0", "NPU_0"}));
}

}  // namespace
}  // namespace zemetrics
