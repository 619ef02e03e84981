/*
 * Pins the driver's wire formats byte for byte. Descriptors, ioctl arguments, name-id replies and
 * stream records are encoded and compared with literal bytes or sizes, then read back. Buffer
 * translation is run on versions at both sides of its layout thresholds, with numbered bytes that
 * show where each one went. Broken replies and short buffers check that the readers refuse what
 * does not fit.
 */
#include "driver/driver_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/byte_order.h"
#include "driver/driver_record.h"
#include "driver/io_descriptor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "offset:hex bytes" pieces laid over a zeroed 58-byte image.
Bytes image(std::initializer_list<std::pair<size_t, Bytes>> pieces) {
    Bytes out(58, 0);
    // The copy has no bounds check, so a piece must end within the 58 bytes; where pieces overlap,
    // the later one wins.
    for (const auto& p : pieces) std::copy(p.second.begin(), p.second.end(), out.begin() + static_cast<long>(p.first));
    return out;
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. The fill function runs after the common fields are set and may override them.
struct DescriptorCase {
    const char* name;
    std::function<void(pwr::hx_driver_io_descriptor&)> fill;
    Bytes expected;
};

class DescriptorImage : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorImage, EncodesEveryArmAtItsOffsetAndDecodesBack) {
    pwr::hx_driver_io_descriptor d;
    // Two different bytes, so a swapped byte order would show: the image starts 02 01.
    d.collection_type = 0x0102;
    d.counter_size_in_bytes = 8;
    GetParam().fill(d);
    // Filled with 0xEE rather than zero, so that a byte encode leaves unwritten differs from the
    // expected image.
    Bytes out(58, 0xEE);
    d.encode(out.data());
    EXPECT_EQ(out, GetParam().expected);
    // The round trip is compared through a second encoding: a field that decode lost or moved
    // would change the image.
    const auto back = pwr::hx_driver_io_descriptor::decode(out.data(), 58);
    Bytes again(58, 0);
    back.encode(again.data());
    EXPECT_EQ(again, out);
}

namespace a = pwr::io_arm;
// Bytes 0-5 for access type 0: the collection type 0x0102, the access type, then the counter size
// 8. Cases that set an access type spell out these six bytes themselves.
const Bytes c_common = {0x02, 0x01, 0x00, 0x00, 0x08, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Arms, DescriptorImage,
    ::testing::Values(
        DescriptorCase{"msr_masked_write",
                       [](auto& d) {
                           // The address 0x611 is stored as 11 06 from byte 6. The value to write
                           // starts at byte 42 and its mask at byte 50, outside the arm's own
                           // bytes.
                           d.access_type = 2;
                           d.setField(a::c_msrAddress, 8, 0x611);
                           d.write_value = 0x11;
                           d.write_mask = 0xFF;
                       },
                       image({{0, {0x02, 0x01, 0x02, 0x00, 0x08, 0x00}}, {6, {0x11, 0x06}}, {42, {0x11}}, {50, {0xFF}}})},
        DescriptorCase{"mmio", [](auto& d) { d.setField(a::c_mmioGbe, 1, 1); d.setField(a::c_mmioAddress, 8, 0xFED00010); },
                       image({{0, c_common}, {6, {1, 0, 0, 0, 0x10, 0x00, 0xD0, 0xFE}}})},
        DescriptorCase{"ipc",
                       [](auto& d) {
                           // The two 2-byte fields take bytes 6-9, so the address follows at byte
                           // 10 as 34 12.
                           d.setField(a::c_ipcCommand, 2, 0xA1);
                           d.setField(a::c_ipcSubCommand, 2, 0xB2);
                           d.setField(a::c_ipcAddress, 8, 0x1234);
                       },
                       image({{0, c_common}, {6, {0xA1, 0, 0xB2, 0, 0x34, 0x12}}})},
        DescriptorCase{"pci",
                       [](auto& d) {
                           // The bus is zero and so has no piece in the expected image; the
                           // device, function and offset follow at 10, 14 and 18.
                           d.setField(a::c_pciBus, 4, 0);
                           d.setField(a::c_pciDevice, 4, 31);
                           d.setField(a::c_pciFunction, 4, 2);
                           d.setField(a::c_pciOffset, 4, 0x40);
                       },
                       image({{0, c_common}, {10, {31}}, {14, {2}}, {18, {0x40}}})},
        DescriptorCase{"configdb", [](auto& d) { d.setField(a::c_configdbAddress, 4, 0x101234F0); },
                       image({{0, c_common}, {6, {0xF0, 0x34, 0x12, 0x10}}})},
        DescriptorCase{"pmt",
                       [](auto& d) {
                           // Bytes 6-13 are not set by this case and must stay zero; the sample id
                           // begins at byte 14, the GUID at 18 and the endpoint at 22.
                           d.setField(a::c_pmtSampleId, 4, 7);
                           d.setField(a::c_pmtGuid, 4, 0xAABBCCDD);
                           d.setField(a::c_pmtEndpoint, 2, 3);
                       },
                       image({{0, c_common}, {14, {7, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 3, 0}}})},
        DescriptorCase{"telem",
                       [](auto& d) {
                           // Fields of mixed width lie without padding: the id in bytes 6-7, unit
                           // in 8, operator in 9 and scale in 10-11.
                           d.setField(a::c_telemId, 2, 12);
                           d.setField(a::c_telemUnit, 1, 1);
                           d.setField(a::c_telemOperator, 1, '/');
                           d.setField(a::c_telemScale, 2, 4);
                       },
                       image({{0, c_common}, {6, {12, 0, 1, '/', 4, 0}}})},
        DescriptorCase{"pch_mailbox",
                       [](auto& d) {
                           // Three 8-byte fields at 6, 14 and 22 put the 4-byte mailbox field at
                           // 30.
                           d.setField(a::c_pchMtpmc, 8, 0x10);
                           d.setField(a::c_pchMsgFullStatus, 8, 0x20);
                           d.setField(a::c_pchMfpmc, 8, 0x30);
                           d.setField(a::c_pchMailbox, 4, 0x40);
                       },
                       image({{0, c_common}, {6, {0x10}}, {14, {0x20}}, {22, {0x30}}, {30, {0x40}}})},
        DescriptorCase{"mailbox_write",
                       [](auto& d) {
                           // This arm fills its whole space: four 8-byte fields cover bytes 6-37
                           // and two 2-byte fields cover 38-41, right up to the value to write at
                           // 42. A field one byte too wide would run into it.
                           d.access_type = 1;
                           d.setField(a::c_mbInterface, 8, 0x1);
                           d.setField(a::c_mbData, 8, 0x2);
                           d.setField(a::c_mbCommand, 8, 0x3);
                           d.setField(a::c_mbCommandMask, 8, 0x4);
                           d.setField(a::c_mbRunBusy, 2, 31);
                           d.setField(a::c_mbType, 2, 1);
                           d.write_value = 0x99;
                       },
                       image({{0, {0x02, 0x01, 0x01, 0x00, 0x08, 0x00}},
                              {6, {1}}, {14, {2}}, {22, {3}}, {30, {4}}, {38, {31, 0, 1, 0}}, {42, {0x99}}})}),
    [](const auto& info) { return std::string(info.param.name); });

// A header of `count` descriptors, each numbered in every byte so moved bytes show.
std::vector<char> driverInfo(size_t count) {
    std::vector<char> buffer(29 + count * 58);
    for (size_t i = 0; i < 29; ++i) buffer[i] = static_cast<char>(0xA0 + i);
    // Overwrites two of the numbered header bytes with the little-endian count. The high byte
    // stays zero, so the helper serves counts up to 255.
    buffer[24] = static_cast<char>(count);
    buffer[25] = 0;
    for (size_t d = 0; d < count; ++d) {
        // Steps of 64 keep the descriptors apart: the first holds 0-57, the second 64-121, so a
        // byte taken from the wrong descriptor cannot match.
        for (size_t i = 0; i < 58; ++i) buffer[29 + d * 58 + i] = static_cast<char>(d * 64 + i);
    }
    return buffer;
}

// A driver version with the header and descriptor lengths expected for it.
struct TranslateCase {
    uint64_t version;
    size_t header;
    size_t descriptor;
};

class Translate : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(Translate, ShortensHeaderAndDescriptorsKeepingTheValueToWrite) {
    const TranslateCase c = GetParam();
    std::vector<char> buffer = driverInfo(2);
    // Translation replaces the buffer's contents, so the source bytes are kept for comparison.
    const std::vector<char> original = buffer;
    ASSERT_TRUE(pwr::driver::translateDriverInterfaceBuffer(buffer, c.version));
    // For 2.3.1 this is 27 + 2 * 42 = 111 bytes, down from 145.
    ASSERT_EQ(buffer.size(), c.header + 2 * c.descriptor);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(c.header), original.begin()));
    for (size_t d = 0; d < 2; ++d) {
        const char* now = buffer.data() + c.header + d * c.descriptor;
        const char* old = original.data() + 29 + d * 58;
        EXPECT_TRUE(std::equal(now, now + c.descriptor - 8, old)) << d;
        // In a shortened descriptor the last 8 bytes come from old byte 42, the value to write.
        // The 58-byte layout is unchanged, so its last 8 are those from byte 50.
        EXPECT_TRUE(std::equal(now + c.descriptor - 8, now + c.descriptor, old + (c.descriptor == 58 ? 50 : 42))) << d;
    }
}

// The versions stand next to the thresholds: 2.3.0, 2.3.1 and 2.3.2 give three descriptor sizes,
// 2.6.0 and 2.6.1 two header sizes, and 2.14.9 and 2.15.0 the step to the full descriptor.
INSTANTIATE_TEST_SUITE_P(Versions, Translate,
                         ::testing::Values(TranslateCase{pwr::driverVersion(2, 0, 0), 27, 30},
                                           TranslateCase{pwr::driverVersion(2, 3, 0), 27, 30},
                                           TranslateCase{pwr::driverVersion(2, 3, 1), 27, 42},
                                           TranslateCase{pwr::driverVersion(2, 3, 2), 27, 50},
                                           TranslateCase{pwr::driverVersion(2, 6, 0), 27, 50},
                                           TranslateCase{pwr::driverVersion(2, 6, 1), 29, 50},
                                           TranslateCase{pwr::driverVersion(2, 14, 9), 29, 50},
                                           TranslateCase{pwr::driverVersion(2, 15, 0), 29, 58}));

TEST(Translate, RefusesBuffersTooShortForTheirHeaderOrCount) {
    // One byte less than the 29-byte header, so the count must not even be read.
    std::vector<char> shortBuffer(28, 1);
    EXPECT_FALSE(pwr::driver::translateDriverInterfaceBuffer(shortBuffer, pwr::driverVersion(2, 3, 1)));
    EXPECT_EQ(shortBuffer.size(), 28u);
    std::vector<char> lying = driverInfo(2);
    // The count still says two, but the 87 bytes left hold just one descriptor where 145 are
    // needed.
    lying.resize(29 + 58);
    EXPECT_FALSE(pwr::driver::translateDriverInterfaceBuffer(lying, pwr::driverVersion(2, 3, 1)));
}

TEST(IoctlArg, FillsAPairOnlyWhenAddressAndLengthAreSet) {
    uint8_t in[4] = {}, out[8] = {};
    uint8_t block[24];
    // The output address is real but its length is zero, so both output fields must stay zero.
    pwr::DriverIoctlArg::make(in, 4, out, 0).encode(block);
    const auto arg = pwr::DriverIoctlArg::decode(block);
    EXPECT_EQ(arg.inLength, 4u);
    EXPECT_EQ(arg.inAddress, reinterpret_cast<uintptr_t>(in));
    EXPECT_EQ(arg.outLength, 0u);
    EXPECT_EQ(arg.outAddress, 0u);
    // Reads the block directly, since an offset wrong in both encode and decode would pass the
    // round trip.
    EXPECT_EQ(pwr::le::getU32(block), 4u);
    EXPECT_EQ(pwr::le::getU64(block + 8), reinterpret_cast<uintptr_t>(in));
}

TEST(NameIdReply, ReadsRecordsAndStopsAtOnesThatLeaveTheBuffer) {
    Bytes reply = pwr::encodeNameIdReply({{3, 2, "MSR"}, {9, 2, "PCI"}});
    // Each record takes 6 bytes of fields, 3 of name and 1 for the NUL.
    EXPECT_EQ(reply.size(), 4u + 10 + 10);
    pwr::NameIdReplyReader reader(reply.data(), reply.size());
    pwr::NameIdRecord r;
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.name, "MSR");
    EXPECT_EQ(r.id, 3);
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.name, "PCI");
    EXPECT_FALSE(reader.next(r));
    // next() returns false both at the end and at a bad record; malformed() tells them apart.
    EXPECT_FALSE(reader.malformed());

    Bytes cut(reply.begin(), reply.end() - 1);  // last name loses its NUL
    pwr::NameIdReplyReader truncated(cut.data(), cut.size());
    EXPECT_TRUE(truncated.next(r));
    // The second record starts at 14 of 23 bytes. After its 6 fixed bytes 3 remain, fewer than the
    // stated 4.
    EXPECT_FALSE(truncated.next(r));
    EXPECT_TRUE(truncated.malformed());

    Bytes noNul = reply;
    noNul[4 + 6 + 3] = 'X';  // "MSR" without its terminator
    pwr::NameIdReplyReader bad(noNul.data(), noNul.size());
    // The length fits the buffer here; the record is refused for its last name byte alone.
    EXPECT_FALSE(bad.next(r));
    EXPECT_TRUE(bad.malformed());

    Bytes many = reply;
    many[0] = 0xFF;  // count far beyond the records
    pwr::NameIdReplyReader greedy(many.data(), many.size());
    int n = 0;
    while (greedy.next(r)) ++n;
    // After two records the offset equals the length, so the third finds no room for its fixed
    // fields. That counts as malformed, because the count promised more.
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(greedy.malformed());
}

TEST(DriverRecord, HeaderIsLittleEndianFifteenBytes) {
    Bytes out;
    const uint8_t payload[2] = {0xAA, 0xBB};
    pwr::appendRecord(out, 0x0102030405060708ull, 0x0A0B, 1, 2, 3, payload, 2);
    // Time stamp in bytes 0-7, CPU in 8-9, three ids in 10-12, and the payload length 2 in 13-14.
    // The payload follows with no padding.
    EXPECT_EQ(out, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0x0B, 0x0A, 1, 2, 3, 2, 0, 0xAA, 0xBB}));
    hx_driver_msg header{};
    pwr::decodeRecordHeader(out.data(), header);
    EXPECT_EQ(static_cast<uint64_t>(header.tsc), 0x0102030405060708ull);
    EXPECT_EQ(static_cast<uint16_t>(header.cpuidx), 0x0A0B);
    EXPECT_EQ(static_cast<uint16_t>(header.payloadLength), 2);
    EXPECT_EQ(pwr::driverVersionText(pwr::driverVersion(2, 16, 12)), "2.16.12");
}

}  // namespace
