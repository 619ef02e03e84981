// The ".hx2" result file: an 8-byte version header, a system-metadata section,
// a plug-in metadata section and the collector sections, written from collector
// temp files and read back into metadata and a record buffer (one lane per CPU
// for per-CPU sorted sections). Every length read from a file is checked
// against the file before anything is allocated or read.
#pragma once

#include <string>
#include <vector>

namespace pwr {

class HXBuffer;
class Metadata;
class RecordCensus;
class SystemMetadata;

// Writes the result file at `path` (never through a symbolic link); the header carries
// the system metadata's version. Both writers write beside `path` and rename the file
// over it once complete, so a failed write leaves nothing under its name; what an open of
// `path` for writing would refuse (a folder, a file this thread may not write) is refused
// first and left as it was: 0, or -1 with an error line that names the file and the reason.
int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    const std::vector<std::string>& tempFiles);

// Writes the result file with every record of `buffer`, in time order, as one globally
// sorted section; the buffer is read from its beginning. 0 or -1, as above.
int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    HXBuffer& buffer);

// Reads the result file: `system` gets its system metadata, `metadata` the plug-in records
// (new objects owned by the caller) and `buffer` the lanes of every collector section.
// `version` is the low 32 bits of the file's header. What a damaged file holds that cannot
// be used (a cut section, zero-filled space, records whose time stamp is all ones or whose
// CPU the system does not know, a section repeated byte for byte) is left out, counted and
// told once on standard error and as a note for the reports; 0. A file from which nothing
// usable is read: -1, with an error line that names the file and the reason. A file that
// cannot be read (opened as any kind of file, without waiting for a FIFO's writer): -1,
// after the warnings of the step that failed, which give the system's error text. With `census`,
// it gets what the check of the records learnt about them (incomplete unless the read succeeds).
int readResultFile(const std::string& path, unsigned version, SystemMetadata& system,
                   std::vector<Metadata*>& metadata, HXBuffer& buffer, RecordCensus* census = nullptr);

}  // namespace pwr
