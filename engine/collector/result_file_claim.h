// The name of the result file that this process's file-mode collections
// write. Processes that share one engine directory would otherwise share one
// result file and post-process each other's collections: the first process
// locks the directory and keeps the plain name, every other one uses a name of
// its own (the plain name followed by "." and its process id) while the lock
// is held elsewhere. A claim belongs to the process that made it: a forked
// child inherits the locked descriptor (the lock is the open directory's, which
// the child shares) but not the name, and makes a claim of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/temp_paths.h"

class ResultFileClaim {
 public:
  // `directory` ends with "/"; `name` is the plain result file name.
  ResultFileClaim(const std::string& directory, const std::string& name);
  // Releases the lock; removes the result file of a name of this process's own.
  // In another process (a forked child's copy) it only closes that process's
  // descriptor: the lock, the name and the file stay the maker's.
  ~ResultFileClaim();
  ResultFileClaim(const ResultFileClaim&) = delete;
  ResultFileClaim& operator=(const ResultFileClaim&) = delete;

  // Whether this process made the claim.
  bool OwnedByThisProcess() const { return m_owner == getpid(); }
  // The result file name to hand to the engine, which adds its extension.
  const std::string& Input() const { return m_input; }
  // The file the engine named for Input(); empty until a run was set up. One of a name
  // of this process's own goes with the process, however it ends.
  void SetResultPath(const std::string& path);
  const std::string& ResultPath() const { return m_resultPath; }
  // Removes the result file, so that nothing an earlier run left can be taken
  // for the next run's; false when it stays.
  bool RemoveResult() const;

 private:
  const pid_t m_owner = getpid();
  int m_lock = -1;
  std::string m_input;
  std::string m_resultPath;
  pwr::TempPath m_ownResult;
};
