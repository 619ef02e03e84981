// The simulated driver's own log: a primary and an auxiliary ring of
// 128-byte entries with lap tags, the 14 category verbosities, and the
// image the collector's dump command copies out (header, rings, footer).
#pragma once

#include <cstdint>
#include <vector>

namespace kapsim {

enum LogKind : uint8_t { kMessage = 0, kEntering = 1, kLeaving = 2 };

void logEntry(uint8_t category, uint8_t kind, const char* function, uint16_t line, const char* message,
              bool auxiliary = false);
void logStateChange(uint8_t before, uint8_t after);
// The whole image as the dump command receives it.
std::vector<uint8_t> logImage();
// Applies a 296-byte control record: 0 view, 1 set/get, 2 mark, 3 size,
// 4 benchmark. Returns 0 or an error code.
uint32_t controlLog(uint8_t* record);

}  // namespace kapsim
