/*
 * Tests messages from naming and trigger rules to execution against a simulated register file. The
 * trigger cases run from a table, each on a fresh message, and compare return values, stderr and
 * the error log, because command conflicts and name conflicts are reported in different places.
 * The execution test goes step by step from an empty message to a masked write, installing the
 * simulated collector halfway so that the failure without a parser can be seen first.
 */
#include "operations/input_msg.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/test_loggers.h"
#include "operations/device_operations.h"
#include "operations/testing/register_file_collector.h"
#include "system/message_metadata.h"

namespace {

// Stands for an operation that can be read but not written: the tests expect HX_OP_WRITE to be
// refused for it, while PCIOperation accepts both commands.
class ReadOnlyOperation : public HWOperation {
public:
    ReadOnlyOperation() : HWOperation("MMIO", 4) {}
    pwr::Operation* clone() const override { return new ReadOnlyOperation(*this); }
};

// One addTrigger call and the value it must return.
struct Step {
    pwr::HXOpCommand command;
    const char* trigger;
    bool maxDetail;
    int result;
};

// The steps run in order on the same message, so a later step meets the state that earlier ones
// left. Both expected texts cover the whole case, and an empty one means that nothing may be
// printed there.
struct TriggerCase {
    const char* what;
    bool readOnlyOperation;
    std::vector<Step> steps;
    const char* stderrText;
    const char* errorLog;
};

// Must match the log line of isTriggerCompatible_i exactly, including message name M and trigger
// BEGIN, so a case that uses this text needs those names.
const char* const c_mixedExclusive =
    "1ERROR: Trying to add Trigger BEGIN to message M which already has an \"INIT\" or \"REQUIREMENTS\" Trigger; "
    "\"INIT\" and \"REQUIREMENTS\" messages cannot be mixed with other messages!\n";
const char* const c_exclusiveAfterOthers =
    "1ERROR: Trying to add Trigger FINI to message M which already has other triggers; \"INIT\", \"FINI\" and "
    "\"REQUIREMENTS\" messages CANNOT be mixed with other messages!\n";

TEST(InputMsg, Triggers) {
    using pwr::HX_OP_READ;
    using pwr::HX_OP_WRITE;
    // The last three cases show the scope of each rule. END is refused in the maximum-detail set
    // because the command is shared by both sets, while POLL twice and BEGIN beside INIT pass
    // because names are compared within one set.
    const TriggerCase cases[] = {
        {"FINI refuses BEGIN", false, {{HX_OP_WRITE, "FINI", false, 0}, {HX_OP_WRITE, "BEGIN", false, -1}}, "",
         c_mixedExclusive},
        {"BEGIN refuses FINI", false, {{HX_OP_READ, "BEGIN", false, 0}, {HX_OP_READ, "FINI", false, -1}}, "",
         c_exclusiveAfterOthers},
        {"INIT twice", false, {{HX_OP_READ, "INIT", false, 0}, {HX_OP_READ, "INIT", false, 0}}, "", ""},
        {"read-only operation refuses write", true, {{HX_OP_WRITE, "BEGIN", false, -1}},
         "Commands are not compatible!\n", ""},
        {"write after read", false, {{HX_OP_READ, "BEGIN", false, 0}, {HX_OP_WRITE, "END", true, -1}},
         "Commands are not compatible!\n", ""},
        {"same name normal and max detail", false, {{HX_OP_READ, "POLL", false, 0}, {HX_OP_READ, "POLL", true, 0}}, "",
         ""},
        {"exclusive per trigger set", false, {{HX_OP_READ, "BEGIN", false, 0}, {HX_OP_READ, "INIT", true, 0}}, "", ""},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.what);
        hxtest::ScopedEnvironment scope(1);
        pwr::InputMsg msg("M");
        // The cast gives both branches a common type, as the two operation classes do not convert
        // to each other. The message deletes the operation.
        msg.addOperation(c.readOnlyOperation ? static_cast<pwr::Operation*>(new ReadOnlyOperation)
                                             : new PCIOperation);
        testing::internal::CaptureStderr();
        for (const Step& s : c.steps) {
            EXPECT_EQ(msg.addTrigger(s.command, s.trigger, s.maxDetail), s.result) << s.trigger;
        }
        // Fetching the text also ends the capture, so this has to run once per case, after the
        // last step.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(scope.error.all(), c.errorLog);
    }
}

TEST(InputMsg, ShortTriggerFormsFixTheCommandSilently) {
    hxtest::ScopedEnvironment scope(1);
    pwr::InputMsg msg("M");
    msg.addOperation(new ReadOnlyOperation);
    testing::internal::CaptureStderr();
    // The operation refuses writing, so the command stays HX_OP_NONE and the read trigger below
    // can still fix it.
    EXPECT_EQ(msg.addWriteTrigger("FINI"), -1);
    EXPECT_EQ(msg.getCommand(), pwr::HX_OP_NONE);
    EXPECT_EQ(msg.addReadTrigger("BEGIN"), 0);
    // Now refused by the command already chosen, before the operation is asked.
    EXPECT_EQ(msg.addWriteTrigger("END"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(msg.getCommand(), pwr::HX_OP_READ);
    EXPECT_EQ(msg.getTrigger().triggerNames, (pwr::PWSet<std::string>{"BEGIN"}));
    EXPECT_TRUE(msg.getMaxDetailTrigger().triggerNames.empty());
}

// The active set is one of the message's own two sets, not a copy: triggers
// added after the choice are seen through it.
TEST(InputMsg, ActiveTriggerIsTheRegularSetUntilTheMaximumDetailSetIsChosen) {
    pwr::InputMsg msg("M");
    ASSERT_EQ(msg.addTrigger(pwr::HX_OP_READ, "BEGIN", false), 0);
    ASSERT_EQ(msg.addTrigger(pwr::HX_OP_READ, "POLL", true), 0);
    // Compares addresses, since equal contents would not show that the active set is the message's
    // own.
    EXPECT_EQ(&msg.getActiveTrigger(), &msg.getTrigger());
    msg.setActiveTrigger(true);
    EXPECT_EQ(&msg.getActiveTrigger(), &msg.getMaxDetailTrigger());
    // Added after the choice, yet it must appear through the active set in the next check.
    ASSERT_EQ(msg.addTrigger(pwr::HX_OP_READ, "END", true), 0);
    EXPECT_EQ(msg.getActiveTrigger().triggerNames, (pwr::PWSet<std::string>{"END", "POLL"}));
    msg.setActiveTrigger(false);
    EXPECT_EQ(msg.getActiveTrigger().triggerNames, (pwr::PWSet<std::string>{"BEGIN"}));
}

TEST(InputMsg, NamesAndPrefix) {
    pwr::InputMsg msg("IMMEDIATE");
    EXPECT_EQ(msg.getFullName(), "_IMMEDIATE");
    EXPECT_EQ(msg.getPlatformName(), "");
    EXPECT_EQ(msg.getCPU(), "ANY");
    msg.setPlatformPrefix("PLAT_TAG");
    EXPECT_EQ(msg.getPlatformName(), "PLAT");
    EXPECT_EQ(msg.getFullName(), "PLAT_TAG_IMMEDIATE");
    msg.setPlatformPrefix("A_B_C");
    // Three parts do not form a platform and prefix, so the name from the previous call remains.
    EXPECT_EQ(msg.getPlatformName(), "PLAT");
    EXPECT_EQ(msg.getFullName(), "A_B_C_IMMEDIATE");
    pwr::InputMsg parsed("M", "X_Y");
    EXPECT_EQ(parsed.getPlatformName(), "X");
    pwr::InputMsg ids("M", 3, 4, 5);
    EXPECT_EQ(ids.getPluginId(), 3);
    EXPECT_EQ(ids.getMetricId(), 4);
    EXPECT_EQ(ids.getMsgId(), 5);
}

TEST(InputMsg, MetadataListsOperationsInOrder) {
    pwr::InputMsg msg("M", 1, 2, 3);
    auto* first = new MMIOOperation(0x10);
    first->setName("first");
    auto* second = new PCIOperation;
    second->setName("second");
    msg.addOperation(first);
    msg.addOperation(second);
    hxtest::ScopedEnvironment scope(0);
    // The caller owns the record, so the unique_ptr releases it.
    std::unique_ptr<pwr::MsgMetadata> record(msg.getMetadata());
    EXPECT_EQ(record->getMsgName(), "M");
    EXPECT_EQ(record->getPluginID(), 1);
    EXPECT_EQ(record->getMetricID(), 2);
    EXPECT_EQ(record->getMsgID(), 3);
    ASSERT_EQ(record->getOperations().size(), 2u);
    EXPECT_EQ(record->getOperations()[0]->getName(), "first");
    EXPECT_EQ(record->getOperations()[1]->getName(), "second");
}

TEST(InputMsg, ExecuteGoesThroughTheCollectorOfTheFirstOperation) {
    hxtest::ScopedEnvironment scope(1);
    pwr::InputMsg empty("EMPTY");
    pwr::InputMsg::Results results;
    EXPECT_EQ(empty.execute(results), -1);
    // The call fails either way, but the warning is printed only once its log tag is enabled
    // below.
    EXPECT_EQ(scope.output.all(), "");
    scope.env.enabledLogTags.insert("config-parser");
    EXPECT_EQ(empty.execute(results), -1);
    EXPECT_EQ(scope.output.all(), "WARNING: Message EMPTY has no operations defined!\n");

    pwr::InputMsg read("R");
    auto* op = new MMIOOperation(0x20);
    op->setName("reg");
    read.addOperation(op);
    EXPECT_EQ(read.execute(results), -1);  // no parser yet
    EXPECT_EQ(scope.error.all(), "1ERROR: Trying to do immediate read/write of operation reg without a valid parser?!\n");

    // Construction puts its own parser into g_parser and registers itself for MMIO, so the calls
    // from here on find a collector.
    hxtest::RegisterFileCollector registers;
    registers.setMmio(0x20, 0x1234);
    EXPECT_EQ(read.addReadTrigger("INIT"), 0);
    EXPECT_EQ(read.execute(results), 0);
    // 0x1234 is 4660 in decimal, the form in which results are returned.
    EXPECT_EQ(results, (pwr::InputMsg::Results{{"reg", "4660"}}));

    pwr::InputMsg write("W");
    auto* target = new MMIOOperation(0x20);
    target->set("VALUE", "0xFF00");
    target->set("VALUE-MASK", "0xF000");
    write.addOperation(target);
    EXPECT_EQ(write.addWriteTrigger("FINI"), 0);
    EXPECT_EQ(write.execute(results), 0);
    // The register held 0x1234. Bits outside mask 0xF000 keep 0x0234, and 0xFF00 supplies 0xF000
    // inside it, which gives 0xF234.
    EXPECT_EQ(registers.mmio(0x20), 0xF234u);
}

}  // namespace
