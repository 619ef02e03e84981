/*
 * Checks the endpoint helpers on records built in memory, without a device tree. The message test
 * reuses one list across several calls, which matters because extractPMTEndpoints appends and
 * judges success by whether the list is empty.
 */
#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/pmt_helpers.h"

namespace {

// The braces zero the remaining members, so only the id and guid differ from zero.
_hx_aggregator_info endpoint(uint16_t id, uint32_t guid) {
    _hx_aggregator_info info{};
    info.endpointId = id;
    info.guid = guid;
    return info;
}

TEST(PmtEndpoints, EndpointIdFromKey) {
    // 65535 is the largest id accepted. The twenty-digit key gives 0 because reading stops once
    // the value passes that limit, before it could wrap round.
    const std::pair<const char*, uint16_t> cases[] = {
        {"12", 12}, {"12abc", 12}, {"abc", 0}, {"70000", 0}, {"65535", 65535}, {"", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [key, id] : cases) {
        EXPECT_EQ(pwr::extractEndpointIdFromKey(key), id) << key;
    }
}

TEST(PmtEndpoints, InstancesAndPciLocations) {
    // Id 5 appears twice and the list has a null entry, yet the count is 3 for the ids 2, 5 and 9.
    const _hx_aggregator_info records[] = {endpoint(5, 1), endpoint(2, 1), endpoint(5, 1), endpoint(9, 1)};
    const pwr::EndpointList list = {&records[0], &records[1], nullptr, &records[2], &records[3]};
    // Starts at a value no case expects, so an index left unset would show.
    uint16_t index = 99;
    EXPECT_EQ(pwr::getPMTInstanceInfo(list, 5, index), 3);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(pwr::getPMTInstanceInfo(list, 9, index), 3);
    EXPECT_EQ(index, 2);
    // Id 7 is absent: the count is unchanged and index falls back to 0.
    EXPECT_EQ(pwr::getPMTInstanceInfo(list, 7, index), 3);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(pwr::getPMTInstanceInfo({}, 7, index), 0);
    EXPECT_EQ(index, 0);

    EXPECT_EQ(pwr::getFormatedPCIBDF(0x5F00), "0:31:2");
    EXPECT_EQ(pwr::getFormatedPCIBDF(0), "0:0:0");
    EXPECT_EQ(pwr::getFormatedPCIBDF(0xFFFF), "255:31:7");
}

TEST(PmtEndpoints, MessageEndpointsMustBeLoaded) {
    hxtest::ScopedEnvironment scope(2);
    pwr::SystemMetadata system;
    system.pmtEndpoints[3] = endpoint(3, 0x1234);
    system.pmtEndpoints[4] = endpoint(4, 0x1234);
    pwr::MsgMetadata message(1, 2, 3);
    auto first = std::make_unique<pwr::OperationMetadata>("A", "AGGR-TELEM", 8);
    first->addValue("ENDPOINT-ID", "4");
    // The key must match exactly. Were this one accepted, its unloaded endpoint 9 would make the
    // call fail with a warning.
    first->addValue("ENDPOINT-IDS", "9");
    auto second = std::make_unique<pwr::OperationMetadata>("B", "AGGR-TELEM", 8);
    second->addValue("ENDPOINT-ID", "3");
    message.addOperation(std::move(first));
    message.addOperation(std::move(second));

    pwr::EndpointList list;
    EXPECT_EQ(pwr::extractPMTEndpoints("tel", system, &message, list), 0);
    ASSERT_EQ(list.size(), 2u);
    // The list follows the order of the operations, not the order of the ids.
    EXPECT_EQ(list[0]->endpointId, 4);
    EXPECT_EQ(list[1]->endpointId, 3);
    // A null message fails at once without a warning, even though the list still holds two
    // endpoints.
    EXPECT_EQ(pwr::extractPMTEndpoints("tel", system, nullptr, list), 1);
    EXPECT_EQ(scope.output.all(), "");

    auto missing = std::make_unique<pwr::OperationMetadata>("C", "AGGR-TELEM", 8);
    missing->addValue("ENDPOINT-ID", "7");
    message.addOperation(std::move(missing));
    list.clear();
    EXPECT_EQ(pwr::extractPMTEndpoints("tel", system, &message, list), 1);
    EXPECT_EQ(list.size(), 2u);  // endpoints found before the missing one stay
    EXPECT_EQ(scope.output.all(), "WARNING: Endpoint for message not found in loaded endpoints!\n");

    pwr::MsgMetadata empty(1, 2, 4);
    // Needed for the check below: with endpoints left over from the previous call, a message
    // without operations would return 0.
    list.clear();
    EXPECT_EQ(pwr::extractPMTEndpoints("tel", system, &empty, list), 1);
}

}  // namespace
