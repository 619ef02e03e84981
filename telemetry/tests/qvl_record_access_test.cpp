// Bundle getters: the order of their checks, their result codes, what they
// write, and the registry behind the description getters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "metric_description_registry.h"
#include "qvl.h"
#include "session_generation.h"

namespace {

using qv::core::MetricDescriptionRegistry;

// Gives each argument its own decimal digit, so that a mix-up shows in the result. With the
// accessor's contexts 1 and 2 and index 1 the sum is 2 * 100 + 1 * 10 + 1 = 211; swapped contexts
// would give 121.
uint64_t Word(uint64_t contextB, uint64_t contextA, uint32_t index) {
    return contextB * 100 + contextA * 10 + index;
}
// Sets bit 32 above a small low word. A getter with a 32-bit result must deliver just the low
// half: index 0 gives 4294967336 here and 40 at the caller.
uint64_t HighAndLow(uint64_t, uint64_t, uint32_t index) {
    return (uint64_t{1} << 32) | (40 + index);
}
// Names travel through the same 64-bit return type, as a pointer value. The literal has static
// storage, so the pointer stays valid after the call.
uint64_t NameText(uint64_t, uint64_t, uint32_t) {
    return reinterpret_cast<uintptr_t>("sample-name");
}

// Filled by position, so the entries must follow the field order of _qvlSampleGetters. Word stands
// where the full 64 bits are handed out, HighAndLow where the public getter narrows to 32.
const _qvlSampleGetters kGetters = {Word, Word, HighAndLow, HighAndLow, HighAndLow, NameText, Word};

// Bundles of each shape, stamped for the current session unless noted.
struct Bundles {
    // Completes and stamps a bundle before copying it, so that each variant starts from a valid
    // header and differs from its source in one respect.
    Bundles() {
        MetricDescriptionRecord description;
        description.id = 11;
        description.name = "a";
        description.device = "dev";
        description.pid = 77;
        registry.Register(description);
        description.name = "b";
        // Second registration under id 11: the name "b" must not replace "a".
        registry.Register(description);

        // Each record holds id, timestamp, duration and value. Just id 11 is registered, so the
        // description getters answer 25 for the records at index 1 and 2.
        metrics.records = {{11, 100, 5, 1.5}, {12, 200, 6, 2.5}, {13, 300, 7, 3.5}};
        metrics.count = 3;
        metrics.registry = &registry;
        qv::StampBundleHeader(&metrics);

        noRegistry = metrics;
        noRegistry.registry = nullptr;
        unstamped = metrics;
        std::memset(unstamped.magic, 0, 4);
        stale = metrics;
        stale.generation = qv::CurrentSessionGeneration() + 1;

        samples.kind = kQvlBundleKindSamples;
        samples.count = 2;
        samples.sampleAccessor = &accessor;
        qv::StampBundleHeader(&samples);
        noAccessor = samples;
        noAccessor.sampleAccessor = nullptr;

        // A count that claims more records than the bundle holds.
        pastTheRecords = metrics;
        // Index 2 is below the count of 3 but past the two remaining records, so a check against
        // the count alone would read beyond them.
        pastTheRecords.records.pop_back();

        // Neither metrics nor samples. The record is filled in so that a refusal can come from the
        // kind alone.
        otherKind.kind = 2;
        otherKind.count = 1;
        otherKind.records = {{11, 1, 1, 1.0}};
        qv::StampBundleHeader(&otherKind);
    }

    // The bundles point to this registry and to the accessor below, so a Bundles object must stay
    // where it was built: a copy would still point into the original.
    MetricDescriptionRegistry registry;
    _qvlSampleAccessor accessor{1, 2, &kGetters};
    _qvlDataBundle metrics, noRegistry, unstamped, stale, pastTheRecords, samples, noAccessor, otherKind;
};

struct GetterCase {
    const char* label;
    std::function<qv_result_t(Bundles&, std::string& written)> call;
    qv_result_t code;
    std::string written;  // "-" when nothing may be written
};

// Wraps a numeric getter as a table entry. The bundle is given as a pointer to member because the
// rows are built before the Bundles object of a test exists; the template covers getters of
// different result types.
template <typename T>
std::function<qv_result_t(Bundles&, std::string&)> Number(qv_result_t (*getter)(_qvlDataBundle*, uint32_t, T*),
                                                          _qvlDataBundle Bundles::*bundle, uint32_t index) {
    return [=](Bundles& b, std::string& written) {
        T value{};
        const T untouched = value;
        const qv_result_t rc = getter(&(b.*bundle), index, &value);
        // Zero with a code other than 0 and 25 counts as nothing written. Code 25 does write a
        // zero, so it is shown as "0"; a failing getter that stored another number shows that
        // number and fails its row. std::to_string gives a double six decimals, hence "3.500000".
        written = value == untouched && rc != 0 && rc != 25 ? "-" : std::to_string(value);
        return rc;
    };
}

std::function<qv_result_t(Bundles&, std::string&)> Text(qv_result_t (*getter)(_qvlDataBundle*, uint32_t, const char**),
                                                        _qvlDataBundle Bundles::*bundle, uint32_t index) {
    return [=](Bundles& b, std::string& written) {
        // Null at the start tells an untouched output from an empty string: code 25 writes "",
        // while codes 2 and 24 leave null and yield "-".
        const char* text = nullptr;
        const qv_result_t rc = getter(&(b.*bundle), index, &text);
        written = text == nullptr ? "-" : text;
        return rc;
    };
}

class Getters : public ::testing::TestWithParam<GetterCase> {};

TEST_P(Getters, CodeAndOutput) {
    Bundles bundles;
    std::string written;
    EXPECT_EQ(GetParam().call(bundles, written), GetParam().code);
    EXPECT_EQ(written, GetParam().written);
}

// The rows also fix the order of the checks. A null output on a bundle of the wrong kind gives 2,
// not 24, so the arguments are checked before the kind. Without a registry the descriptor getter
// answers 25, while the value is still read. The count getter accepts a bundle of an unknown kind,
// which the record getters refuse with 24.
INSTANTIATE_TEST_SUITE_P(
    Table, Getters,
    ::testing::Values(
        GetterCase{"countNullBundle", [](Bundles&, std::string& w) { uint32_t c = 0; w = "-"; return qvlDataBundleGetCount(nullptr, &c); }, 2, "-"},
        GetterCase{"countNullOut", [](Bundles& b, std::string& w) { w = "-"; return qvlDataBundleGetCount(&b.metrics, nullptr); }, 2, "-"},
        GetterCase{"countStamped", [](Bundles& b, std::string& w) { uint32_t c = 0; auto rc = qvlDataBundleGetCount(&b.metrics, &c); w = std::to_string(c); return rc; }, 0, "3"},
        GetterCase{"countUnstamped", [](Bundles& b, std::string& w) { uint32_t c = 0; auto rc = qvlDataBundleGetCount(&b.unstamped, &c); w = c ? "?" : "-"; return rc; }, 2, "-"},
        GetterCase{"countStale", [](Bundles& b, std::string& w) { uint32_t c = 0; auto rc = qvlDataBundleGetCount(&b.stale, &c); w = c ? "?" : "-"; return rc; }, 2, "-"},
        GetterCase{"countOtherKind", [](Bundles& b, std::string& w) { uint32_t c = 0; auto rc = qvlDataBundleGetCount(&b.otherKind, &c); w = std::to_string(c); return rc; }, 0, "1"},
        GetterCase{"valueLastIndex", Number(qvlRecordGetValue, &Bundles::metrics, 2), 0, "3.500000"},
        GetterCase{"valueIndexEqualsCount", Number(qvlRecordGetValue, &Bundles::metrics, 3), 2, "-"},
        GetterCase{"valueStale", Number(qvlRecordGetValue, &Bundles::stale, 0), 2, "-"},
        GetterCase{"valuePastTheRecords", Number(qvlRecordGetValue, &Bundles::pastTheRecords, 2), 2, "-"},
        GetterCase{"unitPastTheRecords", Text(qvlRecordGetUnit, &Bundles::pastTheRecords, 2), 2, "-"},
        GetterCase{"timestamp", Number(qvlRecordGetTimestamp, &Bundles::metrics, 1), 0, "200"},
        GetterCase{"duration", Number(qvlRecordGetDuration, &Bundles::metrics, 1), 0, "6"},
        GetterCase{"nameFirstRegistrationWins", Text(qvlRecordGetName, &Bundles::metrics, 0), 0, "a"},
        GetterCase{"device", Text(qvlRecordGetDevice, &Bundles::metrics, 0), 0, "dev"},
        GetterCase{"unitEmpty", Text(qvlRecordGetUnit, &Bundles::metrics, 0), 0, ""},
        GetterCase{"pidRegistered", Number(qvlRecordGetPid, &Bundles::metrics, 0), 0, "77"},
        GetterCase{"nameUnregistered", Text(qvlRecordGetName, &Bundles::metrics, 1), 25, ""},
        GetterCase{"processNameUnregistered", Text(qvlRecordGetProcessName, &Bundles::metrics, 2), 25, ""},
        GetterCase{"pidUnregistered", Number(qvlRecordGetPid, &Bundles::metrics, 1), 25, "0"},
        GetterCase{"descriptorNoRegistry", Text(qvlRecordGetDescriptor, &Bundles::noRegistry, 0), 25, ""},
        GetterCase{"valueNoRegistry", Number(qvlRecordGetValue, &Bundles::noRegistry, 0), 0, "1.500000"},
        GetterCase{"ipOnMetrics", Number(qvlRecordGetIp, &Bundles::metrics, 0), 24, "-"},
        GetterCase{"valueOnSamples", Number(qvlRecordGetValue, &Bundles::samples, 0), 24, "-"},
        GetterCase{"deviceOnSamples", Text(qvlRecordGetDevice, &Bundles::samples, 0), 24, "-"},
        GetterCase{"wrongKindNullOut", [](Bundles& b, std::string& w) { w = "-"; return qvlRecordGetIp(&b.metrics, 0, nullptr); }, 2, "-"},
        GetterCase{"nameOtherKind", Text(qvlRecordGetName, &Bundles::otherKind, 0), 24, "-"},
        GetterCase{"valueOtherKind", Number(qvlRecordGetValue, &Bundles::otherKind, 0), 24, "-"},
        GetterCase{"pidOtherKind", Number(qvlRecordGetPid, &Bundles::otherKind, 0), 24, "-"},
        GetterCase{"nameWithoutAccessor", Text(qvlRecordGetName, &Bundles::noAccessor, 0), 2, "-"},
        GetterCase{"tscWithoutAccessor", Number(qvlRecordGetTsc, &Bundles::noAccessor, 0), 2, "-"},
        GetterCase{"ipArgumentOrder", Number(qvlRecordGetIp, &Bundles::samples, 1), 0, "211"},
        GetterCase{"tsc", Number(qvlRecordGetTsc, &Bundles::samples, 0), 0, "210"},
        GetterCase{"sampleAfterValue", Number(qvlRecordGetSampleAfterValue, &Bundles::samples, 1), 0, "211"},
        GetterCase{"tidLow32", Number(qvlRecordGetTid, &Bundles::samples, 1), 0, "41"},
        GetterCase{"pidLow32", Number(qvlRecordGetPid, &Bundles::samples, 0), 0, "40"},
        GetterCase{"cpuLow32", Number(qvlRecordGetCpu, &Bundles::samples, 1), 0, "41"},
        GetterCase{"sampleName", Text(qvlRecordGetName, &Bundles::samples, 0), 0, "sample-name"},
        GetterCase{"sampleIndexEqualsCount", Number(qvlRecordGetIp, &Bundles::samples, 2), 2, "-"}),
    [](const ::testing::TestParamInfo<GetterCase>& info) { return std::string(info.param.label); });

TEST(SessionGeneration, BumpMakesStampedBundlesStale) {
    _qvlDataBundle bundle;
    bundle.count = 1;
    qv::StampBundleHeader(&bundle);
    qv::StampBundleHeader(nullptr);
    EXPECT_EQ(std::memcmp(bundle.magic, "BDVQ", 4), 0);
    uint32_t count = 0;
    EXPECT_EQ(qvlDataBundleGetCount(&bundle, &count), 0);
    // The bundle itself is not touched; the generation moves on and the same call turns from 0 to
    // 2. The generation belongs to no object of this test, so it also moves for tests run later in
    // the process, which stamp their own bundles afresh.
    qv::BumpSessionGeneration();
    EXPECT_EQ(qvlDataBundleGetCount(&bundle, &count), 2);
}

TEST(MetricDescriptionRegistry, ClearForgetsEveryDescription) {
    MetricDescriptionRegistry registry;
    MetricDescriptionRecord description;
    description.id = 5;
    EXPECT_EQ(registry.Register(description), 0);
    // The lookup has to work before Clear, or the null after it would prove nothing.
    ASSERT_NE(registry.Find(5), nullptr);
    registry.Clear();
    EXPECT_EQ(registry.Find(5), nullptr);
}

}  // namespace
