/*
 * Checks one operation from filling to metadata: pairs keep their order, a repeated key is
 * refused, and both the clone and the metadata carry the same pairs.
 */
#include "collectors/constant_operation.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/test_loggers.h"

namespace pwr {
namespace {

TEST(CONSTANTOperationTest, KeepsPairsInOrderAndRefusesARepeatedKey) {
    hxtest::ScopedEnvironment env(1);
    CONSTANTOperation operation;
    EXPECT_EQ(operation.getType(), "CONSTANT");
    EXPECT_EQ(operation.set("P_T_SPEED", "100"), 0);
    // An empty value is accepted, since set compares keys alone.
    EXPECT_EQ(operation.set("P_T_UNIT", ""), 0);
    // The refused call must leave the first value, 100, in place; the comparison with expected
    // below shows that it does.
    EXPECT_EQ(operation.set("P_T_SPEED", "200"), -1);
    EXPECT_EQ(env.error.all(), "ERROR: key P_T_SPEED already set!\n");
    const ConstantPairs expected = {{"P_T_SPEED", "100"}, {"P_T_UNIT", ""}};
    EXPECT_EQ(operation.getPairs(), expected);

    operation.setName("P_T_CONSTANT");
    const std::unique_ptr<Operation> copy(operation.clone());
    EXPECT_EQ(static_cast<CONSTANTOperation*>(copy.get())->getPairs(), expected);
    const std::unique_ptr<OperationMetadata> metadata(operation.getOperationMetadata());
    EXPECT_EQ(metadata->getName(), "P_T_CONSTANT");
    EXPECT_EQ(metadata->getOperation(), "CONSTANT");
    EXPECT_EQ(metadata->getSize(), 0u);
    EXPECT_EQ(static_cast<CONSTANTOperationMetadata*>(metadata.get())->getPairs(), expected);
}

}  // namespace
}  // namespace pwr
