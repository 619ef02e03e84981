/*
 * Checks the settings of a located operation, the content and order of its metadata, and one-shot
 * reads over none, one and several endpoints. The reads run against a register file collector that
 * supplies both the counter locations and the sample values. Locations must be registered before a
 * reader is built, because the reader looks them up once, in its constructor.
 */
#include "pmt/aggr_telem_operation.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "operations/testing/register_file_collector.h"
#include "system/message_metadata.h"

namespace {

TEST(AggrTelemOperation, LocatedOperationSettings) {
    hxtest::ScopedEnvironment scope(2);
    const AggrTelemOperation op("PKG_ENERGY", "", pwr::AggrTelemCounterInfo{0x1234, 3, 7, ""});
    EXPECT_EQ(op.getType(), "AGGR-TELEM");
    EXPECT_EQ(op.getSize(), 8u);
    // Settings hold decimal text: 0x1234 is 4660.
    EXPECT_EQ(op.getSetting("GUID"), "4660");
    EXPECT_EQ(op.getSetting("ENDPOINT-ID"), "3");
    EXPECT_EQ(op.getSetting("SAMPLE-ID"), "7");
    EXPECT_FALSE(op.hasSetting("BIT-RANGE"));
    EXPECT_EQ(op.getSetting("COUNTER-NAME"), "PKG_ENERGY");
    EXPECT_TRUE(op.hasSetting("COUNTER-FIELD-NAME"));
    EXPECT_EQ(op.getCounterFieldName(), "");
    // 99 is a marker: get must fail for a setting that was not made and leave the target as it
    // was.
    uint16_t id = 99;
    EXPECT_FALSE(op.get<unsigned short>("DIVIDER", id));
    EXPECT_EQ(id, 99);
    EXPECT_EQ(scope.output.all(), "");
}

TEST(AggrTelemOperation, MetadataOrder) {
    hxtest::ScopedEnvironment scope(0);
    AggrTelemOperation op;
    op.setName("P_COUNTER1_X");
    // The keys are set in a different order from the one expected below, so the check shows that
    // getOperationMetadata decides the order. GUID is set too but does not appear among the
    // values.
    for (const char* key : {"DIVIDER", "ENDPOINT-ID", "SCALE-FACTOR", "DATA-FORMAT", "DESCRIPTION", "BIT-RANGE",
                            "COUNTER-FIELD-NAME", "COUNTER-NAME", "GUID"}) {
        ASSERT_EQ(op.set(key, std::string(key) == "ENDPOINT-ID" ? "5" : "v"), 0) << key;
    }
    // The record is handed over to the caller, hence the owning pointer.
    std::unique_ptr<pwr::OperationMetadata> record(op.getOperationMetadata());
    EXPECT_EQ(record->getMsgTag(), "v");
    EXPECT_EQ(record->getSize(), 8u);
    EXPECT_EQ(record->getValues(), (pwr::KeyValueList{{"COUNTER-FIELD-NAME", "v"},
                                                       {"BIT-RANGE", "v"},
                                                       {"DESCRIPTION", "v"},
                                                       {"DATA-FORMAT", "v"},
                                                       {"SCALE-FACTOR", "v"},
                                                       {"DIVIDER", "v"},
                                                       {"ENDPOINT-ID", "5"}}));

    // Without COUNTER-NAME the base-class record is used: its tag is 0x0, BIT-RANGE is left out
    // although it is set, and only the endpoint id is added. Going through a clone also shows that
    // the settings are copied.
    AggrTelemOperation bare;
    bare.set("BIT-RANGE", "7:0");
    bare.setEndpointId(4);
    std::unique_ptr<pwr::Operation> copy(bare.clone());
    record.reset(copy->getOperationMetadata());
    EXPECT_EQ(record->getMsgTag(), "0x0");
    EXPECT_EQ(record->getValues(), (pwr::KeyValueList{{"ENDPOINT-ID", "4"}}));
}

TEST(AggrTelemImmediate, ReadsOneOrSeveralEndpoints) {
    hxtest::ScopedEnvironment scope(0);
    hxtest::RegisterFileCollector registers;
    registers.setCounterLocations("SINGLE", {{0xA1, 2, 5, "31:0"}});
    registers.setCounterLocations("DOUBLE", {{0xA1, 2, 6, ""}, {0xA1, 4, 6, ""}});
    // Two samples on the same endpoint id, so both operations write the same map key.
    registers.setCounterLocations("SAME_ID", {{0xA1, 2, 5, ""}, {0xA1, 2, 6, ""}});
    registers.setSample(0xA1, 2, 5, 1111);
    registers.setSample(0xA1, 2, 6, 2222);
    registers.setSample(0xA1, 4, 6, 4444);

    uint64_t value = 0;
    pwr::AggrTelemImmediate single("PLAT", "SINGLE", "");
    EXPECT_EQ(single.read(value), 0);
    EXPECT_EQ(value, 1111u);
    EXPECT_EQ(single.getCounterMetadata().bitRange, "31:0");

    pwr::AggrTelemImmediate twice("PLAT", "DOUBLE", "");
    // 7 is a marker that shows a refused read does not touch the output.
    value = 7;
    EXPECT_EQ(twice.read(value), 1);
    EXPECT_EQ(value, 7u);
    std::map<uint16_t, uint64_t> values;
    EXPECT_EQ(twice.readFromMultiEndpoint(values), 0);
    EXPECT_EQ(values, (std::map<uint16_t, uint64_t>{{2, 2222}, {4, 4444}}));
    EXPECT_EQ(twice.getCounterMetadata().endpointId, 2);

    pwr::AggrTelemImmediate sameId("PLAT", "SAME_ID", "");
    values.clear();
    EXPECT_EQ(sameId.readFromMultiEndpoint(values), 0);
    EXPECT_EQ(values, (std::map<uint16_t, uint64_t>{{2, 2222}}));  // the value read last

    // No locations are registered for this name, so there are no operations to run and the
    // metadata is the default record.
    pwr::AggrTelemImmediate unknown("PLAT", "NONE", "");
    EXPECT_EQ(unknown.read(value), 1);
    EXPECT_EQ(unknown.readFromMultiEndpoint(values), 1);
    EXPECT_EQ(unknown.getCounterMetadata().sampleId, 0xdeadbeefu);

    // Endpoint 2 has a sample and endpoint 9 has none, so the first read succeeds and the second
    // fails.
    registers.setCounterLocations("BROKEN", {{0xA1, 2, 5, ""}, {0xA1, 9, 9, ""}});
    pwr::AggrTelemImmediate broken("PLAT", "BROKEN", "");
    values.clear();
    EXPECT_EQ(broken.readFromMultiEndpoint(values), 1);
    EXPECT_EQ(values, (std::map<uint16_t, uint64_t>{{2, 1111}}));  // kept from before the failure
}

}  // namespace
