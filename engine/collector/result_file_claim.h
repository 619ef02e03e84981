// The name of the result file that this process's file-mode collections
// write. Processes that share one engine directory would otherwise share one
// result file and post-process each other's collections: the first process
// locks the directory and keeps the plain name, every other one uses a name of
// its own (the plain name followed by "." and its process id) while the lock
// is held elsewhere.
#pragma once

#include <string>

#include "base/temp_paths.h"

class ResultFileClaim {
 public:
  // `directory` ends with "/"; `name` is the plain result file name.
  ResultFileClaim(const std::string& directory, const std::string& name);
  // Releases the lock; removes the result file of a name of this process's own.
  ~ResultFileClaim();
  ResultFileClaim(const ResultFileClaim&) = delete;
  ResultFileClaim& operator=(const ResultFileClaim&) = delete;

  // The result file name to hand to the engine, which adds its extension.
  const std::string& Input() const { return m_input; }
  // The file the engine named for Input(); empty until a run was set up. One of a name
  // of this process's own goes with the process, however it ends.
  void SetResultPath(const std::string& path);
  const std::string& ResultPath() const { return m_resultPath; }
  // Removes the result file, so that nothing an earlier run left can be taken
  // for the next run's; false, with `error` set, when it stays.
  bool RemoveResult(std::string& error) const;

 private:
  int m_lock = -1;
  std::string m_input;
  std::string m_resultPath;
  pwr::TempPath m_ownResult;
};
