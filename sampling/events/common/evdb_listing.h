// Console listings the core and uncore event libraries print alike: the
// version of each database file read and the end of an event description
// listing.
#pragma once

#include <string>
#include <vector>

namespace evdb {

// One "  <file> - <version>" line per file read, then flushes.
void printVersions(const std::vector<std::string>& fileNames, const std::vector<std::string>& versions);

// A tab-indented description line; nothing for an empty description.
void printDescription(const std::string& description);

// Ends a description listing: a listing of all events that printed nothing
// says so, the output is flushed, and the result is 0, or 177 when nothing
// was printed.
unsigned int endDescriptions(bool printed, const char* name);

}  // namespace evdb
