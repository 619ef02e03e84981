// Record codecs of the `.qd7` container: fixed bytes of a record, then the
// wide texts and nested arrays its pointers reach, in pointer order. The
// schemas give each record's size and where its pointers and counts sit.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qd7 {

struct Schema;

struct PointerField {
    enum class Kind { WideText, Array };
    uint32_t offset;
    Kind kind;
    const Schema* child = nullptr;  // arrays: element schema
    uint32_t countOffset = 0;       // arrays: where the parent keeps the count
    uint8_t countWidth = 0;         // 2 or 4 bytes
};

struct Schema {
    const char* name;
    uint32_t size;
    std::vector<PointerField> pointers;
};

// A record read back: its fixed bytes (pointer slots zero) and one slot per
// pointer field.
struct Decoded {
    struct Slot {
        bool present = false;
        std::wstring text;
        std::vector<Decoded> items;
    };
    const Schema* schema = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<Slot> slots;
};

const Schema& descriptorSchema();
const Schema& streamInfoSchema();
const Schema& hostSchema();
const Schema& osSchema();
const Schema& moduleSchema();
const Schema& userInfoSchema();
const Schema& systemSchema();
const Schema& applicationSchema();
const Schema& versionSchema();
const Schema& auxiliarySchema();

// Appends the encoded record to out.
void encodeRecord(const Schema& schema, const void* record, std::string& out);

// Decodes one record from data[pos..size); advances pos. False when the
// bytes are short or a count or length does not fit what remains.
bool decodeRecord(const Schema& schema, const uint8_t* data, size_t size, size_t& pos, Decoded& out,
                  int depth = 0);

// Builds the record in memory with its pointers set to storage kept in arena.
void* materialise(const Decoded& record, std::deque<std::vector<uint8_t>>& arena);

}  // namespace qd7
