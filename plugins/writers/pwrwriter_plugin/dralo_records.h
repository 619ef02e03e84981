// Byte layouts of the records of the `.pwr` import file. The file is a flat
// run of packed little-endian records (u64 fields sit at odd offsets), so
// every record is built byte by byte here rather than through structs; the
// writer only decides what goes into them and where they are stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dralo {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t c_maxAttributes = 2048;
constexpr std::size_t c_maxTextBlock = 400;   // packed text block with its NUL
constexpr std::size_t c_maxShortName = 80;    // wakelock and package names with their NUL
constexpr std::size_t c_processNameArea = 30; // process path with its NUL

// Appends packed little-endian fields.
class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : m_out(out) {}
    ByteWriter& u8(std::uint64_t v) { return put(v, 1); }
    ByteWriter& u16(std::uint64_t v) { return put(v, 2); }
    ByteWriter& u32(std::uint64_t v) { return put(v, 4); }
    ByteWriter& u64(std::uint64_t v) { return put(v, 8); }
    ByteWriter& raw(const void* data, std::size_t n);
    ByteWriter& zeros(std::size_t n) {
        m_out.insert(m_out.end(), n, 0);
        return *this;
    }
    // The text and one NUL.
    ByteWriter& text(const std::string& s) {
        raw(s.data(), s.size());
        return u8(0);
    }

private:
    ByteWriter& put(std::uint64_t v, int n) {
        std::uint8_t bytes[8];
        for (int i = 0; i < n; ++i) {
            bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        m_out.insert(m_out.end(), bytes, bytes + n);
        return *this;
    }
    Bytes& m_out;
};

// The attributes of one data record, in the order they were added.
struct HX2AttributeList {
    std::vector<std::uint32_t> types;
    std::vector<std::uint64_t> values;
    std::uint32_t count = 0;
    void clear() {
        types.clear();
        values.clear();
        count = 0;
    }
};

// Summary of the system metadata that the header records carry.
struct SystemInfo {
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::uint16_t versionPatch = 0;
    std::string platformName;
    std::string hostName;
    std::string osName;
    std::string osType;
    std::uint32_t osCode = 0;
    std::uint16_t release[4] = {0, 0, 0, 0};
    struct ThreadEntry {
        std::uint8_t package = 0;
        std::uint8_t core = 0;
        std::uint8_t thread = 0;
    };
    std::vector<ThreadEntry> threads;
    std::uint64_t tscFrequencyHz = 0;
    std::uint64_t cpuFrequencyHz = 0;
    std::uint32_t family = 0;
    std::uint32_t model = 0;
    std::uint32_t stepping = 0;
    std::uint64_t beginTsc = 0;
    std::uint64_t endTsc = 0;
    std::uint64_t startTime = 0;  // 100 ns units since 1970
    std::uint64_t baseFrequencyMHz = 0;
};

// Operating-system code of the system info record.
std::uint32_t osCode(const std::string& osName, const std::string& osType);
// The first four numbers of a kernel release text ("6.8.0-45" gives 6, 8, 0, 0).
void releaseNumbers(const std::string& release, std::uint16_t out[4]);
bool is32Bit(const std::string& osType);

void magicRecord(Bytes& out);
void colInfoRecord(Bytes& out, const SystemInfo& info);
void sysInfoRecord(Bytes& out, const SystemInfo& info);
// The record's 16-bit length field holds 40 bytes and 4 per CPU: at most this many CPUs.
constexpr std::size_t c_maxHardCfgThreads = (0xFFFF - 40) / 4;
// False (nothing appended) for more CPUs than the record can describe.
bool hardCfgRecord(Bytes& out, const SystemInfo& info);
void headMarkerRecord(Bytes& out, const SystemInfo& info);
void powerThresholdRecord(Bytes& out, const SystemInfo& info);
void threadSampleRecord(Bytes& out, std::uint32_t event, std::uint32_t pid, std::uint32_t tid, std::uint64_t tsc);
// The path is cut to the 29 characters the name area holds.
void processSampleRecord(Bytes& out, std::uint32_t pid, std::uint64_t tsc, const std::string& path);
// False (nothing appended) when the four texts and their NUL pass 400 bytes.
bool infoRecord(Bytes& out, std::uint16_t version, std::uint32_t infoTypeId, const std::string& infoType,
                const std::string& longName, const std::string& shortName, const std::string& description,
                std::uint64_t value, std::uint64_t uid, std::int64_t parentUid);
bool metricRecord(Bytes& out, std::uint16_t version, std::uint32_t metricTypeId, std::uint32_t metricId,
                  std::uint32_t quantityUid, std::uint32_t tabGroupUid, std::uint32_t timelineGroupUid,
                  const std::string& name, const std::string& description);
void hx2Record(Bytes& out, std::uint16_t version, std::uint64_t tsc, const HX2AttributeList& list);
// False (nothing appended) when the name and its NUL pass 80 bytes.
bool apkRecord(Bytes& out, std::uint64_t tsc, std::uint32_t uid, const std::string& package);
bool kernelWakelockRecord(Bytes& out, std::uint64_t tsc, const std::string& name, std::uint32_t pid,
                          std::uint32_t tid, std::uint64_t timeoutTsc, std::uint8_t state);
bool userWakelockRecord(Bytes& out, std::uint64_t tsc, const std::string& name, std::uint32_t uid,
                        std::uint32_t pid, std::uint32_t tid, std::uint8_t state, std::uint8_t wakeFlag);

}  // namespace dralo
