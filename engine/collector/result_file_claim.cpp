// Claims the engine directory's result file name for this process (see the header).
#include "collector/result_file_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

ResultFileClaim::ResultFileClaim(const std::string& directory, const std::string& name) {
  m_lock = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The lock belongs to this open of the directory, so a second claim within one process is
  // refused too.
  if (m_lock >= 0 && flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
    m_input = directory + name;
    return;
  }
  if (m_lock >= 0) close(m_lock);
  // From here on -1 marks a name of this process's own.
  m_lock = -1;
  m_input = directory + name + "." + std::to_string(getpid());
}

ResultFileClaim::~ResultFileClaim() {
  if (m_lock >= 0) {
    // No explicit LOCK_UN: in a forked child that would release the parent's lock as well.
    close(m_lock);
  } else if (!m_resultPath.empty() && OwnedByThisProcess()) {
    unlink(m_resultPath.c_str());
  }
}

void ResultFileClaim::SetResultPath(const std::string& path) {
  m_resultPath = path;
  if (m_lock < 0) m_ownResult = pwr::TempPath(path);
}

bool ResultFileClaim::RemoveResult() const {
  // A file already gone counts as removed.
  return m_resultPath.empty() || unlink(m_resultPath.c_str()) == 0 || errno == ENOENT;
}
