// Numbers of the files that continuous-mode trace writers write at every flush
// ("<base>_<n><extension>"): one counter per extension for the whole process,
// never reset, so a later collection never overwrites the files of an earlier
// one, whichever writer object or load of a plug-in library writes them. The
// counters live in the engine library, which stays loaded for the process.
#pragma once

#include <cstdint>
#include <string>

namespace pwr {

// The number the next file with this extension gets.
uint64_t nextContinuousFileNumber(const std::string& extension);
// The file numbered `number` was written: the next one gets a higher number. A
// failed write leaves the number to the retry.
void continuousFileWritten(const std::string& extension, uint64_t number);

}  // namespace pwr
