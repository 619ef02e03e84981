// The production library probe against files on disk: the test executable's
// run path holds a loadable libvorpd.so.1 and a libvorpl.so.1 that is not a
// shared library, so the explanation quotes the dynamic loader's own text.
#include <gtest/gtest.h>

#include "runtime_library_probe.h"

namespace zemetrics {
namespace {

TEST(ProbeOnDisk, BrokenLibraryIsInstalledButNotLoadable) {
  const MetricsRuntimeLibraries probe(MetricsRuntimeLibraries::TryLoad);
  EXPECT_TRUE(probe.missing_files.empty());
  ASSERT_EQ(probe.unloadable_files, std::vector<std::string>{"libvorpl.so.1"});
  const std::string expectedStart = "libvorpl.so.1 is installed but could not be loaded: " PROBE_FIXTURE_DIR
                                    "/libvorpl.so.1: ";
  const std::string text = probe.Describe();
  EXPECT_EQ(text.rfind(expectedStart, 0), 0u) << text;
  EXPECT_EQ(text.back(), '.') << text;
}

}  // namespace
}  // namespace zemetrics
