// Publication of a generation's files: the trace and, in a perf-script run,
// the perf-script text converted from it. Both are written under staged
// names and replace the files of an earlier run together or not at all, so
// a trace never sits beside the script of another run.
#pragma once

#include <string>

namespace qd5gen {

struct StagedFile {
    std::string staged;
    std::string name;
};

// Moves the staged files onto their names, the trace last; 0, or the errno
// of the move that failed, with the earlier files as they were (on a file
// system that cannot swap two files, an earlier script is then gone) and
// the staged ones left for the caller to remove.
int publish(const StagedFile& trace, const StagedFile* script);

}  // namespace qd5gen
