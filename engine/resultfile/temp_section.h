// Collector temp files: one result-file section each (descriptor, then the
// records), created privately in the engine's temporary directory and appended
// unchanged to a result file at the end of a collection.
#pragma once

#include <cstdio>
#include <string>

#include "base/temp_paths.h"
#include "resultfile/collection_descriptor.h"

namespace pwr {

// Creates a new file "<directory><collectorName>_tmp.<random>" (mode 0600, never an
// existing file or link) open for writing, registered in `registration` for removal
// from the moment it exists; null with errno set on failure.
// Close it with closeCollectorTempFile. A forked child shares the file's offset
// with the process that created it: at the fork the child drops what the
// stream holds unwritten (its exit would write those records a second time,
// into the middle of the creator's), and its close writes nothing.
FILE* createCollectorTempFile(const std::string& directory, const std::string& collectorName, std::string& path,
                              TempPath& registration);

// Closes a stream of createCollectorTempFile; fclose's result.
int closeCollectorTempFile(FILE* file);

// Writes the 47 descriptor bytes at the stream's position; 0 or -1.
int writeCollectionDescriptor(FILE* file, const CollectionDescriptor& descriptor);

// Copies the temp file's descriptor and exactly the payload bytes it announces to
// `output`; refuses an unsorted or invalid sorting level and a file shorter than
// its descriptor says. 0 or -1 (with a warning, and the reason in `why` when given).
int appendTempSection(FILE* output, const std::string& tempPath, std::string* why = nullptr);

}  // namespace pwr
