/*
 * Runs DriverConnection against replaced transports: a simulated driver built from profile text,
 * or one whose replies a test writes byte by byte. The parameterized test sends one sequence
 * (open, look up ids, translate buffers, read a register) through seven driver versions, since
 * buffer layout and aggregator support depend on the version. Other tests feed malformed tables,
 * refuse the open or single requests, and check what state the connection keeps afterwards. The
 * transport is process-wide, so it has to be installed before a connection first opens the device.
 * Number parsing is checked at the end on its own.
 */
#include "hxkernelcollector_plugin/driver_connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/test_loggers.h"
#include "driver/byte_order.h"
#include "simdriver/simulated_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Installs a transport for one test.
struct ScopedTransport {
    // Installing replaces whatever transport was there, so a second object in the same scope takes
    // over from the first.
    explicit ScopedTransport(std::shared_ptr<pwr::DriverTransport> t) { pwr::installDriverTransport(std::move(t)); }
    // Installing null takes the test's transport out again, so the next test does not inherit it.
    ~ScopedTransport() { pwr::installDriverTransport(nullptr); }
};

// Wraps the driver section in a profile with two CPUs and no CPUID leaves. A section that does not
// parse is reported with the parser's text, but the null pointer is still returned because EXPECT
// does not end the test.
std::shared_ptr<hxsim::SimulatedDriver> simulated(const std::string& driverSection) {
    std::string error;
    auto driver = hxsim::SimulatedDriver::fromProfileText(
        R"({"cpuid": {"cpus": 2, "leaves": []}, "driver": )" + driverSection + "}", error);
    EXPECT_TRUE(driver) << error;
    return driver;
}

// One driver version with the buffer length expected after translation and whether its aggregator
// list should be loaded.
struct VersionCase {
    const char* version;
    size_t translatedLength;  // header + 2 descriptors
    bool aggregatorsAsked;
};

class ConnectionAtVersion : public ::testing::TestWithParam<VersionCase> {};

// Opens the connection through getDriverVersion(), which also fills the name tables and endpoints
// checked next. It then translates two buffers and sends the second, so translation is tested by
// its size and by the driver understanding the result.
TEST_P(ConnectionAtVersion, TranslatesForTheDriverAndItsRepliesRoundTrip) {
    const VersionCase c = GetParam();
    hxtest::ScopedEnvironment env;
    auto driver = simulated(std::string(R"({"version": ")") + c.version + R"(",
        "names": {"collectors": {"MSR": 4, "PMT": 9}, "tracepoints": {"CONTEXT-SWITCH": 1}},
        "aggregators": [{"guid": "0x1234", "endpoint": 3}],
        "registers": [{"kind": "MSR", "address": "0x611", "value": 77}]})");
    ScopedTransport scoped(driver);
    DriverConnection connection;
    const uint64_t version = connection.getDriverVersion();
    EXPECT_EQ(pwr::driverVersionText(version), c.version);
    EXPECT_EQ(connection.getID("MSR", pwr::HX_NAME_ID_COLLECTOR), 4);
    EXPECT_EQ(connection.getID("CONTEXT-SWITCH", pwr::HX_NAME_ID_TRACEPOINT), 1);
    EXPECT_EQ(connection.getID("NOPE", pwr::HX_NAME_ID_COLLECTOR), 0xFFFF);
    EXPECT_EQ(env.env.getLoadedPMTEndpoints(0x1234).size(), c.aggregatorsAsked ? 1u : 0u);

    // The current layout has a 29-byte header and 58 bytes per descriptor, so two descriptors need
    // 145 bytes.
    std::vector<char> buffer(29 + 2 * 58, 0);
    // Bytes 24 and 25 of the header hold the descriptor count, which has to match the two
    // descriptors in the buffer.
    pwr::le::putU16(reinterpret_cast<uint8_t*>(buffer.data()) + 24, 2);
    ASSERT_TRUE(connection.translateDriverInterfaceBuffer(buffer));
    // For 2.0.0 the 145 bytes shrink to 27 + 2 * 30 = 87; for 2.16.12 they stay 145.
    EXPECT_EQ(buffer.size(), c.translatedLength);

    // An immediate read of one MSR in the driver's own layout.
    std::vector<char> immediate(29 + 58, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(immediate.data());
    pwr::le::putU16(bytes + 24, 1);
    // The descriptor starts at byte 29. Its first field is the collector id, 4 for MSR in the
    // profile above; the access type at offset 2 stays zero, which makes this a read.
    pwr::le::putU16(bytes + 29, 4);
    pwr::le::putU16(bytes + 29 + 4, 8);
    pwr::le::putU64(bytes + 29 + 6, 0x611);
    // Translation works in place and can shorten the vector, so the ioctl below must take its
    // length from the vector afterwards.
    ASSERT_TRUE(connection.translateDriverInterfaceBuffer(immediate));
    uint8_t value[8] = {};
    ASSERT_EQ(connection.do_ioctl(static_cast<int>(pwr::driver::c_reqImmediate), immediate.data(), immediate.size(),
                                  value, sizeof(value)),
              0);
    EXPECT_EQ(pwr::le::getU64(value), 77u);
    const auto requests = driver->requests();
    // The last recorded request equals the translated buffer byte for byte, so do_ioctl() passed
    // it on unchanged.
    EXPECT_EQ(requests.back().input, Bytes(immediate.begin(), immediate.end()));
}

// The versions sit where the layout changes. In this table the header grows from 27 to 29 bytes at
// 2.6.1, a descriptor grows through 30, 42, 50 and 58 bytes, and aggregators are loaded from
// 2.13.0 on.
INSTANTIATE_TEST_SUITE_P(Thresholds, ConnectionAtVersion,
                         ::testing::Values(VersionCase{"2.0.0", 27 + 2 * 30, false},
                                           VersionCase{"2.3.1", 27 + 2 * 42, false},
                                           VersionCase{"2.6.0", 27 + 2 * 50, false},
                                           VersionCase{"2.6.1", 29 + 2 * 50, false},
                                           VersionCase{"2.13.0", 29 + 2 * 50, true},
                                           VersionCase{"2.15.0", 29 + 2 * 58, true},
                                           VersionCase{"2.16.12", 29 + 2 * 58, true}));

// A transport whose replies a test writes by hand.
class ScriptedTransport : public pwr::DriverTransport {
public:
    // Gets the request number, the output buffer and its length; returns 0 or the errno value the
    // ioctl should fail with.
    std::function<int(uint32_t, uint8_t*, uint32_t)> reply;
    int open(const char*, int) override { return 42; }
    // Unpacks the argument block as the driver would and hands its output side to the reply. A
    // non-zero result becomes errno and -1, the convention of the system call.
    int ioctl(int, unsigned long request, void* argument) override {
        const auto arg = pwr::DriverIoctlArg::decode(static_cast<uint8_t*>(argument));
        const int result = reply(static_cast<uint32_t>(request),
                                 reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(arg.outAddress)), arg.outLength);
        if (result == 0) return 0;
        errno = result;
        return -1;
    }
    ssize_t read(int, void*, size_t) override { return 0; }
    int close(int) override { return 0; }
    int access(const char*, int) override { return 0; }
};

Bytes nameReply(std::vector<pwr::NameIdRecord> records) { return pwr::encodeNameIdReply(records); }

TEST(DriverConnection, NameTablesStopAtAForeignKindAndMalformedRepliesFail) {
    hxtest::ScopedEnvironment env;
    auto transport = std::make_shared<ScriptedTransport>();
    // The second record has kind 1 in a table asked for kind 2. PCI behind it has the right kind,
    // which shows that reading stops at the foreign record instead of skipping it.
    Bytes collectors = nameReply({{1, 2, "MSR"}, {2, 1, "WRONG"}, {3, 2, "PCI"}});
    // Captures by reference, so assigning to collectors further down changes what the next table
    // request receives.
    transport->reply = [&](uint32_t request, uint8_t* out, uint32_t length) {
        if (request == pwr::driver::c_reqVersion) {
            pwr::le::putU64(out, pwr::driverVersion(2, 16, 12));
        } else if (request == pwr::driver::c_reqNameIds + 2) {
            std::copy(collectors.begin(), collectors.end(), out);
        } else if (request == pwr::driver::c_reqAggregators) {
            // A count of 3 comes first, then records of 22 bytes each at offsets 4, 26 and 48.
            pwr::le::putU32(out, 3);
            _hx_aggregator_info info{};
            info.endpointId = 5;
            pwr::encodeAggregatorRecord(info, out + 4);  // guid 0: skipped
            info.guid = 0x77;
            pwr::encodeAggregatorRecord(info, out + 26);
            info.size = 9;
            pwr::encodeAggregatorRecord(info, out + 48);
        }
        (void)length;
        // Requests not handled above succeed with their output left untouched.
        return 0;
    };
    ScopedTransport scoped(transport);
    DriverConnection connection;
    // Opening fails because of the foreign record, yet the entry read before it stays in the map.
    EXPECT_EQ(connection.doDriverInit_i(true), -1);
    EXPECT_EQ(connection.nameMap(pwr::HX_NAME_ID_COLLECTOR).count("MSR"), 1u);
    EXPECT_EQ(connection.nameMap(pwr::HX_NAME_ID_COLLECTOR).count("PCI"), 0u);
    EXPECT_NE(env.output.all().find("incompatible name id type 1 received, MUST be 2!"), std::string::npos);

    collectors = nameReply({});  // count 0: the map stays as it was
    EXPECT_EQ(connection.retrieve_name_id_mapping_i(pwr::HX_NAME_ID_COLLECTOR), 0);
    EXPECT_EQ(connection.nameMap(pwr::HX_NAME_ID_COLLECTOR).size(), 1u);

    collectors = Bytes(pwr::driver::c_nameIdReplySize, 0x41);  // records running past the reply
    EXPECT_EQ(connection.retrieve_name_id_mapping_i(pwr::HX_NAME_ID_COLLECTOR), -1);
    // The connection holds three maps, for kinds 0 to 2, so kind 3 has to be refused before it is
    // used as an index.
    EXPECT_EQ(connection.retrieve_name_id_mapping_i(static_cast<pwr::hx_name_id_type>(3)), -1);

    // The load returns 0 and keeps the endpoints although the log reports that bar discovery
    // failed.
    EXPECT_EQ(connection.loadAggrTelemInfo(), 0);
    EXPECT_NE(env.output.all().find("Aggregate telemetry bar discovery failed."), std::string::npos);
    // Both records with guid 0x77 are listed under it, but they share endpoint 5, whose entry
    // keeps the later record with size 9.
    EXPECT_EQ(env.env.getLoadedPMTEndpoints(0x77).size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(env.env.pmtEndpointInfo.at(5).size), 9u);
}

TEST(DriverConnection, UnreachableDriverAndDeniedRequests) {
    hxtest::ScopedEnvironment env(1);
    ScopedTransport absent(simulated(R"({"faults": {"open_errno": 2}})"));
    DriverConnection closed;
    EXPECT_EQ(closed.getDriverVersion(), 0u);
    EXPECT_EQ(closed.getID("MSR", pwr::HX_NAME_ID_COLLECTOR), 0xFFFF);
    // A connection that cannot be opened gives -1, which callers can tell from the positive errno
    // value of a refused ioctl below.
    EXPECT_EQ(closed.do_ioctl(static_cast<int>(pwr::driver::c_reqPoll), nullptr, 0, nullptr, 0), -1);
    EXPECT_FALSE(closed.isDriverInitialized_i());

    // The profile refuses just the poll request with 13, so opening still works and the ioctl
    // itself returns EACCES.
    ScopedTransport denying(simulated(R"({"faults": {"request_errno": {"0x00006403": 13}}})"));
    DriverConnection connection;
    EXPECT_EQ(connection.do_ioctl(static_cast<int>(pwr::driver::c_reqPoll), nullptr, 0, nullptr, 0), EACCES);
    EXPECT_NE(env.error.all().find("ERROR: Attempt to access counter with invalid address or size denied!"),
              std::string::npos);
    connection.finalize();
    EXPECT_FALSE(connection.isDriverInitialized_i());
}

// A driver that opens but denies its version leaves no half-made connection
// behind: once access is granted, the same connection reaches the driver.
TEST(DriverConnection, ADeniedVersionLeavesNothingForTheNextAttempt) {
    hxtest::ScopedEnvironment env(1);
    DriverConnection connection;
    {
        // The device opens, but the version request is refused with 13.
        ScopedTransport denying(simulated(R"({"faults": {"request_errno": {"0x80086407": 13}}})"));
        EXPECT_EQ(connection.getDriverVersion(), 0u);
        // A descriptor kept here would make the connection count as open with version 0, and the
        // second attempt would not open the device again.
        EXPECT_FALSE(connection.isDriverInitialized_i());
    }
    ScopedTransport granting(simulated(R"({"version": "2.16.12"})"));
    EXPECT_EQ(pwr::driverVersionText(connection.getDriverVersion()), "2.16.12");
    EXPECT_TRUE(connection.isDriverInitialized_i());
}

// Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010" gives 8. 65535 is the
// largest value accepted.
TEST(ParseUint, AcceptsSixteenBitNumbersInAnyBase) {
    hxtest::ScopedEnvironment env(1);
    struct Case {
        const char* text;
        int result;
        unsigned long value;
        // The character the end pointer must stand on: for "0x10 / 4" the blank is skipped and '/'
        // is next, while 0 means the text was used up.
        char next;
    };
    for (const Case& c : {Case{"0", 0, 0, 0}, Case{"0x10 / 4", 0, 16, '/'}, Case{"65535", 0, 65535, 0},
                          Case{"010", 0, 8, 0}, Case{"65536", -1, 0, 0}, Case{"abc", -1, 0, 0}}) {
        unsigned long value = 0;
        char* end = nullptr;
        EXPECT_EQ(parseUint(c.text, &end, value), c.result) << c.text;
        // After a failure neither the value nor the end pointer is checked.
        if (c.result == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(*end, c.next) << c.text;
        }
    }
    EXPECT_NE(env.error.all().find("Telem value error: value 65536 is not between 0 and 65535"), std::string::npos);
    EXPECT_NE(env.error.all().find("could not parse value 'abc' (expected an integer)"), std::string::npos);
}

}  // namespace
