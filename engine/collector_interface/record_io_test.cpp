/*
 * Checks both record encodings against expected bytes and text written out by hand. recordCases()
 * supplies one sample per variant alternative, and the first test runs each through the binary
 * form, the text form and save_callback. The later tests cover the edges: number notation, string
 * cutting, one-byte range checks, stream formatting state and a variant without a value. Bytes
 * builds the expected encoding separately from the encoder, so a change of field order or width
 * shows up as a mismatch.
 */
#include "record_io.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Little-endian byte builder for expected encodings.
class Bytes {
 public:
  template <class T>
  Bytes& le(T value) {
    // Copies the host's own byte order, so the expected bytes match the stream format when the
    // tests run on a little-endian host.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    m_bytes.append(reinterpret_cast<const char*>(raw), sizeof(T));
    return *this;
  }
  Bytes& u8(uint8_t v) { return le(v); }
  Bytes& u32(uint32_t v) { return le(v); }
  Bytes& u64(uint64_t v) { return le(v); }
  // With an argument this appends a u16 length and the text; the overload without arguments
  // returns the finished bytes. That is why the chains below end in an extra str().
  Bytes& str(const std::string& s) {
    le(static_cast<uint16_t>(s.size()));
    m_bytes += s;
    return *this;
  }
  // Appends without a length prefix, as the fixed 8-byte header text needs.
  Bytes& raw(const std::string& s) {
    m_bytes += s;
    return *this;
  }
  // u64 fields holding consecutive position numbers.
  Bytes& positions(std::initializer_list<uint64_t> values) {
    for (uint64_t v : values) u64(v);
    return *this;
  }
  const std::string& str() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Uses a fresh stream per call, so the result holds exactly one record.
std::string binaryOf(const RecordVariant& record) {
  std::ostringstream out;
  custom_io::write_record(out, record);
  return out.str();
}

std::string textOf(const RecordVariant& record) {
  std::ostringstream out;
  custom_io::write_record_debug(out, record);
  return out.str();
}

struct RecordCase {
  const char* name;
  RecordVariant record;
  // Full binary size including the type code. It is stated apart from the bytes, so an error in
  // the expected bytes is caught as well.
  std::size_t size;
  std::string bytes;
  // Expected text without the newline, which the test adds.
  std::string line;
};

std::vector<RecordCase> recordCases() {
  std::vector<RecordCase> cases;

  rec_header_t header;
  // Fills three of the eight bytes and leaves the rest zero. The binary form carries all eight,
  // while the text form stops after "QVB".
  std::memcpy(header.f1, "QVB", 3);
  header.f2 = 255;
  cases.push_back({"header", header, 13,
                   Bytes().u8(0).raw(std::string("QVB\0\0\0\0\0", 8)).u32(255).str(), "QVB, ff"});

  // 1 + 8 + 3 * 4 + 8 + 8 + 8 = 45 bytes. The double has seven digits, so the text form has to
  // round it.
  cases.push_back({"system", rec_system_t{1, 2, 3, 4, 5, 1234567.0, 7}, 45,
                   Bytes().u8(1).u64(1).u32(2).u32(3).u32(4).u64(5).le(1234567.0).u64(7).str(),
                   "1, 2, 3, 4, 5, 1.23457e+06, 7"});

  // Each field holds its own position number, so the expected line reads directly as the column
  // order, and a swapped pair of fields would show.
  cases.push_back({"task trace", rec_task_trace_t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 97,
                   Bytes().u8(2).positions({1, 3, 4, 5, 6, 7, 8, 9, 10}).u32(11).u32(12).u64(2).u64(13).str(),
                   "1, 7, 5, 6, 3, 9, 10, 11, 12, 2, 13"});

  cases.push_back({"device trace", rec_device_trace_t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 105,
                   Bytes().u8(21).positions({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}).str(),
                   "1, 2, 3, 5, 7, 9, 10, 11, 12"});

  // 1 + 7 * 8 + 4 + 8 = 69 bytes, which proves that no padding follows the 32-bit f8.
  cases.push_back({"region trace", rec_region_trace_t{1, 2, 3, 4, 5, 6, 7, 8, 9}, 69,
                   Bytes().u8(3).positions({1, 2, 3, 4, 5, 6, 7}).u32(8).u64(9).str(),
                   "1, 4, 5, 2, 6, 7, 8, 9"});

  // The fixed part is 1 code byte, 8 for the id and 2 for the length, 11 in all; "main" adds 4.
  cases.push_back({"string id", rec_string_id_t{42, "main"}, 11 + 4, Bytes().u8(5).u64(42).str("main").str(),
                   "42, main"});

  cases.push_back({"domain id", rec_domain_id_t{7, "gpu"}, 11 + 3, Bytes().u8(6).u64(7).str("gpu").str(),
                   "7, gpu"});

  cases.push_back({"metadata", rec_metadata_t{1, 2, 3, 4, "meta"}, 35 + 4,
                   Bytes().u8(7).positions({1, 2, 3, 4}).str("meta").str(), "4, meta"});

  // The fixed 35 bytes are 1 + 1 + 1 + 2 + 2 + 3 * 8 + 4. The negative collector id checks that
  // the sign survives in both forms.
  cases.push_back({"utc", rec_utc_t{3, 9, "eng", "1.2", -5, 1000, 99, 4}, 35 + 3 + 3,
                   Bytes().u8(10).u8(3).u8(9).str("eng").str("1.2").le(int64_t{-5}).u64(1000).u64(99).u32(4).str(),
                   "Collector Type: 3, Time Scale: 9, Name: eng, Version: 1.2, Collector ID: -5, "
                   "Frequency (Hz): 1000, Reference Time (ns): 99, Device ID: 4"});

  // 33 = 1 + 4 + 4 + 8 + 8 + 4 plus two 2-byte string lengths.
  cases.push_back({"etw process", rec_etw_process_t{10, 1, 100, 200, 0, "a b", "a"}, 33 + 3 + 1,
                   Bytes().u8(11).u32(10).u32(1).u64(100).u64(200).u32(0).str("a b").str("a").str(),
                   "ETW Process: PID 10, ParentPID: 1, StartTS: 100, EndTS: 200, ExitCode: 0, "
                   "CommandLine: a b, ImageFileName: a"});

  cases.push_back({"etw thread", rec_etw_thread_t{10, 11, 100, 200}, 25,
                   Bytes().u8(12).u32(10).u32(11).u64(100).u64(200).str(),
                   "ETW Thread: PID 10, TID: 11, StartTS: 100, EndTS: 200"});

  // A priority of -1 must be the single byte 0xFF in binary and the number -1 in text, not a
  // character.
  cases.push_back({"etw cswitch", rec_etw_thread_cswitch_t{5, 6, -1, 8, 77}, 19,
                   Bytes().u8(13).u32(5).u32(6).u8(0xFF).u8(8).u64(77).str(),
                   "ETW CSwitch: NewTID 5, OldTID: 6, NewPri: -1, OldPri: 8, TS: 77"});

  // 21 = 1 + 2 + 4 + 2 + 4 + 8, with the two strings counted separately.
  cases.push_back({"application", rec_application_t{"qv", 12, "run x", 13, 14}, 21 + 2 + 5,
                   Bytes().u8(14).str("qv").u32(12).str("run x").u32(13).u64(14).str(),
                   "Application: Collector[qv], Collector PID: 12, Workload Command Line: run x, "
                   "Workload PID: 13, Workload Launch Timestamp: 14"});

  cases.push_back({"caller symbol", rec_caller_symbol_t{0x2A, 10}, 17, Bytes().u8(16).u64(0x2A).u64(10).str(),
                   "CallerSymbol: CallerIP[0x2a], SymbolID[10]"});

  cases.push_back({"caller module", rec_caller_module_t{0xBEEF, 3}, 17, Bytes().u8(18).u64(0xBEEF).u64(3).str(),
                   "CallerModule: CallerIP[0xbeef], ModuleID[3]"});

  // Fields hold their position numbers except f4, whose 0xDEAD must turn up in neither form, and
  // isLayer, which is a flag.
  rec_device_trace_npu_graph_t npu{1, 2, 3, 0xDEAD, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 1};
  cases.push_back({"npu graph", npu, 122,
                   Bytes().u8(20).positions({1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 3, 13, 14, 15}).u32(16).u32(17).u8(1).str(),
                   "NpuGraph: TaskID[5], BeginTS[11], EndTS[12], IsLayer[1], TaskNameID[1]"});

  // f3 is in the expected bytes but not in the line.
  cases.push_back({"callstack frame", rec_callstack_frame_t{9, 2, 3, 0xFF}, 25,
                   Bytes().u8(22).u64(9).u32(2).u32(3).u64(0xFF).str(),
                   "CallstackFrame: InstanceID[9], FrameIndex[2], CallerIP[0xff]"});

  // Golden example: collector id 1, metric index 3, timestamp 42, duration 7, value 1.5.
  cases.push_back({"metric", MetricRecord{(uint64_t{1} << 32) | 3, 42, 7, 1.5}, 33,
                   std::string("\x08"
                               "\x03\x00\x00\x00\x01\x00\x00\x00"
                               "\x2A\x00\x00\x00\x00\x00\x00\x00"
                               "\x07\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\xF8\x3F",
                               33),
                   "Collector ID: 1, Metric ID: 3, Timestamp: 42, Duration: 7, Value: 1.5"});

  // 27 = 1 + 8 + 5 * 2 + 4 + 4. The empty process name still writes its two length bytes, and the
  // all-ones ids must print as unsigned numbers.
  cases.push_back({"metric description",
                   MetricDescriptionRecord{(uint64_t{0x54B46B56} << 32) | 2, "pkg-pwr", "Package_0", "Power", "mW",
                                           "", 0xFFFFFFFFu, 0xFFFFFFFFu},
                   27 + 7 + 9 + 5 + 2,
                   Bytes().u8(9).u64((uint64_t{0x54B46B56} << 32) | 2).str("pkg-pwr").str("Package_0").str("Power")
                       .str("mW").str("").u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).str(),
                   "Collector ID: 1421110102, Metric ID: 2, MetricName: pkg-pwr, Device: Package_0, "
                   "Descriptor: Power, MetricUnit: mW, PID: 4294967295, ProcessName: , CpuID: 4294967295"});
  return cases;
}

TEST(RecordStream, EveryRecordTypeHasItsCodeSizeBytesAndLine) {
  const auto cases = recordCases();
  // As many cases as alternatives, together with the check that none stays unseen, means each
  // alternative appears exactly once.
  ASSERT_EQ(cases.size(), std::variant_size_v<RecordVariant>);
  std::vector<bool> seen(std::variant_size_v<RecordVariant>, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen[c.record.index()] = true;
    const std::string bytes = binaryOf(c.record);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(textOf(c.record), c.line + "\n");

    std::ostringstream viaCallback;
    // Both forms go to the same stream, so the comparison also shows that the second call appends
    // after the first.
    custom_io::save_callback(viaCallback, c.record, true);
    custom_io::save_callback(viaCallback, c.record, false);
    EXPECT_EQ(viaCallback.str(), bytes + c.line + "\n");
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(RecordStream, DoublesPrintInShortestSixDigitNotation) {
  const struct {
    double value;
    const char* text;
  } rows[] = {{1500, "1500"}, {1234567, "1.23457e+06"}, {0.25, "0.25"}, {-0.0001, "-0.0001"}, {1e-5, "1e-05"}};
  for (const auto& row : rows) {
    // The other fields are zero, so the rows differ only in how the value prints. -0.0001 is the
    // smallest power of ten still in plain notation; 1e-5 switches to an exponent.
    EXPECT_EQ(textOf(MetricRecord{0, 0, 0, row.value}),
              std::string("Collector ID: 0, Metric ID: 0, Timestamp: 0, Duration: 0, Value: ") + row.text + "\n");
  }
}

// Strings longer than the u16 length field are cut to 65535 bytes, so the
// length always matches the bytes that follow and the stream stays readable.
TEST(RecordStream, LongStringsAreCutToTheLargestLengthTheFieldCarries) {
  const struct {
    std::size_t length;
    std::size_t written;
  } rows[] = {{0, 0}, {65535, 65535}, {65536, 65535}, {65537, 65535}, {200000, 65535}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    std::string text(row.length, 'x');
    // The last byte differs from the rest, so the comparison shows whether the end was kept: 'y'
    // survives at 65535 bytes and is gone at 65536.
    if (!text.empty()) text.back() = 'y';
    const std::string bytes = binaryOf(rec_string_id_t{1, text});
    ASSERT_EQ(bytes.size(), 11 + row.written);
    uint16_t length = 0;
    // The length follows the 1-byte code and the 8-byte id, so it starts at offset 9 and the text
    // at 11.
    std::memcpy(&length, bytes.data() + 9, 2);
    EXPECT_EQ(length, row.written);
    EXPECT_EQ(bytes.substr(11), text.substr(0, row.written));
    EXPECT_EQ(textOf(rec_string_id_t{1, text}), "1, " + text + "\n");  // text form is not limited
  }
}

TEST(RecordStream, UtcByteFieldsOutOfRangeAreRefusedInsteadOfWrapped) {
  const struct {
    int32_t collectorType;
    int32_t timeScale;
    // Wrapping to a byte would turn 300 into 44, 256 into 0 and -1 into 255, all of which look
    // valid; the rows 44 and 255 show that those values are accepted when real.
    bool fits;
  } rows[] = {{0, 0, true}, {44, 255, true}, {300, 0, false}, {0, 256, false}, {-1, 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.collectorType);
    rec_utc_t utc;
    utc.collectorType = row.collectorType;
    utc.timeScale = row.timeScale;
    std::ostringstream out;
    if (row.fits) {
      custom_io::write_record(out, utc);
      EXPECT_EQ(static_cast<uint8_t>(out.str()[1]), row.collectorType);
      EXPECT_EQ(static_cast<uint8_t>(out.str()[2]), row.timeScale);
    } else {
      EXPECT_THROW(custom_io::write_record(out, utc), std::out_of_range);
      // The type code was already in the sink when the check threw, so an empty stream shows that
      // no partial record gets out.
      EXPECT_TRUE(out.str().empty());
    }
    // The text form has no one-byte limit and prints the refused values unchanged.
    EXPECT_NE(textOf(utc).find("Collector Type: " + std::to_string(row.collectorType) + ","), std::string::npos);
  }
}

TEST(RecordStream, HexFieldsLeaveNoFormattingStateOnAReusedStream) {
  std::ostringstream out;
  rec_header_t header;
  header.f2 = 255;
  std::memcpy(header.f1, "ABCDEFGH", 8);  // eight bytes, no terminator
  custom_io::write_record_debug(out, header);
  // If a hex flag had stayed on the stream, 16, 10 and 255 could print as 10, a and ff.
  custom_io::write_record_debug(out, MetricRecord{(uint64_t{16} << 32) | 10, 255, 0, 2});
  EXPECT_EQ(out.str(),
            "ABCDEFGH, ff\n"
            "Collector ID: 16, Metric ID: 10, Timestamp: 255, Duration: 0, Value: 2\n");
}

TEST(RecordStream, ValuelessVariantThrowsFromBothForms) {
  // Throws while the variant is building its new alternative, which can leave the variant holding
  // no value.
  struct ThrowingConversion {
    operator MetricDescriptionRecord() const { throw std::runtime_error("conversion"); }
  };
  RecordVariant record = MetricRecord{};
  EXPECT_THROW(record.emplace<MetricDescriptionRecord>(ThrowingConversion{}), std::runtime_error);
  // The standard lets an implementation keep the old value when emplace throws, and then there is
  // nothing to test.
  if (!record.valueless_by_exception()) GTEST_SKIP() << "variant kept its value";
  std::ostringstream out;
  EXPECT_THROW(custom_io::write_record(out, record), std::bad_variant_access);
  EXPECT_THROW(custom_io::write_record_debug(out, record), std::bad_variant_access);
}

}  // namespace
