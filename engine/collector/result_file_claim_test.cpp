// The result file name of a process: the plain name while it is alone with
// the directory, a name of its own while another holder has it; a name of its
// own leaves no file behind.
#include <sys/wait.h>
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
  EXPECT_TRUE(again.RemoveResult());
  EXPECT_FALSE(fs::exists(folder + "_HalvorixMetadata.hx2"));
  EXPECT_TRUE(again.RemoveResult()) << "a missing file is no error";
  fs::remove_all(dir);
}

// A forked child inherits its parent's claim, locked descriptor and all, but
// not the name: a claim it makes is one of its own while the parent holds the
// plain name, and its copy of the parent's claim, once gone, takes none of the
// parent's files with it; the parent's name stays locked.
TEST(ResultFileClaim, AForkedChildClaimsANameOfItsOwn) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("result_claim_fork_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string folder = dir.string() + "/";
  for (const bool parentHasPlainName : {true, false}) {
    SCOPED_TRACE(parentHasPlainName ? "parent holds the plain name" : "parent holds a name of its own");
    std::unique_ptr<ResultFileClaim> other;
    if (!parentHasPlainName) other = std::make_unique<ResultFileClaim>(folder, "_HalvorixMetadata");
    auto parent = std::make_unique<ResultFileClaim>(folder, "_HalvorixMetadata");
    const std::string parentResult = parent->Input() + ".hx2";
    parent->SetResultPath(parentResult);
    std::ofstream(parentResult) << "parent";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string own = folder + "_HalvorixMetadata." + std::to_string(getpid());
      if (parent->OwnedByThisProcess()) _exit(2);
      auto mine = std::make_unique<ResultFileClaim>(folder, "_HalvorixMetadata");
      if (!mine->OwnedByThisProcess() || mine->Input() != own) _exit(3);
      parent.reset();
      ResultFileClaim after(folder, "_HalvorixMetadata");
      _exit(after.Input() == folder + "_HalvorixMetadata" ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream kept(parentResult);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "parent");
    EXPECT_TRUE(parent->OwnedByThisProcess());
    EXPECT_TRUE(parent->RemoveResult());
  }
  fs::remove_all(dir);
}

}  // namespace
