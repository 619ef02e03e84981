// Lists the files of a directory in the order the system delivers them,
// optionally descending into subdirectories and keeping only names with a
// given ending; used for plug-in libraries and configuration files.
#pragma once

#include <string>
#include <vector>

namespace pwr {

// Appends the full paths; 0, or -1 when a directory cannot be opened (what was
// appended before stays).
int getFilesInDir_i(std::vector<std::string>& files, const std::string& directory, bool recurse,
                    const std::string& extension);

}  // namespace pwr
