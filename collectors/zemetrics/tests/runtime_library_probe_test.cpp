// The GPU metrics runtime library probe: sorting loader failures into
// missing and unloadable libraries, and the explanation shown to the user.
#include <gtest/gtest.h>

#include <map>

#include "inproc_level_zero.h"
#include "runtime_library_probe.h"

namespace zemetrics {
namespace {

// Checks how the load results of two libraries become one message for the user. The table cases
// hand the probe a fake loader, so mixes of working, missing and broken libraries are tested
// without depending on the machine; the tests after them call the joining, classifying and loading
// helpers directly. The last test runs a collector's Initialize and compares its log output and
// the number of loads. The text below is the loader's wording for an absent file, and a library
// counts as missing only when its own file name stands in front of it.
const std::string kMissing = ": cannot open shared object file: No such file or directory";

struct ProbeCase {
  const char* name;
  std::map<std::string, std::string> errors;  // by file; absent: loads
  const char* explanation;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, Explanation) {
  const ProbeCase& c = GetParam();
  std::vector<std::string> asked;
  const MetricsRuntimeLibraries probe([&](const std::string& file) {
    asked.push_back(file);
    const auto it = c.errors.find(file);
    // An empty string means that the library loaded.
    return it == c.errors.end() ? std::string() : it->second;
  });
  EXPECT_EQ(probe.Describe(), c.explanation);
  // Both libraries are tried, once each and in this order, even when the first one fails.
  EXPECT_EQ(asked, (std::vector<std::string>{"libvorpd.so.1", "libvorpl.so.1"}));
}

// Missing libraries share one sentence that comes first; each broken one then gets its own with
// the loader's text. In FirstBrokenSecondMissing the second library is therefore named before the
// first. In MissingDependencyIsUnloadable the text ends like that of a missing file, but the name
// in front is libdep.so.2, so the library counts as installed and no package is suggested.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTest,
    ::testing::Values(
        ProbeCase{"BothLoad", {}, ""},
        ProbeCase{"BothMissing",
                  {{"libvorpd.so.1", "libvorpd.so.1" + kMissing}, {"libvorpl.so.1", "libvorpl.so.1" + kMissing}},
                  "libvorpd.so.1 and libvorpl.so.1 are not installed. Install vexiq-metrics-discovery and "
                  "vexiq-metrics-library."},
        ProbeCase{"SecondMissing",
                  {{"libvorpl.so.1", "libvorpl.so.1" + kMissing}},
                  "libvorpl.so.1 is not installed. Install vexiq-metrics-library."},
        ProbeCase{"FirstMissing",
                  {{"libvorpd.so.1", "libvorpd.so.1" + kMissing}},
                  "libvorpd.so.1 is not installed. Install vexiq-metrics-discovery."},
        ProbeCase{"FirstBrokenSecondMissing",
                  {{"libvorpd.so.1", "/usr/lib/libvorpd.so.1: invalid ELF header"},
                   {"libvorpl.so.1", "libvorpl.so.1" + kMissing}},
                  "libvorpl.so.1 is not installed. Install vexiq-metrics-library. libvorpd.so.1 is installed but "
                  "could not be loaded: /usr/lib/libvorpd.so.1: invalid ELF header."},
        ProbeCase{"MissingTextWithoutFilePrefixIsUnloadable",
                  {{"libvorpd.so.1", "No such file or directory"}},
                  "libvorpd.so.1 is installed but could not be loaded: No such file or directory."},
        ProbeCase{"MissingDependencyIsUnloadable",
                  {{"libvorpl.so.1", "libdep.so.2: cannot open shared object file: No such file or directory"}},
                  "libvorpl.so.1 is installed but could not be loaded: libdep.so.2: cannot open shared object "
                  "file: No such file or directory."},
        ProbeCase{"BothBroken",
                  {{"libvorpd.so.1", "a"}, {"libvorpl.so.1", "b"}},
                  "libvorpd.so.1 is installed but could not be loaded: a. libvorpl.so.1 is installed but could "
                  "not be loaded: b."}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(ProbeJoin, LastTwoItemsJoinedWithAnd) {
  EXPECT_EQ(MetricsRuntimeLibraries::JoinWithAnd({}), "");
  // A single item stays bare, and with three the comma separates only the first two.
  EXPECT_EQ(MetricsRuntimeLibraries::JoinWithAnd({"a"}), "a");
  EXPECT_EQ(MetricsRuntimeLibraries::JoinWithAnd({"a", "b"}), "a and b");
  EXPECT_EQ(MetricsRuntimeLibraries::JoinWithAnd({"a", "b", "c"}), "a, b and c");
}

TEST(ProbeClassification, ShortErrorIsNotMissing) {
  const MetricsRuntimeLibraries::Library& library = MetricsRuntimeLibraries::kLibraries[0];
  // This text is shorter than the library's file name, so the comparison has to cope with input
  // that ends inside the prefix.
  EXPECT_FALSE(MetricsRuntimeLibraries::IsNotInstalled(library, "libvorpd"));
  EXPECT_FALSE(MetricsRuntimeLibraries::IsNotInstalled(library, "libvorpd.so.1: invalid ELF header"));
  EXPECT_TRUE(MetricsRuntimeLibraries::IsNotInstalled(library, "libvorpd.so.1" + kMissing));
}

// The classification depends on the wording of the real loader: file name, colon, reason. This
// test ties the made-up texts of the table to it by asking for a file that does not exist.
// Searching backwards from position 0 makes rfind a starts-with check.
TEST(ProbeLoader, ReportsTheDynamicLoadersOwnText) {
  EXPECT_EQ(MetricsRuntimeLibraries::TryLoad("libc.so.6"), "");
  const std::string error = MetricsRuntimeLibraries::TryLoad("libhx-no-such-library.so.1");
  EXPECT_EQ(error.rfind("libhx-no-such-library.so.1: ", 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

using ProbeUseTest = testing::CollectorFixture;

// With a GPU the libraries are probed whatever the log level; the explanation is shown
// from level 1 on. Without a GPU nothing is probed.
TEST_F(ProbeUseTest, InitializeProbesWithAGpuAndExplainsFromLevelOne) {
  const struct {
    const char* scenario;
    const char* level;
    bool explained;
    int loads;
  } cases[] = {
      {R"({"devices":[{"type":"vpu","name":"N"}]})", "1", false, 0},
      {R"({"devices":[{"type":"gpu","name":"G"}]})", "1", true, 2},
      {R"({"devices":[{"type":"vpu","name":"N"}]})", "0", false, 0},
      {R"({"devices":[{"type":"gpu","name":"G"}]})", "0", false, 2},
  };
  const std::string line =
      "[l0][INFO] GPU metric groups are limited to EuStallSampling: libvorpd.so.1 and libvorpl.so.1 are not "
      "installed. Install vexiq-metrics-discovery and vexiq-metrics-library.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " at level " + c.level);
    // A collector reads its level once, on creation, so the variable must be set before Make.
    setenv("QVL_L0_DEBUG", c.level, 1);
    ZemetricsAPI& collector = Make(c.scenario);
    // The counter belongs to the fixture and would otherwise carry over from the case before;
    // resetting it here counts just the loads made from Initialize on.
    m_libraryLoads = 0;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(collector.Initialize(), 0);
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The comparison works both ways: at level 0 with a GPU the line must be absent although two
    // loads are counted.
    EXPECT_EQ(out.find(line) != std::string::npos, c.explained) << out;
    EXPECT_EQ(m_libraryLoads, c.loads);
  }
}

}  // namespace
}  // namespace zemetrics
