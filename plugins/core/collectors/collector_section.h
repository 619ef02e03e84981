// The temp section of the user-space collectors (file, aplog, dumpsys, constant):
// creating it and finishing it, with the warnings these collectors give when the
// file system refuses. Both return false after a failure, already reported; the
// section is then closed and removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "plugins/hx_driver_msg.h"
#include "resultfile/temp_section_file.h"

namespace pwr {

// Creates "<prefix><name>_tmp.<random>". `readOnlyText` is the collector's
// error line for a read-only file system.
bool createCollectorSection(TempSectionFile& section, const std::string& prefix, const std::string& name,
                            const char* readOnlyText);

// Writes the descriptor of `payloadBytes` bytes sorted per CPU in the engine's
// clock; `sectionKind` names the section in the warnings ("user", "dumpsys").
bool finishCollectorSection(TempSectionFile& section, uint64_t payloadBytes, const char* sectionKind);

// Writes one record, the 15 header bytes and then the header's payload length of
// `payload`, as the aplog and dumpsys collectors do; false after the failing write's
// system error on standard error ("fwrite error for header" or "... for payload").
bool writeSectionRecord(FILE* stream, const hx_driver_msg& header, const uint8_t* payload);

}  // namespace pwr
