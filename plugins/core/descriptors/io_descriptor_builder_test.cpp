/*
 * Checks the I/O descriptor builders byte by byte: an operation is made from text settings, turned
 * into a driver record, and the record is compared as hex text with an expected image. The
 * table-driven test runs each case against a simulated driver with known collector ids and a fake
 * register file that answers the PCI base-address reads, and it also looks for the expected log
 * message. Separate tests cover operations whose kind and class disagree, collectors the driver
 * lacks, and the one- or two-register reading of a base address. The simulated driver and the
 * register file must be in place before a descriptor is built, because neither is passed to the
 * builder.
 */
#include "descriptors/io_descriptor_builder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <memory>

#include "base/test_loggers.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/testing/register_file_collector.h"
#include "operations/tp_operation.h"
#include "pmt/aggr_telem_operation.h"
#include "simdriver/simulated_driver.h"
#include "log_expectation.h"

namespace {

using Settings = std::vector<std::pair<const char*, const char*>>;
using Factory = std::function<HWOperation*()>;

// A driver whose collectors have ids 0x21.. so that every id in an image is distinct.
const char* c_collectors = R"({"MSR": 33, "PCI": 34, "MMIO": 35, "IPC": 36, "CONFIGDB": 37, "TELEM": 38,
    "PCH-MAILBOX": 39, "MAILBOX": 40, "PMT": 41, "WAKEUP": 42, "PROC-NAME": 43, "WAKELOCK": 44})";

// Keeps a simulated driver installed for one scope. The transport is global state, so two of these
// must not overlap: the first destructor to run would remove the driver for both.
class DriverWithCollectors {
public:
    // The text is pasted unquoted into the profile, so it must be a complete JSON object that maps
    // collector names to ids.
    explicit DriverWithCollectors(const std::string& collectors) {
        std::string error;
        auto driver = hxsim::SimulatedDriver::fromProfileText(
            R"({"cpuid": {"cpus": 1, "leaves": []}, "driver": {"names": {"collectors": )" + collectors + "}}}", error);
        // A fatal assertion returns from the function and cannot be used in a constructor, so a
        // profile that fails to parse is reported here and execution goes on.
        EXPECT_TRUE(driver) << error;
        pwr::installDriverTransport(driver);
        driverConnection().finalize();
    }
    ~DriverWithCollectors() {
        // The connection is finalized while the simulated driver is still installed; only then is
        // the transport taken away.
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
    }
};

// Hex bytes separated by blanks; "*n" stands for n zero bytes.
std::string image(const std::string& text) {
    // The blanks are dropped, so "21 00 *2" becomes "21000000", the same unbroken form that hex()
    // gives.
    std::string out;
    std::istringstream in(text);
    std::string piece;
    while (in >> piece) {
        if (piece[0] == '*') {
            // A star must be followed by a number, since std::stoi throws without one; "*0" adds
            // nothing.
            for (int i = std::stoi(piece.substr(1)); i > 0; --i) out += "00";
        } else {
            out += piece;
        }
    }
    return out;
}

// Encodes the record and writes two digits per byte, high half first, so 0x2f gives "2f". The
// digits are lower case and the comparison is textual, so expected images must use lower case too.
std::string hex(const pwr::hx_driver_io_descriptor& d) {
    uint8_t bytes[pwr::hx_driver_io_descriptor::c_size];
    d.encode(bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One row of the table: how to make the operation, the settings applied to it in order, and what
// the build must return, write and log.
struct DescriptorCase {
    const char* label;
    Factory make;
    Settings settings;
    // Compared exactly, not just as zero or non-zero, which pins the 1 that a failed mailbox build
    // returns against the -1 of the other failing rows.
    int result;
    const char* bytes;     // the whole 58-byte record when the build succeeds
    const char* message;   // expected in the logs ("" for none checked)
};

// GoogleTest finds this by argument type and prints the label for a failing case instead of a dump
// of the structure's bytes.
void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.label; }

// The table holds factories, not operations, so each test gets a new object without settings left
// from another case. The caller owns the returned pointer.
Factory msr = [] { return new MSROperation(); };
Factory mmio = [] { return new MMIOOperation(); };
Factory pci = [] { return new PCIOperation(); };
Factory ipc = [] { return new IPCOperation(); };
Factory configdb = [] { return new CONFIGDBOperation(); };
Factory aggr = [] { return new AggrTelemOperation(); };
Factory telem = [] { return new TelemOperation(); };
Factory pch = [] { return new PCHMailboxOperation(); };
Factory mailbox = [] { return new MailboxOperation(); };
// The lambda keeps only the pointer, so the name must outlive the factory; the string literals in
// the table do.
Factory tracepoint(const char* name) {
    return [name] { return new TPOperation(name); };
}

// An image is 6 header bytes (collector id, access, width, two bytes each, low byte first), 36
// bytes of address fields, then 8 of value and 8 of mask. In the MSR rows access is 0 for a read,
// 1 for a write and 2 once a non-zero mask is set, even without a value. CONFIGDB port 0x12 and
// offset 0x34 pack into 0x101234F0, stored as f0 34 12 10. The chipset mailbox masks 0xFE000123
// with 0xFFFFF000 and adds 0x10, giving 0xFE000010.
const DescriptorCase c_cases[] = {
    {"msr read", msr, {{"ADDRESS", "0x611"}}, 0, "21 00 00 00 08 00 11 06 *6 *28 *8 *8", ""},
    {"msr masked write", msr, {{"ADDRESS", "0x1B1"}, {"VALUE", "5"}, {"VALUE-MASK", "0xF"}, {"TYPE", "CORE"}}, 0,
     "21 00 02 00 08 00 b1 01 *6 *28 05 *7 0f *7", ""},
    {"msr write, zero mask", msr, {{"ADDRESS", "0x1B1"}, {"VALUE", "3"}, {"VALUE-MASK", "0"}}, 0,
     "21 00 01 00 08 00 b1 01 *6 *28 03 *7 *8", ""},
    {"msr mask without value", msr, {{"ADDRESS", "0x10"}, {"VALUE-MASK", "0xFF"}}, 0,
     "21 00 02 00 08 00 10 *7 *28 *8 ff *7", ""},
    {"msr without address", msr, {}, -1, "", "cannot perform MSR operations without an address!"},
    {"mmio read", mmio, {{"ADDRESS", "0xFED15000"}}, 0, "23 00 00 00 04 00 00 00 00 00 00 50 d1 fe *4 *24 *8 *8", ""},
    {"mmio gbe write from a bar", mmio,
     {{"BUS", "0"}, {"DEVICE", "4"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x10"}, {"ADDR-OFFSET", "0x5000"},
      {"VALUE", "7"}, {"GBE", "1"}},
     0, "23 00 00 00 04 00 01 00 00 00 04 50 d1 fe *4 *24 07 *7 ff ff ff ff ff ff ff ff",
     "WARNING: MMIO mask = 0x0, offset = 0x5000\n"},
    {"mmio masked write", mmio, {{"ADDRESS", "0x1000"}, {"VALUE", "0xAB"}, {"VALUE-MASK", "0xF0"}}, 0,
     "23 00 01 00 04 00 00 00 00 00 00 10 *6 *24 ab *7 f0 *7", ""},
    {"mmio offset without bar", mmio, {{"ADDR-OFFSET", "0x10"}}, -1, "", "pci key set for MMIO operation"},
    {"mmio without address", mmio, {}, -1, "", "CANNOT perform an MMIO read without a base address"},
    {"mmio 8-byte write", mmio, {{"ADDRESS", "0x1000"}, {"VALUE", "1"}, {"SIZE", "8"}}, -1, "",
     "ERROR: Invalid MMIO write size = 8, expected 4\n"},
    {"mmio 2-byte read", mmio, {{"ADDRESS", "0x1000"}, {"SIZE", "2"}}, -1, "",
     "ERROR: Invalid MMIO read size = 2, expected 4 or 8\n"},
    {"mmio unreadable bar", mmio, {{"BUS", "0"}, {"DEVICE", "9"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x10"}}, -1, "",
     "couldn't retrieve an MMIO base address from PCI B/D/F/O = 0.9.0.16!"},
    {"pci 8-byte read", pci, {{"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"OFFSET", "0x40"}, {"SIZE", "8"}}, 0,
     "22 00 00 00 08 00 00 00 00 00 1f 00 00 00 02 00 00 00 40 00 00 00 *20 *8 *8", ""},
    {"pci write without mask", pci,
     {{"BUS", "1"}, {"DEVICE", "2"}, {"FUNCTION", "3"}, {"OFFSET", "4"}, {"VALUE", "0xAB"}}, 0,
     "22 00 01 00 04 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 *20 ab *7 ff ff ff ff ff ff ff ff", ""},
    {"pci masked write", pci,
     {{"BUS", "1"}, {"DEVICE", "2"}, {"FUNCTION", "3"}, {"OFFSET", "4"}, {"VALUE", "0x100"}, {"VALUE-MASK", "0xFF00"}},
     0, "22 00 01 00 04 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 *20 00 01 *6 00 ff *6", ""},
    {"pci without offset", pci, {{"BUS", "1"}, {"DEVICE", "2"}, {"FUNCTION", "3"}}, -1, "",
     "WARNING: \"PCI\" operation reqiures B/D/F/O to be set!"},
    {"ipc", ipc, {{"ADDRESS", "0x1000"}, {"COMMAND", "0x1F"}, {"SUB-COMMAND", "2"}}, 0,
     "24 00 00 00 04 00 1f 00 02 00 00 10 *6 *24 *8 *8", ""},
    {"ipc without address", ipc, {{"COMMAND", "5"}}, 0, "24 00 00 00 04 00 05 00 00 00 *8 *24 *8 *8",
     "WARNING: NO DATA ADDRESS specified for IPC operation!\n"},
    {"configdb port and offset", configdb, {{"PORT", "0x12"}, {"OFFSET", "0x34"}}, 0,
     "25 00 00 00 04 00 f0 34 12 10 *32 *8 *8", ""},
    {"configdb address", configdb, {{"ADDRESS", "0x10AB00F0"}}, 0, "25 00 00 00 04 00 f0 00 ab 10 *32 *8 *8", ""},
    {"configdb port only", configdb, {{"PORT", "0x12"}}, -1, "",
     "1ERROR: a valid OFFSET MUST be specified for CONFIGDB because NO ADDRESS was specified!\n"},
    {"configdb nothing", configdb, {}, -1, "",
     "1ERROR: a valid PORT MUST be specified for CONFIGDB because NO ADDRESS was specified!\n"},
    {"aggregated telemetry", aggr, {{"GUID", "0x1234"}, {"ENDPOINT-ID", "3"}, {"SAMPLE-ID", "7"}}, 0,
     "29 00 00 00 08 00 *8 07 00 00 00 34 12 00 00 03 00 *18 *8 *8", ""},
    {"aggregated telemetry without sample", aggr, {{"GUID", "0x1234"}, {"ENDPOINT-ID", "3"}}, -1, "",
     "WARNING: Feature 'feature-x' will not be collected since the required information is not available!\n"},
    {"aggregated telemetry without guid", aggr, {{"ENDPOINT-ID", "3"}, {"SAMPLE-ID", "7"}}, -1, "",
     "was not specified in AggrTelem operation: AGGR-TELEM"},
    {"telem scaled", telem, {{"ID", "12 / 4"}, {"UNIT", "PMC"}}, 0, "26 00 00 00 08 00 0c 00 01 2f 04 00 *30 *8 *8", ""},
    {"telem plain", telem, {{"ID", "0x0C"}, {"UNIT", "PUNIT"}}, 0, "26 00 00 00 08 00 0c 00 00 58 00 00 *30 *8 *8", ""},
    {"telem zero scale", telem, {{"ID", "12/0"}, {"UNIT", "PMC"}}, 0, "26 00 00 00 08 00 0c 00 01 2f 00 00 *30 *8 *8",
     "Telem ID scaling value warning: Ignoring scaling value of 0 for ID: 12\n"},
    {"telem bad operator", telem, {{"ID", "12 - 4"}, {"UNIT", "PMC"}}, -1, "",
     "1ERROR: found invalid scaling operator '-'in ID: 12\n"},
    {"telem too large", telem, {{"ID", "70000"}, {"UNIT", "PMC"}}, -1, "",
     "Telem value error: value 70000 is not between 0 and 65535"},
    {"telem no digits", telem, {{"ID", "abc"}, {"UNIT", "PMC"}}, -1, "", "could not parse value 'abc'"},
    {"telem lower-case unit", telem, {{"ID", "12"}, {"UNIT", "pmc"}}, -1, "",
     "UNIT not set/invalid for telemetry metric; ID = 12\n"},
    {"telem without id", telem, {{"UNIT", "PMC"}}, -1, "", "       ID fetch ERROR\n"},
    {"tracepoint", tracepoint("SCHED"), {}, 0, "2a 00 00 00 00 00 *36 *8 *8", ""},
    {"tracepoint with size", tracepoint("PROCESS_EXIT"), {{"SIZE", "16"}}, 0, "2b 00 00 00 10 00 *36 *8 *8", ""},
    {"tracepoint unknown", tracepoint("FOO"), {}, -1, "", ""},
    {"chipset mailbox", pch,
     {{"BUS", "0"}, {"DEVICE", "0x1F"}, {"FUNCTION", "2"}, {"BAR-OFFSET", "0x10"}, {"ADDR-MASK", "0xFFFFF000"},
      {"MTPMC-ADDR-OFFSET", "0x10"}, {"MSG-FULL-STS-ADDR-OFFSET", "0x18"}, {"MFPMC-ADDR-OFFSET", "0x20"},
      {"ADDRESS", "5"}},
     0, "27 00 00 00 04 00 10 00 00 fe *4 18 00 00 fe *4 20 00 00 fe *4 05 00 00 00 *8 *8 *8", ""},
    {"chipset mailbox incomplete", pch, {{"BUS", "0"}}, -1, "", "\"PCH Mailbox\" operation reqiures"},
    {"msr mailbox write", mailbox,
     {{"INTERFACE-OFFSET", "0x150"}, {"DATA-OFFSET", "0x151"}, {"COMMAND", "0x80000011"}, {"COMMAND-MASK", "0xFF"},
      {"RUN-BUSY-BIT", "31"}, {"MSR-TYPE", "1"}, {"VALUE", "9"}},
     0, "28 00 01 00 04 00 50 01 *6 51 01 *6 11 00 00 80 *4 ff *7 1f 00 01 00 09 *7 *8", ""},
    {"pci mailbox", mailbox,
     {{"INTERFACE-OFFSET", "0x5DA0"}, {"DATA-OFFSET", "0x5DA4"}, {"COMMAND", "1"}, {"COMMAND-MASK", "0xFF"},
      {"RUN-BUSY-BIT", "0x10031"}, {"BUS", "0"}, {"DEVICE", "4"}, {"FUNCTION", "0"}, {"BAR-OFFSET", "0x18"},
      {"ADDR-MASK", "0xFFFFFFFFFFFFF000"}},
     0, "28 00 00 00 04 00 a0 5d d1 fe 01 00 00 00 a4 5d d1 fe 01 00 00 00 01 *7 ff *7 31 00 00 00 *8 *8", ""},
    {"mailbox without bar", mailbox,
     {{"INTERFACE-OFFSET", "1"}, {"DATA-OFFSET", "2"}, {"COMMAND", "1"}, {"COMMAND-MASK", "1"}, {"RUN-BUSY-BIT", "1"}},
     1, "", "B/D/F, BAR-OFFSET, ADDR-MASK or MSR-TYPE in addition to INTERFACE-OFFSET,                  DATA-OFFSET"},
    {"ioctl takes the immediate path", [] { return new IOCTLOperation(7, "R"); }, {}, -1, "", ""},
};

class DescriptorImage : public ::testing::TestWithParam<DescriptorCase> {};

// Builds one case's descriptor and compares result, image and logs. The output capture, registers
// and driver are local objects, so they are torn down in reverse order after each case.
TEST_P(DescriptorImage, BuildsTheDriverRecord) {
    const DescriptorCase& c = GetParam();
    hxtest::ScopedEnvironment env(2);
    hxtest::RegisterFileCollector registers;
    // Read by the MMIO row that goes through a base-address register: without an address mask the
    // low bits stay, so 0xFED10004 plus 0x5000 gives 0xFED15004.
    registers.setPci(0, 4, 0, 0x10, 0xFED10004);
    registers.setPci(0, 4, 0, 0x18, 0xFED1000C);  // a 64-bit memory BAR
    // Upper half of the register pair that starts at 0x18. With it the base is 0x1FED10000, and
    // the PCI mailbox row's interface offset 0x5DA0 lands at 0x1FED15DA0.
    registers.setPci(0, 4, 0, 0x1C, 0x1);
    // The low bits 0x123 are set on purpose to show up in the image if the address mask were not
    // applied.
    registers.setPci(0, 0x1F, 2, 0x10, 0xFE000123);
    // Makes the base-address read of device 9 fail, which the unreadable-bar row needs; its
    // message gives the offset 0x10 in decimal, as 16.
    registers.failAt(hxtest::RegisterFileCollector::pciAddress(0, 9, 0, 0x10));
    DriverWithCollectors driver(c_collectors);

    std::unique_ptr<HWOperation> op(c.make());
    // A refused setting ends the test at once, since the build would otherwise run on a different
    // operation than the row describes.
    for (const auto& [key, value] : c.settings) ASSERT_EQ(op->set(key, value), 0) << key;
    pwr::hx_driver_io_descriptor d;
    // Read rows expect eight zero bytes at the end, so a builder that left this field alone would
    // show 5a at byte 50.
    d.write_mask = 0x5A;  // stale content of the caller's record
    // The feature name matters to the aggregated telemetry row without a sample id, whose warning
    // quotes it.
    EXPECT_EQ(getHXDriverIODescriptor(*op, d, "feature-x"), c.result);
    // After a failure the record's content is unspecified, so only the result and the logs are
    // checked.
    if (c.result == 0) {
        EXPECT_EQ(hex(d), image(c.bytes));
    }
    // Both streams are joined, so a row need not say which of them carries its message.
    const std::string logs = env.output.all() + env.error.all();
    EXPECT_TRUE(hxtest::logShows(logs, c.message));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorImage, ::testing::ValuesIn(c_cases),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "mmio 8-byte write" becomes "mmio_8_byte_write". Labels must still
                             // differ after this replacement, because duplicate test names are
                             // rejected.
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative values, which a plain char can hold.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// An operation that claims a kind without being of its class.
class Impostor : public HWOperation {
public:
    explicit Impostor(const std::string& kind) : HWOperation(kind, uint32_t{8}) { addValidKey("ADDRESS"); }
    pwr::Operation* clone() const override { return new Impostor(*this); }
};

// A kind string alone must not lead a builder to treat the object as a class it is not. The list
// mixes known kinds, a lower-case spelling and an unknown one.
TEST(DescriptorDispatch, KindAndClassMustAgree) {
    hxtest::ScopedEnvironment env(2);
    DriverWithCollectors driver(c_collectors);
    for (const char* kind : {"MSR", "msr", "TELEM", "MAILBOX", "OTHER"}) {
        Impostor op(kind);
        op.set("ADDRESS", "0x10");
        pwr::hx_driver_io_descriptor d;
        EXPECT_NE(getHXDriverIODescriptor(op, d, ""), 0) << kind;
    }
    // The refusal is silent: the caller learns of it from the return value alone.
    EXPECT_EQ(env.output.all() + env.error.all(), "");
}

// A collector the driver does not know fails the descriptor, except the telemetry
// one, whose id is written without a test.
TEST(DescriptorDispatch, CollectorUnknownToTheDriverFails) {
    hxtest::ScopedEnvironment env(2);
    // Only MSR has an id here; a lookup of another collector yields 0xFFFF, the 65535 seen in the
    // warning below.
    DriverWithCollectors driver(R"({"MSR": 1})");
    TelemOperation telem;
    telem.set("ID", "12");
    telem.set("UNIT", "PMC");
    pwr::hx_driver_io_descriptor d;
    EXPECT_EQ(getHXDriverIODescriptor(telem, d, ""), 0);
    EXPECT_EQ(d.collection_type, 0xFFFF);
    // Has to come before the PCI and PMT parts, which write to the same captured streams.
    EXPECT_EQ(env.output.all() + env.error.all(), "");
    PCIOperation pci;
    pci.set("BUS", "0");
    pci.set("DEVICE", "0");
    pci.set("FUNCTION", "0");
    pci.set("OFFSET", "0x10");
    // All four address settings are present, so the missing collector id is the only reason left
    // for the failure.
    EXPECT_EQ(getHXDriverIODescriptor(pci, d, ""), -1);
    EXPECT_NE(env.output.all().find("WARNING: invalid collector ID 65535 -- CANNOT create IODescriptor!\n"),
              std::string::npos);
    AggrTelemOperation pmt;
    pmt.set("GUID", "1");
    pmt.set("ENDPOINT-ID", "1");
    pmt.set("SAMPLE-ID", "1");
    EXPECT_EQ(getHXDriverIODescriptor(pmt, d, ""), -1);
    EXPECT_NE(env.error.all().find("ERROR: The PMT driver is not present on the system\n"), std::string::npos);
    // The known collector still works after the failures, with the same record reused, so the
    // earlier results come from the missing ids and not from a broken connection.
    MSROperation msr(0x10);
    EXPECT_EQ(getHXDriverIODescriptor(msr, d, ""), 0);
    EXPECT_EQ(d.collection_type, 1);
}

// One base-address read: the register contents at the offset and four bytes above it, the mask,
// the expected base and how many registers may be read.
struct BarCase {
    uint32_t device;
    uint32_t offset;
    uint32_t low;
    uint32_t high;
    uint64_t mask;
    uint64_t base;
    int reads;
};

// A mask within the low 32 bits, or a zero mask, costs one read. A wider mask joins both
// registers: 0x1 above 0xFED1000C, masked, gives 0x1FED10000. Register 0x10 of device 2 also
// depends on its type bits: 0xC0000004 takes the second read, 0xC0000000 does not, while the same
// value at 0x18 does.
TEST(PCIBarRead, OneOrTwoRegisters) {
    const BarCase cases[] = {
        {4, 0x10, 0xFED1000C, 0x1, 0xFFFFFFF0, 0xFED10000, 1},
        {4, 0x10, 0xFED1000C, 0x1, 0xFFFFFFFFFFFFFFF0, 0x1FED10000, 2},
        {4, 0x10, 0xFED1000C, 0x1, 0, 0xFED1000C, 1},
        {2, 0x10, 0xC0000004, 0x2, 0xFFFFFFFFFFFFFFF0, 0x2C0000000, 2},  // graphics BAR, 64-bit type
        {2, 0x10, 0xC0000000, 0x2, 0xFFFFFFFFFFFFFFF0, 0xC0000000, 1},   // graphics BAR, 32-bit type
        {2, 0x18, 0xC0000000, 0x2, 0xFFFFFFFFFFFFFFF0, 0x2C0000000, 2},  // other register of that device
    };
    hxtest::ScopedEnvironment env(2);
    for (const auto& c : cases) {
        // A new register file for each row starts the read count at zero and leaves no register
        // set by the row before.
        hxtest::RegisterFileCollector registers;
        registers.setPci(0, c.device, 0, c.offset, c.low);
        // Set even for rows that must not read it, so that a needless second read changes the
        // count, and a wrongly joined base changes the result.
        registers.setPci(0, c.device, 0, c.offset + 4, c.high);
        EXPECT_EQ(PCIBarRead(0, c.device, 0, c.offset, c.mask), c.base) << std::hex << c.offset << " " << c.mask;
        EXPECT_EQ(registers.reads(), c.reads);
    }
}

// The low register is readable and only the upper one fails. The result must be all ones, not a
// base made of the low half alone.
TEST(PCIBarRead, UnreadableRegisterGivesAllOnes) {
    hxtest::ScopedEnvironment env(2);
    hxtest::RegisterFileCollector registers;
    registers.setPci(0, 4, 0, 0x10, 0xFED1000C);
    registers.failAt(hxtest::RegisterFileCollector::pciAddress(0, 4, 0, 0x14));
    // The full mask reaches above bit 31 and so forces the second read. The message names the
    // register that failed, 0x14 or 20 in decimal, not the requested 0x10.
    EXPECT_EQ(PCIBarRead(0, 4, 0, 0x10, ~uint64_t{0}), ~uint64_t{0});
    EXPECT_NE(env.output.all().find("couldn't retrieve an MMIO base address from PCI B/D/F/O = 0.4.0.20!\n"),
              std::string::npos);
}

}  // namespace
