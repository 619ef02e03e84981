// The sampling family's writers format through stdio streams. A stream over an
// output file is made from a descriptor of the one way every output file is
// opened (openOutputFile), so it carries that descriptor's guarantees: no
// symbolic link is followed at the path, and a child forked without exec writes
// nothing of its copy of the stream (the buffer it flushes at its exit, a write
// it finishes) into this process's file.
#pragma once

#include <cstdio>
#include <string>

#include "utils/output_file.h"

namespace kap {

// A stream of `mode` ("wb", "w+b", "a", ...) over `path` opened as `creation`
// asks, or null with errno set.
std::FILE* openOutputStream(const std::string& path, pwr::OutputCreation creation, const char* mode,
                            const pwr::OutputOptions& options = {});

}  // namespace kap
