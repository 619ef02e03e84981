/*
 * Feeds canned records through the accessor interface and checks which snapshots SnapshotBuilder
 * makes of them. Each test describes its records as optionals, the accessor turns these into
 * getter results, and Build runs the builder once over them. The cases cover a full copy, records
 * that are dropped, fields that fall back to their defaults, and bundles that give nothing at all.
 */
#include "snapshot_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qvmon {
namespace {

// One canned record; an empty optional makes that getter fail.
struct CannedRecord {
    // An optional that holds nullptr is a third case besides a value and a failure: the getter
    // succeeds but delivers a null pointer. The defaults make a record whose getters all succeed.
    std::optional<const char*> name = "m";
    std::optional<double> value = 1.0;
    std::optional<const char*> device = "dev";
    std::optional<const char*> unit = "W";
    std::optional<const char*> process = "proc";
    std::optional<const char*> descriptor = "desc";
    std::optional<std::uint64_t> timestamp = 10;
    std::optional<std::uint64_t> duration = 20;
    std::optional<std::uint32_t> pid = 30;
};

class CannedAccessor : public IRecordAccessor {
public:
    CannedAccessor(std::vector<CannedRecord> records, qv_result_t count_result = 0)
        : records_(std::move(records)), count_result_(count_result) {}
    // Points at a counter owned by the test, because the accessor itself disappears into the
    // builder; null switches counting off.
    int* count_calls = nullptr;

    // The count is written even when count_result reports a failure, so a builder that ignored the
    // result would go on to read records.
    qv_result_t GetCount(_qvlDataBundle*, std::uint32_t* count) override {
        if (count_calls != nullptr) ++*count_calls;
        *count = static_cast<std::uint32_t>(records_.size());
        return count_result_;
    }
    qv_result_t GetName(_qvlDataBundle*, std::uint32_t i, const char** out) override {
        return Put(records_[i].name, out);
    }
    qv_result_t GetDevice(_qvlDataBundle*, std::uint32_t i, const char** out) override {
        return Put(records_[i].device, out);
    }
    qv_result_t GetUnit(_qvlDataBundle*, std::uint32_t i, const char** out) override {
        return Put(records_[i].unit, out);
    }
    qv_result_t GetProcessName(_qvlDataBundle*, std::uint32_t i, const char** out) override {
        return Put(records_[i].process, out);
    }
    qv_result_t GetDescriptor(_qvlDataBundle*, std::uint32_t i, const char** out) override {
        return Put(records_[i].descriptor, out);
    }
    qv_result_t GetValue(_qvlDataBundle*, std::uint32_t i, double* out) override { return Put(records_[i].value, out); }
    qv_result_t GetTimestamp(_qvlDataBundle*, std::uint32_t i, std::uint64_t* out) override {
        return Put(records_[i].timestamp, out);
    }
    qv_result_t GetDuration(_qvlDataBundle*, std::uint32_t i, std::uint64_t* out) override {
        return Put(records_[i].duration, out);
    }
    qv_result_t GetPid(_qvlDataBundle*, std::uint32_t i, std::uint32_t* out) override {
        return Put(records_[i].pid, out);
    }

private:
    // Shared by all the per-record getters, so text and numbers fail in the same way: a
    // value-initialised output and a nonzero result.
    template <typename T>
    static qv_result_t Put(const std::optional<T>& value, T* out) {
        if (!value) {
            *out = T{};  // a failing getter may still write; the builder must not keep it
            return 25;
        }
        *out = *value;
        return 0;
    }
    std::vector<CannedRecord> records_;
    qv_result_t count_result_;
};

_qvlDataBundle* const kBundle = reinterpret_cast<_qvlDataBundle*>(0x1000);

std::vector<MetricSnapshot> Build(std::vector<CannedRecord> records, qv_result_t count_result = 0) {
    SnapshotBuilder builder(std::make_unique<CannedAccessor>(std::move(records), count_result));
    return builder.BuildFromBundle(kBundle);
}

// The numeric defaults differ (10, 20, 30), as do the texts, so two fields swapped in the copy
// would show.
TEST(SnapshotBuilder, CopiesEveryField) {
    const auto result = Build({CannedRecord{}});
    ASSERT_EQ(result.size(), 1u);
    const MetricSnapshot& s = result[0];
    EXPECT_EQ(s.name, "m");
    EXPECT_EQ(s.entity, "dev");
    EXPECT_EQ(s.unit, "W");
    EXPECT_EQ(s.process_name, "proc");
    EXPECT_EQ(s.descriptor, "desc");
    EXPECT_EQ(s.value, 1.0);
    EXPECT_EQ(s.timestamp_ns, 10u);
    EXPECT_EQ(s.duration_ns, 20u);
    EXPECT_EQ(s.pid, 30u);
}

// Name and value are required, the rest is optional. Of the seven records, those with a failing
// name, a null name or a failing value are dropped, which leaves four in their original order. An
// empty name is still a name, and the two equal twins both stay, since the builder does not merge
// duplicates.
TEST(SnapshotBuilder, UnusableRecordsAreSkippedAndOptionalFieldsStayDefault) {
    CannedRecord no_name;
    no_name.name.reset();
    CannedRecord null_name;
    null_name.name = nullptr;
    CannedRecord no_value;
    no_value.value.reset();
    CannedRecord empty_name;
    empty_name.name = "";
    CannedRecord partial;
    partial.name = "partial";
    partial.unit.reset();
    // Null from a successful getter must end up as an empty entity, just as the failing unit
    // getter leaves an empty unit.
    partial.device = nullptr;
    partial.timestamp.reset();
    partial.pid.reset();
    CannedRecord twin;
    const auto result = Build({twin, no_name, null_name, no_value, empty_name, partial, twin});
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0].name, "m");
    EXPECT_EQ(result[1].name, "");
    EXPECT_EQ(result[2].name, "partial");
    EXPECT_EQ(result[2].unit, "");
    EXPECT_EQ(result[2].entity, "");
    EXPECT_EQ(result[2].timestamp_ns, 0u);
    EXPECT_EQ(result[2].pid, 0u);
    EXPECT_EQ(result[2].descriptor, "desc");
    EXPECT_EQ(result[2].duration_ns, 20u);
    EXPECT_EQ(result[3].name, "m");
}

TEST(SnapshotBuilder, NullBundleFailingOrZeroCountGiveNothing) {
    EXPECT_TRUE(Build({}).empty());
    // The accessor reports one good record here, but the count call fails with 2, so that record
    // must not be read.
    EXPECT_TRUE(Build({CannedRecord{}}, 2).empty());
    int calls = 0;
    auto accessor = std::make_unique<CannedAccessor>(std::vector<CannedRecord>{CannedRecord{}});
    // Has to be set before the move below, after which the test no longer holds the accessor.
    accessor->count_calls = &calls;
    SnapshotBuilder builder(std::move(accessor));
    EXPECT_TRUE(builder.BuildFromBundle(nullptr).empty());
    // A null bundle is turned away before the accessor is even asked for the count.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qvmon
