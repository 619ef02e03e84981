// Encoding and decoding of pointer-bearing records of the `.qd7` container.
#include "qd7_records.h"

#include <cstring>
#include <cwchar>

#include "process_owned.h"

namespace qd7 {
namespace {

// Turns structs that hold pointers into flat bytes and back again. Encoding walks a schema over
// the caller's struct and appends the fixed bytes, then whatever each pointer reaches. Decoding
// follows the same schema over those bytes into a tree of Decoded nodes, and materialise turns
// that tree into structs with live pointers. Both directions depend on the schema's pointer order,
// so changing that order, a size or an offset changes the stored format.
constexpr uint32_t c_nullText = 0xFFFFFFFFu;
// The outermost record is depth 0 and depth 8 is still accepted; the system schema reaches depth 4
// at its cpuid records.
constexpr int c_maxDepth = 8;

using K = PointerField::Kind;

void putU32(std::string& out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Needs pos <= size, because the unsigned subtraction would otherwise wrap to a huge remainder.
bool getU32(const uint8_t* data, size_t size, size_t& pos, uint32_t& v) {
    if (size - pos < 4) {
        return false;
    }
    std::memcpy(&v, data + pos, 4);
    pos += 4;
    return true;
}

uint32_t readCount(const uint8_t* record, const PointerField& f) {
    if (f.countWidth == 2) {
        uint16_t v;
        std::memcpy(&v, record + f.countOffset, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, record + f.countOffset, 4);
    return v;
}

}  // namespace

const Schema& descriptorSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"descriptor", 72, {{32, K::WideText}}}};
    return *s;
}
const Schema& streamInfoSchema() {
    static const process_end::LibraryStatic<Schema> s{
        Schema{"stream info", 64, {{32, K::WideText}, {40, K::WideText}, {48, K::WideText}}}};
    return *s;
}
const Schema& hostSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"host", 24, {{8, K::WideText}, {16, K::WideText}}}};
    return *s;
}
const Schema& osSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"os", 40, {{24, K::WideText}, {32, K::WideText}}}};
    return *s;
}
const Schema& moduleSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"module", 144, {{80, K::WideText}, {88, K::WideText}}}};
    return *s;
}
const Schema& userInfoSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"user info", 8, {{0, K::WideText}}}};
    return *s;
}
const Schema& applicationSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"application", 32, {}}};
    return *s;
}
const Schema& versionSchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"version", 16, {}}};
    return *s;
}
const Schema& auxiliarySchema() {
    static const process_end::LibraryStatic<Schema> s{Schema{"auxiliary", 48, {}}};
    return *s;
}
const Schema& systemSchema() {
    // Built from the innermost schema outwards, since an Array field stores the address of its
    // element schema. In {8, K::Array, &*cpuid, 6, 2} the pointer sits at byte 8 and its element
    // count is a 2-byte value at byte 6.
    static const process_end::LibraryStatic<Schema> cpuid{Schema{"cpuid", 24, {}}};
    static const process_end::LibraryStatic<Schema> arch{Schema{"architecture", 16, {{8, K::Array, &*cpuid, 6, 2}}}};
    static const process_end::LibraryStatic<Schema> perCpu{Schema{"cpu", 64, {{56, K::Array, &*arch, 48, 2}}}};
    static const process_end::LibraryStatic<Schema> node{Schema{"node", 40, {{32, K::Array, &*perCpu, 12, 4}}}};
    static const process_end::LibraryStatic<Schema> system{Schema{"system", 48, {{40, K::Array, &*node, 4, 4}}}};
    return *system;
}

void encodeRecord(const Schema& schema, const void* record, std::string& out) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    const size_t base = out.size();
    out.append(reinterpret_cast<const char*>(bytes), schema.size);
    // Pointer slots are zeroed in the output so that this process's addresses do not reach the
    // file. The base offset is needed because out may already hold a count or earlier records.
    for (const PointerField& f : schema.pointers) {
        std::memset(&out[base + f.offset], 0, sizeof(void*));
    }
    for (const PointerField& f : schema.pointers) {
        void* p;
        std::memcpy(&p, bytes + f.offset, sizeof p);
        if (f.kind == K::WideText) {
            // Null and empty text stay distinct: null writes the marker 0xFFFFFFFF, empty writes
            // length 0. L"ab" takes 12 bytes, the length 2 and then 4 bytes for each character.
            if (p == nullptr) {
                putU32(out, c_nullText);
                continue;
            }
            const auto* text = static_cast<const wchar_t*>(p);
            const size_t len = std::wcslen(text);
            putU32(out, static_cast<uint32_t>(len));
            for (size_t i = 0; i < len; ++i) {
                putU32(out, static_cast<uint32_t>(text[i]));
            }
            continue;
        }
        const uint32_t count = p == nullptr ? 0 : readCount(bytes, f);
        putU32(out, count);
        // Depth first: an element's own texts and arrays follow its fixed bytes directly, so
        // encoded elements have no constant stride.
        for (uint32_t i = 0; i < count; ++i) {
            encodeRecord(*f.child, static_cast<const uint8_t*>(p) + static_cast<size_t>(i) * f.child->size, out);
        }
    }
}

bool decodeRecord(const Schema& schema, const uint8_t* data, size_t size, size_t& pos, Decoded& out,
                  int depth) {
    if (depth > c_maxDepth || pos > size || size - pos < schema.size) {
        return false;
    }
    out.schema = &schema;
    out.bytes.assign(data + pos, data + pos + schema.size);
    pos += schema.size;
    out.slots.assign(schema.pointers.size(), {});
    for (size_t k = 0; k < schema.pointers.size(); ++k) {
        const PointerField& f = schema.pointers[k];
        Decoded::Slot& slot = out.slots[k];
        uint32_t n;
        if (!getU32(data, size, pos, n)) {
            return false;
        }
        if (f.kind == K::WideText) {
            if (n == c_nullText) {
                continue;
            }
            // Dividing avoids overflow: n * 4 in 32 bits would wrap to 0 for n = 0x40000000. The
            // test comes before resize, so a length beyond the input allocates nothing.
            if ((size - pos) / 4 < n) {
                return false;
            }
            slot.present = true;
            slot.text.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t c;
                std::memcpy(&c, data + pos, 4);
                pos += 4;
                slot.text[i] = static_cast<wchar_t>(c);
            }
            continue;
        }
        if (n == 0) {
            continue;
        }
        // An element takes at least its fixed size, which bounds n before resize; nested texts are
        // checked as they are decoded.
        if ((size - pos) / f.child->size < n) {
            return false;
        }
        slot.present = true;
        slot.items.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            if (!decodeRecord(*f.child, data, size, pos, slot.items[i], depth + 1)) {
                return false;
            }
        }
        // The count kept in the fixed bytes is the number actually stored.
        if (f.countWidth == 2) {
            const uint16_t c = static_cast<uint16_t>(n);
            std::memcpy(out.bytes.data() + f.countOffset, &c, 2);
        } else {
            std::memcpy(out.bytes.data() + f.countOffset, &n, 4);
        }
    }
    return true;
}

// References into arena survive the later emplace_back calls because a deque does not move its
// elements when it grows at the end. The result and all it points to belong to arena, which must
// outlive their use.
void* materialise(const Decoded& record, std::deque<std::vector<uint8_t>>& arena) {
    std::vector<uint8_t>& bytes = arena.emplace_back(record.bytes);
    for (size_t k = 0; k < record.slots.size(); ++k) {
        const PointerField& f = record.schema->pointers[k];
        const Decoded::Slot& slot = record.slots[k];
        void* p = nullptr;
        if (slot.present && f.kind == K::WideText) {
            // The extra zeroed character ends the text, so an empty but present text gives a
            // pointer to a terminator and not null.
            std::vector<uint8_t>& text = arena.emplace_back((slot.text.size() + 1) * sizeof(wchar_t), 0);
            std::memcpy(text.data(), slot.text.data(), slot.text.size() * sizeof(wchar_t));
            p = text.data();
        } else if (slot.present) {
            const uint32_t elem = f.child->size;
            std::vector<uint8_t>& items = arena.emplace_back(static_cast<size_t>(elem) * slot.items.size(), 0);
            for (size_t i = 0; i < slot.items.size(); ++i) {
                // The child is built in its own arena entry, then its fixed bytes are copied into
                // the contiguous block. Pointers in the copy stay valid because arena still holds
                // what they refer to.
                void* child = materialise(slot.items[i], arena);
                std::memcpy(items.data() + i * elem, child, elem);
            }
            p = items.data();
        }
        std::memcpy(bytes.data() + f.offset, &p, sizeof p);
    }
    return bytes.data();
}

}  // namespace qd7
