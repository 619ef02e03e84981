// Test reader of `.pwr` files: walks the records by their headers the way the
// analyser does, checks each record's size against its own fields, and
// decodes what the tests compare (record kind, type, TSC, attributes, texts).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pwrtest {

// Magic does double duty: besides marking the magic record, walk uses it as the "no match" result
// when it looks up the type of a plain record. Info and Metric share one header word and type
// number and differ only in a sub-kind field.
enum class Kind { Magic, ColInfo, SysInfo, HardCfg, HeadMarker, PowerThreshold, Thread, Process, Info, Metric, HX2, Apk, KernelWakelock, UserWakelock };

// Which fields are filled depends on kind; the rest keep their defaults, so tsc stays 0 for kinds
// that walk reads no TSC for. longName is shared: it holds the name of metric, Apk and wakelock
// records as well as the long name of an Info record.
struct Record {
    Kind kind = Kind::Magic;
    std::size_t offset = 0;
    // The record's own copy of its bytes, header included, so it does not depend on the file
    // string after the walk.
    std::vector<std::uint8_t> bytes;
    std::uint64_t tsc = 0;
    // Info records: type id, value, parent, uid and the four texts; metric records: type, id, quantity, groups, name.
    std::uint32_t infoTypeId = 0;
    std::uint32_t value = 0;
    std::uint32_t parent = 0;
    std::uint32_t uid = 0;
    std::string longName, shortName, infoType, description;
    std::uint32_t metricType = 0, metricId = 0, quantity = 0, tabGroup = 0, timelineGroup = 0;
    // HX2 records.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> attributes;
    // The attribute of `type` (first one), or `missing`.
    std::uint64_t attribute(std::uint32_t type, std::uint64_t missing = ~0ULL) const {
        // Attributes stay in file order, so with duplicates the earliest wins. A stored value
        // equal to `missing` cannot be told from an absent one; pass another default where that
        // matters.
        for (const auto& a : attributes) {
            if (a.first == type) {
                return a.second;
            }
        }
        return missing;
    }
};

// Reads n bytes (at most 8) as a little-endian number, starting from the highest byte: 1E 00 with
// n = 2 gives 0x001E = 30. Access goes through at(), so a read past the end of the vector throws
// std::out_of_range.
inline std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    }
    return v;
}

// Walks `file`; an empty result and `error` set when a record does not check out.
inline std::vector<Record> walk(const std::string& file, std::string& error) {
    const std::vector<std::uint8_t> b(file.begin(), file.end());
    std::vector<Record> out;
    std::size_t at = 0;
    // Drops the records gathered so far, so a caller never gets a partial walk. `error` is written
    // only here: start with an empty string, since an empty file also gives an empty result but
    // leaves `error` untouched.
    auto fail = [&](const std::string& what) {
        error = what + " at offset " + std::to_string(at);
        out.clear();
        return out;
    };
    while (at < b.size()) {
        // Eight bytes cover the header word plus the length and type fields of a plain record, or
        // the second word of the magic record.
        if (b.size() - at < 8) {
            return fail("truncated header");
        }
        const std::uint32_t header = static_cast<std::uint32_t>(le(b, at, 4));
        std::size_t size = 0;
        Record r;
        r.offset = at;
        switch (header) {
        case 0x08000000:
            size = 8;
            r.kind = Kind::Magic;
            if (le(b, at + 4, 4) != 0xADDEDEFA) {
                return fail("bad magic");
            }
            break;
        case 0x22000020:
            size = 25;
            r.kind = Kind::HeadMarker;
            break;
        case 0x0200001D:
            size = 28;
            r.kind = Kind::Thread;
            break;
        case 0x02400000: {
            // The length field counts from its own first byte, so only the 4 header bytes are
            // added: a stored 30 gives a 34-byte record. The other variable-size headers work the
            // same way, with 12, 20 or 28 bytes ahead of the length.
            size = 4 + le(b, at + 4, 2);
            const std::uint64_t type = le(b, at + 6, 2);
            r.kind = type == 44 ? Kind::ColInfo : type == 45 ? Kind::SysInfo : type == 18 ? Kind::HardCfg
                     : type == 63 ? Kind::PowerThreshold : Kind::Magic;
            if (r.kind == Kind::Magic) {
                return fail("unknown plain record type " + std::to_string(type));
            }
            break;
        }
        case 0x02400010: {
            if (b.size() - at < 16) {
                return fail("truncated record");
            }
            size = 12 + le(b, at + 12, 2);
            const std::uint64_t type = le(b, at + 14, 2);
            if (type == 68) {
                r.kind = Kind::Apk;
            } else if (type == 71) {
                r.kind = Kind::HX2;
            } else if (type == 72) {
                // Type 72 covers two layouts, and the sub-kind at offset 16 selects between them.
                r.kind = le(b, at + 16, 2) == 7 ? Kind::Info : Kind::Metric;
            } else {
                return fail("unknown timestamped record type " + std::to_string(type));
            }
            r.tsc = le(b, at + 4, 8);
            break;
        }
        case 0x02400018: {
            size = 20 + le(b, at + 20, 2);
            const std::uint64_t type = le(b, at + 22, 2);
            // Provisionally UserWakelock for every type but 64; the check below rejects the others
            // before the record is stored.
            r.kind = type == 64 ? Kind::KernelWakelock : Kind::UserWakelock;
            if (type != 64 && type != 67) {
                return fail("unknown wakelock record type");
            }
            r.tsc = le(b, at + 12, 8);
            break;
        }
        case 0x0240001D:
            size = 28 + le(b, at + 28, 2);
            r.kind = Kind::Process;
            r.tsc = le(b, at + 20, 8);
            break;
        default:
            return fail("unknown header word");
        }
        // Compares with the bytes left, which cannot wrap because `at` is below b.size() here. It
        // must come before the copy below, which relies on the whole range existing.
        if (size > b.size() - at) {
            return fail("record passes the end of the file");
        }
        // From here on offsets are relative to the start of the record, not the file.
        r.bytes.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
        const auto& rb = r.bytes;
        // Each kind's size follows from its own fields.
        std::size_t expected = size;
        switch (r.kind) {
        case Kind::ColInfo:
            expected = 34;
            break;
        case Kind::PowerThreshold:
            expected = 66;
            break;
        case Kind::HardCfg:
            // A 44-byte fixed part whose last field counts the 4-byte entries after it: a count of
            // 3 gives 56.
            expected = 44 + 4 * le(rb, 40, 4);
            break;
        case Kind::SysInfo: {
            // Four texts follow one another from offset 22, each with a 2-byte length that
            // includes its NUL. With n = 5 at p, the text fills p + 2 to p + 6, the NUL sits at p
            // + 6 and the next length is at p + 7.
            std::size_t p = 22;
            for (int i = 0; i < 4 && p + 2 <= rb.size(); ++i) {
                const std::size_t n = le(rb, p, 2);
                if (n == 0 || p + 2 + n > rb.size() || rb[p + 1 + n] != 0) {
                    return fail("bad counted text");
                }
                p += 2 + n;
            }
            expected = p;
            break;
        }
        case Kind::Thread:
            r.tsc = le(rb, 20, 8);
            break;
        case Kind::Process:
            expected = 33 + (le(rb, 28, 2) - 5);
            if (rb.back() != 0) {
                return fail("process path without NUL");
            }
            break;
        case Kind::Info: {
            // These four lengths leave out any terminator; the texts lie back to back with a
            // single NUL after the last. Lengths 3, 2, 4 and 5 put them at 44, 47, 49 and 53, the
            // NUL at 58, and make 59 bytes.
            const std::size_t l = le(rb, 36, 2), s = le(rb, 38, 2), t = le(rb, 40, 2), d = le(rb, 42, 2);
            expected = 45 + l + s + t + d;
            // Checked here rather than left to the comparison after the switch, because the
            // assigns below take raw pointers and rely on the lengths fitting the record.
            if (expected != size || rb.back() != 0) {
                return fail("bad info record");
            }
            r.infoTypeId = static_cast<std::uint32_t>(le(rb, 20, 4));
            r.value = static_cast<std::uint32_t>(le(rb, 24, 4));
            r.parent = static_cast<std::uint32_t>(le(rb, 28, 4));
            r.uid = static_cast<std::uint32_t>(le(rb, 32, 4));
            const char* text = reinterpret_cast<const char*>(rb.data() + 44);
            r.longName.assign(text, l);
            r.shortName.assign(text + l, s);
            r.infoType.assign(text + l + s, t);
            r.description.assign(text + l + s + t, d);
            break;
        }
        case Kind::Metric: {
            // d is the length of a second text after the name; it counts towards the size but is
            // not decoded, and remains available in `bytes`.
            const std::size_t n = le(rb, 40, 2), d = le(rb, 42, 2);
            expected = 45 + n + d;
            if (expected != size || rb.back() != 0) {
                return fail("bad metric record");
            }
            r.metricType = static_cast<std::uint32_t>(le(rb, 20, 4));
            r.metricId = static_cast<std::uint32_t>(le(rb, 24, 4));
            r.quantity = static_cast<std::uint32_t>(le(rb, 28, 4));
            r.tabGroup = static_cast<std::uint32_t>(le(rb, 32, 4));
            r.timelineGroup = static_cast<std::uint32_t>(le(rb, 36, 4));
            r.longName.assign(reinterpret_cast<const char*>(rb.data() + 44), n);
            break;
        }
        case Kind::HX2: {
            const std::size_t n = le(rb, 20, 2);
            // Each attribute takes 12 bytes, a 4-byte type and an 8-byte value, so three of them
            // make 58.
            expected = 22 + 12 * n;
            if (le(rb, 16, 2) != 6) {
                return fail("bad HX2 sub-kind");
            }
            // The second condition keeps the reads inside the record when the count is too large;
            // the mismatch is then reported after the switch.
            for (std::size_t i = 0; i < n && 22 + 12 * i + 12 <= rb.size(); ++i) {
                r.attributes.emplace_back(static_cast<std::uint32_t>(le(rb, 22 + 12 * i, 4)),
                                          le(rb, 26 + 12 * i, 8));
            }
            break;
        }
        case Kind::Apk:
            // Here the length includes the NUL, which is left out of longName: a length of 5 gives
            // 27 bytes, with four characters from offset 22 and the NUL at 26.
            expected = 23 + (le(rb, 20, 2) - 1);
            r.longName.assign(reinterpret_cast<const char*>(rb.data() + 22), le(rb, 20, 2) - 1);
            break;
        case Kind::KernelWakelock:
            expected = 36 + (le(rb, 33, 2) - 1);
            r.longName.assign(reinterpret_cast<const char*>(rb.data() + 35), le(rb, 33, 2) - 1);
            break;
        case Kind::UserWakelock:
            // Same layout as the kernel wakelock, but with the length and text one byte further
            // on.
            expected = 37 + (le(rb, 34, 2) - 1);
            r.longName.assign(reinterpret_cast<const char*>(rb.data() + 36), le(rb, 34, 2) - 1);
            break;
        default:
            break;
        }
        if (expected != size) {
            return fail("size " + std::to_string(size) + " does not match the record's fields (" +
                        std::to_string(expected) + ")");
        }
        out.push_back(std::move(r));
        // Every accepted size is at least 4, so the walk always moves forward and ends.
        at += size;
    }
    return out;
}

}  // namespace pwrtest
