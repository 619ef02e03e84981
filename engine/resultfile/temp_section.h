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
// Its descriptor is kept from forked children (keepFromForkedChildren): whatever a
// child's copy of the stream writes, also at the child's exit, never reaches the file.
FILE* createCollectorTempFile(const std::string& directory, const std::string& collectorName, std::string& path,
                              TempPath& registration);

// Writes the 47 descriptor bytes at the stream's position; 0 or -1.
int writeCollectionDescriptor(FILE* file, const CollectionDescriptor& descriptor);

// Copies the temp file's descriptor and exactly the payload bytes it announces to
// `output`; refuses an unsorted or invalid sorting level and a file shorter than
// its descriptor says. 0 or -1 (with a warning, and the reason in `why` when given).
int appendTempSection(FILE* output, const std::string& tempPath, std::string* why = nullptr);

}  // namespace pwr
