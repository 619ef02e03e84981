/*
 * Appends binary records to the end of a caller's byte buffer, so the order of calls is the order
 * of records. Most builders chain ByteWriter calls, while hx2Record sizes its record once and
 * stores into it directly. Where a record has a length field, it counts from that field itself to
 * the record's end, so adding or removing a member means changing the length sum too. Builders
 * that return bool test their limits before writing, so false leaves the buffer untouched.
 */
#include "pwrwriter_plugin/dralo_records.h"

#include <cstdlib>
#include <cstring>

namespace dralo {

namespace {

// The header word goes with what stands before the length field: nothing here, a 64-bit time for
// the timestamped one, and thread id, process id and time for the wakelock one. The length thus
// sits at offset 4, 12 or 20.
constexpr std::uint32_t c_plainHeader = 0x02400000;
constexpr std::uint32_t c_timestampedHeader = 0x02400010;
constexpr std::uint32_t c_wakelockHeader = 0x02400018;

// Text fields end at the text's first NUL.
std::string cText(const std::string& s) {
    // Cutting here keeps the stored sizes in step with the text: a five-byte string with a NUL at
    // index 2 counts as 2 bytes.
    const std::size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

// System texts (host, platform and OS names) are cut to this length so the
// record's 16-bit length field always holds its size.
constexpr std::size_t c_maxSystemText = 255;

void counted(ByteWriter& w, const std::string& s) {
    std::string t = cText(s);
    if (t.size() > c_maxSystemText) {
        t.resize(c_maxSystemText);
    }
    // The count includes the terminating NUL: a 300-byte name is cut to 255 bytes and stored with
    // count 256, an empty one with count 1.
    w.u16(t.size() + 1).text(t);
}

// Writes the length field at `at`: the bytes from the field to the record's end.
void patchLength(Bytes& out, std::size_t at) {
    const std::size_t length = out.size() - at;
    // Low byte first: a length of 300 becomes 0x2C, 0x01. Only 16 bits are kept, so callers must
    // bound the record's size.
    out[at] = static_cast<std::uint8_t>(length);
    out[at + 1] = static_cast<std::uint8_t>(length >> 8);
}

}  // namespace

// Adds no terminator and no count. The source must not lie inside the output buffer, because
// growing that may move it.
ByteWriter& ByteWriter::raw(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_out.insert(m_out.end(), bytes, bytes + n);
    return *this;
}

std::uint32_t osCode(const std::string& osName, const std::string& osType) {
    // The system name is tested first, so it outranks the machine type.
    if (osName.find("Window") != std::string::npos) {
        return 2;
    }
    if (osType == "ia64") {
        return 4;
    }
    if (osType == "x86_64") {
        return 5;
    }
    // The second character is left open: i386 and i686 both give 3, while a longer name of that
    // form gives 6, like unknown types.
    if (osType.size() >= 4 && osType[0] == 'i' && osType[2] == '8' && osType[3] == '6') {
        return osType.size() == 4 ? 3 : 6;
    }
    return 6;
}

// Splits at dots and skips empty pieces, so they use up no slot. 5.15.0-91-generic gives 5, 15, 0,
// 0, since each number ends at its first non-digit; an empty release gives four zeros, and pieces
// after the fourth are dropped.
void releaseNumbers(const std::string& release, std::uint16_t out[4]) {
    int n = 0;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        out[i] = 0;
    }
    while (start <= release.size() && n < 4) {
        std::size_t dot = release.find('.', start);
        if (dot == std::string::npos) {
            dot = release.size();
        }
        if (dot > start) {
            const std::string piece = release.substr(start, dot - start);
            // Base 0 lets the prefix choose the base: 0x1f reads as 31. A piece without leading
            // digits gives 0.
            out[n++] = static_cast<std::uint16_t>(std::strtoul(piece.c_str(), nullptr, 0));
        }
        start = dot + 1;
    }
}

bool is32Bit(const std::string& osType) { return osType == "i386" || osType == "i686"; }

void magicRecord(Bytes& out) { ByteWriter(out).u32(0x08000000).u32(0xADDEDEFA); }

void colInfoRecord(Bytes& out, const SystemInfo& info) {
    // The length 30 includes the five name bytes, which carry their own count and no NUL; another
    // name would change both numbers.
    ByteWriter(out)
        .u32(c_plainHeader)
        .u16(30)
        .u16(44)
        .u32(1)
        .u16(info.versionMajor)
        .u16(info.versionMinor)
        .u32(info.versionPatch)
        .u64(0x0000080000000000ULL)
        .u8(5)
        .raw("power", 5);
}

void sysInfoRecord(Bytes& out, const SystemInfo& info) {
    // The buffer may already hold records, so the start is remembered; the length is written as 0
    // and patched, 4 bytes in, once the texts are known.
    const std::size_t start = out.size();
    ByteWriter w(out);
    w.u32(c_plainHeader).u16(0).u16(45).u32(1).u16(info.osCode);
    for (std::uint16_t r : info.release) {
        w.u16(r);
    }
    counted(w, info.hostName);
    counted(w, info.platformName);
    counted(w, info.osName);
    counted(w, std::string());
    patchLength(out, start + 4);
}

bool hardCfgRecord(Bytes& out, const SystemInfo& info) {
    if (info.threads.size() > c_maxHardCfgThreads) {
        return false;
    }
    const bool narrow = is32Bit(info.osType);
    ByteWriter w(out);
    // The length is 40 fixed bytes plus 4 per thread: two threads give 48. The thread count itself
    // is written last, just before the entries.
    w.u32(c_plainHeader)
        .u16(40 + 4 * info.threads.size())
        .u16(18)
        .u32(1)
        .u64(info.tscFrequencyHz)
        .u64(info.tscFrequencyHz)
        .u64(narrow ? 0x80000000ULL : ~0ULL)
        .u8(narrow ? 32 : 64)
        .u8(info.family)
        .u8(info.model)
        .u8(info.stepping)
        .u32(info.threads.size());
    for (const SystemInfo::ThreadEntry& t : info.threads) {
        w.u8(0).u8(t.package).u8(t.core).u8(t.thread);
    }
    return true;
}

void headMarkerRecord(Bytes& out, const SystemInfo& info) {
    ByteWriter(out).u32(0x22000020).u32(0x02000020).u8(2).u64(info.beginTsc).u64(info.startTime);
}

void powerThresholdRecord(Bytes& out, const SystemInfo& info) {
    // The length 62 covers the 48 zero bytes and the frequency after them.
    ByteWriter(out).u32(c_plainHeader).u16(62).u16(63).u32(1).u16(12).zeros(48).u32(info.baseFrequencyMHz);
}

// Fixed size of 28 bytes, hence no length field.
void threadSampleRecord(Bytes& out, std::uint32_t event, std::uint32_t pid, std::uint32_t tid, std::uint64_t tsc) {
    ByteWriter(out).u32(0x0200001D).u32(event).u32(0).u32(pid).u32(tid).u64(tsc);
}

void processSampleRecord(Bytes& out, std::uint32_t pid, std::uint64_t tsc, const std::string& path) {
    std::string name = cText(path);
    // An overlong path is shortened, not refused; one byte of the area is left for the NUL. A
    // 7-byte path gives the length 7 + 5 = 12.
    if (name.size() >= c_processNameArea) {
        name.resize(c_processNameArea - 1);
    }
    ByteWriter(out).u32(0x0240001D).u32(0x1000).u32(0).u32(pid).u32(0).u64(tsc).u16(name.size() + 5).u16(0).text(
        name);
}

bool infoRecord(Bytes& out, std::uint16_t version, std::uint32_t infoTypeId, const std::string& infoType,
                const std::string& longName, const std::string& shortName, const std::string& description,
                std::uint64_t value, std::uint64_t uid, std::int64_t parentUid) {
    const std::string l = cText(longName);
    const std::string s = cText(shortName);
    const std::string t = cText(infoType);
    const std::string d = cText(description);
    // The four texts share one limit, with one extra byte for the single NUL after the
    // description. The first three run together unterminated, so a reader needs the four sizes to
    // split them. Texts of 10, 4, 3 and 0 bytes give the length 17 + 33 = 50.
    const std::size_t total = l.size() + s.size() + t.size() + d.size();
    if (total + 1 > c_maxTextBlock) {
        return false;
    }
    // The time is always 0 here. value, uid and parentUid are 64-bit arguments stored in 4 bytes,
    // so only their low halves remain; a parent of -1 becomes 0xFFFFFFFF.
    ByteWriter(out)
        .u32(c_timestampedHeader)
        .u64(0)
        .u16(total + 33)
        .u16(72)
        .u16(7)
        .u16(version)
        .u32(infoTypeId)
        .u32(value)
        .u32(static_cast<std::uint64_t>(parentUid))
        .u32(uid)
        .u16(l.size())
        .u16(s.size())
        .u16(t.size())
        .u16(d.size())
        .raw(l.data(), l.size())
        .raw(s.data(), s.size())
        .raw(t.data(), t.size())
        .text(d);
    return true;
}

bool metricRecord(Bytes& out, std::uint16_t version, std::uint32_t metricTypeId, std::uint32_t metricId,
                  std::uint32_t quantityUid, std::uint32_t tabGroupUid, std::uint32_t timelineGroupUid,
                  const std::string& name, const std::string& description) {
    const std::string n = cText(name);
    const std::string d = cText(description);
    // Same layout idea as infoRecord with two texts: only the description is terminated, and sizes
    // 5 and 20 give the length 58.
    if (n.size() + d.size() + 1 > c_maxTextBlock) {
        return false;
    }
    ByteWriter(out)
        .u32(c_timestampedHeader)
        .u64(0)
        .u16(n.size() + d.size() + 33)
        .u16(72)
        .u16(8)
        .u16(version)
        .u32(metricTypeId)
        .u32(metricId)
        .u32(quantityUid)
        .u32(tabGroupUid)
        .u32(timelineGroupUid)
        .u16(n.size())
        .u16(d.size())
        .raw(n.data(), n.size())
        .text(d);
    return true;
}

// Little-endian store of the low `n` bytes of `v` at `p`.
inline std::uint8_t* storeLE(std::uint8_t* p, std::uint64_t v, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian machine the low bytes come first in memory, so a plain copy of n bytes,
    // at most 8, equals the loop below.
    std::memcpy(p, &v, static_cast<std::size_t>(n));
#else
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
#endif
    return p + n;
}

// The data record is the one written per sample: sized once and filled in place.
void hx2Record(Bytes& out, std::uint16_t version, std::uint64_t tsc, const HX2AttributeList& list) {
    const std::size_t at = out.size();
    // 22 fixed bytes plus 12 per attribute: two attributes take 46 bytes, with a length field of
    // 34. The 16-bit length holds up to 5460 attributes, and the list must have count types and
    // values.
    out.resize(at + 22 + 12 * static_cast<std::size_t>(list.count));
    // Taken after the resize, which may move the buffer.
    std::uint8_t* p = out.data() + at;
    p = storeLE(p, c_timestampedHeader, 4);
    p = storeLE(p, tsc, 8);
    p = storeLE(p, 10 + 12 * list.count, 2);
    p = storeLE(p, 71, 2);
    p = storeLE(p, 6, 2);
    p = storeLE(p, version, 2);
    p = storeLE(p, list.count, 2);
    for (std::uint32_t i = 0; i < list.count; ++i) {
        p = storeLE(p, list.types[i], 4);
        p = storeLE(p, list.values[i], 8);
    }
}

bool apkRecord(Bytes& out, std::uint64_t tsc, std::uint32_t uid, const std::string& package) {
    const std::string p = cText(package);
    if (p.size() + 1 > c_maxShortName) {
        return false;
    }
    // Here the text's own count includes the NUL: a 10-byte package is stored with count 11 and
    // length 21.
    ByteWriter(out).u32(c_timestampedHeader).u64(tsc).u16(p.size() + 11).u16(68).u32(uid).u16(p.size() + 1).text(p);
    return true;
}

bool kernelWakelockRecord(Bytes& out, std::uint64_t tsc, const std::string& name, std::uint32_t pid,
                          std::uint32_t tid, std::uint64_t timeoutTsc, std::uint8_t state) {
    const std::string n = cText(name);
    if (n.size() + 1 > c_maxShortName) {
        return false;
    }
    // Thread id comes before process id, the reverse of the parameters. Both precede the length
    // field, so the 16 covers only what follows: a 12-byte name gives 28.
    ByteWriter(out)
        .u32(c_wakelockHeader)
        .u32(tid)
        .u32(pid)
        .u64(tsc)
        .u16(n.size() + 16)
        .u16(64)
        .u8(state)
        .u64(timeoutTsc)
        .u16(n.size() + 1)
        .text(n);
    return true;
}

bool userWakelockRecord(Bytes& out, std::uint64_t tsc, const std::string& name, std::uint32_t uid,
                        std::uint32_t pid, std::uint32_t tid, std::uint8_t state, std::uint8_t wakeFlag) {
    const std::string n = cText(name);
    if (n.size() + 1 > c_maxShortName) {
        return false;
    }
    // Differs from the kernel form after the state: flag, uid and a zero word replace the 8-byte
    // timeout, one byte more in all, hence 17 instead of 16.
    ByteWriter(out)
        .u32(c_wakelockHeader)
        .u32(tid)
        .u32(pid)
        .u64(tsc)
        .u16(n.size() + 17)
        .u16(67)
        .u8(state)
        .u8(wakeFlag)
        .u32(uid)
        .u32(0)
        .u16(n.size() + 1)
        .text(n);
    return true;
}

}  // namespace dralo
