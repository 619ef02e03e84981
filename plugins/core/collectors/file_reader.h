// How the file collector reads what a FILE operation names: path patterns
// expanded without a shell under the path root, files and directories read
// into key/value records (hx_key_value_payload: u16 pair count, then per pair
// u16 key length, key + NUL, u16 value length, value + NUL) that are started
// anew whenever the 16-bit payload length would overflow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwr {

using Payload = std::vector<uint8_t>;

constexpr size_t c_maxKeyValuePayload = 0xFFFF;

// One expanded path: where it is read (under the path root) and the name it is recorded under.
struct ExpandedPath {
    std::string rooted;
    std::string key;
};

// Expands a pattern (surrounding double quotes removed); false when it cannot be expanded.
bool expandFilePattern(const std::string& pattern, std::vector<ExpandedPath>& paths);

// Reads one file or directory into the records of `payloads` (the last one is
// filled, new ones are appended when it is full). 0 when something was added,
// -1 when the path could not be opened or read (after a warning).
int readFilePath(const ExpandedPath& path, int64_t byteCount, std::vector<Payload>& payloads);

}  // namespace pwr
