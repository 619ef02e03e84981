// Publication of a generation's files: the trace and, in a perf-script run,
// the perf-script text converted from it. Both are written under staged
// names and replace the files of an earlier run together or not at all, so
// a trace published with its script never sits beside the script of another
// run. A run without a script publishes its trace alone: an earlier script
// of the same name stays as it was, as a run removes no file it was not
// asked to write.
#pragma once

#include <string>

namespace qd5gen {

struct StagedFile {
    std::string staged;
    std::string name;
};

// A publication that failed: the file that could not be put in place (made,
// or replaced: the name of one of the staged files handed in), and the errno
// that says why. Answering copies nothing, so an answer never fails once a
// file has moved.
struct PublishFailure {
    int error = 0;
    const std::string* name = nullptr;
};

// Moves the staged files onto their names, the trace last; a failure (error
// 0: none) leaves the earlier files as they were (on a file system that
// cannot swap two files, an earlier script is then gone) and the staged
// ones for the caller to remove.
PublishFailure publish(const StagedFile& trace, const StagedFile* script);

}  // namespace qd5gen
