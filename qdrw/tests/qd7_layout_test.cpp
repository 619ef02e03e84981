// The bytes of a written `.qd7` file, laid out by hand from FORMAT.md and
// compared without the library's reader: a layout mistake that writer and
// reader share (an offset, a length, a tag or a text's encoding) shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "qdrw.h"

namespace {

// Little-endian bytes appended by hand.
class Bytes {
public:
    Bytes& u16(uint16_t v) { return put(v, 2); }
    Bytes& u32(uint32_t v) { return put(v, 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    Bytes& zeros(size_t n) {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Bytes& raw(const uint8_t* p, size_t n) {
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }
    Bytes& text(const char* s) {
        for (; *s != '\0'; ++s) m_bytes.push_back(static_cast<uint8_t>(*s));
        return *this;
    }
    // A wide text: its length in characters, then one u32 per character.
    Bytes& wide(const char* s) {
        u32(static_cast<uint32_t>(std::char_traits<char>::length(s)));
        for (; *s != '\0'; ++s) u32(static_cast<uint8_t>(*s));
        return *this;
    }
    Bytes& chunk(uint32_t tag, uint32_t id, const Bytes& payload) {
        u32(tag).u32(id).u64(payload.m_bytes.size());
        m_bytes.insert(m_bytes.end(), payload.m_bytes.begin(), payload.m_bytes.end());
        return *this;
    }
    Bytes& chunk(uint32_t tag, uint32_t id) { return chunk(tag, id, Bytes()); }
    const std::vector<uint8_t>& data() const { return m_bytes; }

private:
    Bytes& put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Offsets where two byte strings first differ, for a readable failure.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "first difference at byte " + std::to_string(i) + " (sizes " + std::to_string(a.size()) + " and " +
           std::to_string(b.size()) + ")";
}

TEST(Qd7Layout, AOneStreamTraceHasTheDocumentedBytes) {
    const std::string path = hxtest::scratchDir() + "/layout.qd7";
    const std::wstring wide(path.begin(), path.end());
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, wide.c_str(), QDRW_MODE_CREATE), 0u);
    ASSERT_EQ(QDRW_writing_stream(h, 0), 0u);

    ASSERT_EQ(QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);
    QDRW_STREAM_INFO info{};
    info.record_size = 64;
    info.kind = 1;
    info.start_low = 0x11223344;
    info.command_line = const_cast<wchar_t*>(L"-d 1");
    info.name = const_cast<wchar_t*>(L"s0");
    ASSERT_EQ(QDRW_set_stream_info(h, 0, &info), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);

    ASSERT_EQ(QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DESCRIPTORS), 0u);
    QDRW_DATA_DESC_ENTRY field{};
    field.entry_size = 72;
    field.offset = 8;
    field.type = 7;
    field.sub_type = 6;
    field.size = 4;
    field.value = 0x0102030405060708ull;
    field.flag = 0x5A;
    field.name = const_cast<wchar_t*>(L"Tsc");
    ASSERT_EQ(QDRW_add_data_descriptor_entry(h, 0, &field), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DESCRIPTORS), 0u);

    ASSERT_EQ(QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    const uint8_t records[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    ASSERT_EQ(QDRW_add_data(h, 0, sizeof records, records), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    ASSERT_EQ(QDRW_done_stream(h, 0), 0u);
    ASSERT_EQ(QDRW_close(h), 0u);

    Bytes expected;
    expected.text("QD7").zeros(1).text("TRCE").u32(1).u32(1);  // magic, version 1, trace
    expected.chunk(0x20, 0);
    expected.chunk(0x22, 0, Bytes().u32(4));
    // Stream information: 64 fixed bytes with the three text pointers (32, 40,
    // 48) zeroed, then the command line, the missing CPU mask and the name.
    expected.chunk(0x28, 0,
                   Bytes()
                       .u32(64).u32(0).u32(1).u32(0)
                       .u32(0x11223344).u32(0).u32(0).u32(0)
                       .u64(0).u64(0).u64(0).u64(0)
                       .wide("-d 1").u32(0xFFFFFFFF).wide("s0"));
    expected.chunk(0x23, 0, Bytes().u32(4));
    expected.chunk(0x22, 0, Bytes().u32(1));
    // Field description: 72 fixed bytes, the name pointer at 32 zeroed, then the name.
    expected.chunk(0x25, 0,
                   Bytes()
                       .u32(72).u32(8).u16(7).u16(6).u32(4)
                       .u64(0x0102030405060708ull)
                       .u16(0).raw(&field.flag, 1).zeros(5)  // reserved, flag 0x5A, reserved
                       .u64(0)
                       .zeros(32)
                       .wide("Tsc"));
    expected.chunk(0x23, 0, Bytes().u32(1));
    expected.chunk(0x22, 0, Bytes().u32(2));
    expected.chunk(0x26, 0, Bytes().raw(records, sizeof records));
    expected.chunk(0x23, 0, Bytes().u32(2));
    expected.chunk(0x21, 0);
    expected.chunk(0xFF, 0);

    const std::vector<uint8_t> written = readBytes(path);
    EXPECT_EQ(written, expected.data()) << firstDifference(written, expected.data());
}

}  // namespace
