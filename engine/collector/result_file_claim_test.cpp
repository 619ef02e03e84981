// The result file name of a process: the plain name while it is alone with
// the directory, a name of its own while another holder has it; a name of its
// own leaves no file behind.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "collector/result_file_claim.h"

namespace {

namespace fs = std::filesystem;

TEST(ResultFileClaim, PlainNameForTheFirstHolderOwnNameForOthers) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("result_claim_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string folder = dir.string() + "/";
  const std::string own = folder + "_HalvorixMetadata." + std::to_string(getpid());
  auto first = std::make_unique<ResultFileClaim>(folder, "_HalvorixMetadata");
  EXPECT_EQ(first->Input(), folder + "_HalvorixMetadata");
  {
    ResultFileClaim second(folder, "_HalvorixMetadata");
    EXPECT_EQ(second.Input(), own);
    second.SetResultPath(own + ".hx2");
    std::ofstream(own + ".hx2") << "x";
  }
  EXPECT_FALSE(fs::exists(own + ".hx2"));

  first->SetResultPath(folder + "_HalvorixMetadata.hx2");
  std::ofstream(folder + "_HalvorixMetadata.hx2") << "x";
  first.reset();
  EXPECT_TRUE(fs::exists(folder + "_HalvorixMetadata.hx2"));
  ResultFileClaim again(folder, "_HalvorixMetadata");
  EXPECT_EQ(again.Input(), folder + "_HalvorixMetadata");
  again.SetResultPath(folder + "_HalvorixMetadata.hx2");
  std::string error;
  EXPECT_TRUE(again.RemoveResult(error));
  EXPECT_FALSE(fs::exists(folder + "_HalvorixMetadata.hx2"));
  EXPECT_TRUE(again.RemoveResult(error)) << "a missing file is no error";
  fs::remove_all(dir);
}

}  // namespace
