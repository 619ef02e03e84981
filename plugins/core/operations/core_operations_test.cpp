/*
 * Checks the operation kinds through what a caller can observe: stored settings, return codes,
 * parsed values and captured log text. A table of factories puts each listed kind through the same
 * checks of name, size, keys, triggers and cloning, and the later tests cover rules peculiar to
 * one kind, such as the MSR type table or the exclusive CONFIGDB keys. Tests that examine log text
 * keep a ScopedEnvironment alive around the calls that write it and read the text afterwards.
 */
#include "operations/core_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "base/test_loggers.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "operations/tp_operation.h"
#include "pmt/aggr_telem_operation.h"

namespace {

using Factory = std::function<HWOperation*()>;

// One row of expectations for a kind. The factory returns a new object that the test loop takes
// into a unique_ptr, so a factory must not hand out a shared or static operation.
struct KindCase {
    const char* kind;
    Factory make;
    uint32_t size;
    std::set<std::string> ownKeys;  // besides SIZE, ENTITY, DESCRIPTOR
    bool writable;                  // accepts a write trigger
};

// A new kind is covered by adding a row. Keys are compared as whole sets, so an extra key in a
// constructor fails the test just as a missing one does.
TEST(CoreOperations, KindSizeKeysAndCommands) {
    const KindCase cases[] = {
        {"MSR", [] { return new MSROperation(); }, 8, {"ADDRESS", "TYPE", "VALUE", "VALUE-MASK"}, true},
        {"IPC", [] { return new IPCOperation(); }, 4, {"ADDRESS", "COMMAND", "SUB-COMMAND"}, false},
        {"CONFIGDB", [] { return new CONFIGDBOperation(); }, 4, {"ADDRESS", "PORT", "OFFSET"}, false},
        {"TELEM", [] { return new TelemOperation(); }, 8, {"UNIT", "ID"}, false},
        {"IOCTL", [] { return new IOCTLOperation(); }, 8, {"NUMBER", "TYPE", "INPUT_PARAM"}, false},
        {"PCH-MAILBOX", [] { return new PCHMailboxOperation(); }, 4,
         {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MTPMC-ADDR-OFFSET", "MSG-FULL-STS-ADDR-OFFSET",
          "MFPMC-ADDR-OFFSET", "ADDRESS"},
         false},
        {"MAILBOX", [] { return new MailboxOperation(); }, 4,
         {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MSR-TYPE", "INTERFACE-OFFSET", "DATA-OFFSET",
          "COMMAND", "COMMAND-MASK", "RUN-BUSY-BIT", "VALUE"},
         true},
        {"TRACE-OPS", [] { return new TPOperation("SCHED"); }, 0, {"NAME"}, false},
    };
    hxtest::ScopedEnvironment env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::unique_ptr<HWOperation> op(c.make());
        EXPECT_EQ(op->getType(), c.kind);
        EXPECT_EQ(op->getSize(), c.size);
        std::set<std::string> keys(op->getValidKeys().begin(), op->getValidKeys().end());
        std::set<std::string> expected = c.ownKeys;
        // These three keys are expected of every row, which is why the rows list only what a kind
        // adds.
        expected.insert({"SIZE", "ENTITY", "DESCRIPTOR"});
        EXPECT_EQ(keys, expected);
        EXPECT_TRUE(op->isValidCommand_i(pwr::HX_OP_READ));
        EXPECT_EQ(op->isValidCommand_i(pwr::HX_OP_WRITE), c.writable);

        // Write support is checked a second time through a message, because addTrigger() must come
        // to the same answer as isValidCommand_i(): 0 for MSR and MAILBOX, nonzero for the other
        // rows.
        pwr::InputMsg message("msg");
        message.addOperation(op->clone());
        EXPECT_EQ(message.addTrigger(pwr::HX_OP_WRITE, "FINI", false) == 0, c.writable);

        EXPECT_EQ(op->set("NOT-A-KEY", "1"), -1);
        std::unique_ptr<HWOperation> copy(static_cast<HWOperation*>(op->clone()));
        // typeid on a reference to a polymorphic object yields its dynamic type, so a clone() that
        // builds a base or sibling class shows up here.
        const HWOperation& copied = *copy;
        const HWOperation& original = *op;
        EXPECT_EQ(typeid(copied), typeid(original));
        EXPECT_EQ(copy->getValidKeys().size(), op->getValidKeys().size());
    }
}

TEST(CoreOperations, AggrTelemBareOperation) {
    AggrTelemOperation op;
    EXPECT_EQ(op.getType(), "AGGR-TELEM");
    EXPECT_EQ(op.getSize(), 8u);
    for (const char* key : {"GUID", "ENDPOINT-ID", "SAMPLE-ID"}) EXPECT_EQ(op.getValidKeys().count(key), 1u) << key;
    EXPECT_FALSE(op.hasSetting("GUID"));
}

// The type table is a member of each operation, so a clone must carry it along: with an empty
// table it would refuse "PACKAGE" too.
TEST(CoreOperations, MsrTypeTableSurvivesCloning) {
    hxtest::ScopedEnvironment env;
    MSROperation op;
    EXPECT_EQ(op.set("TYPE", "SOC"), 0);
    EXPECT_EQ(op.set("TYPE", "core"), -1);
    // The refused "core" must leave the earlier "SOC" untouched.
    EXPECT_EQ(op.getSetting("TYPE"), "SOC");
    std::unique_ptr<MSROperation> copy(static_cast<MSROperation*>(op.clone()));
    EXPECT_EQ(copy->set("TYPE", "PACKAGE"), 0);
    EXPECT_EQ(copy->set("TYPE", "NODE"), -1);
    EXPECT_EQ(copy->getSetting("TYPE"), "PACKAGE");
    EXPECT_EQ(env.output.all(), "");  // refused types are silent

    MSROperation fixed(0x611);
    EXPECT_EQ(fixed.getSetting("ADDRESS"), "1553");
    EXPECT_EQ(fixed.getAddress(), 0x611u);
}

// Each sequence starts on a fresh operation, and the steps within it build on one another, so
// their order matters. The third sequence ends by setting ADDRESS again, which is allowed because
// only PORT and OFFSET block it.
TEST(CoreOperations, ConfigDbAddressOrPortAndOffset) {
    struct Step {
        const char* key;
        int result;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{"PORT", 0}, {"ADDRESS", -1}, {"OFFSET", 0}},
        {{"OFFSET", 0}, {"ADDRESS", -1}},
        {{"ADDRESS", 0}, {"PORT", -1}, {"OFFSET", -1}, {"ADDRESS", 0}},
    };
    hxtest::ScopedEnvironment env;
    for (const auto& sequence : sequences) {
        CONFIGDBOperation op;
        for (const auto& step : sequence) {
            EXPECT_EQ(op.set(step.key, "0x10"), step.result) << step.key;
        }
    }
    EXPECT_NE(env.output.all().find("WARNING: Key ADDRESS is invalid!"), std::string::npos);
}

// Both ways of changing the size, the SIZE key and setSize(), must fail and leave no SIZE setting
// behind, while an ordinary key such as ID still goes through to the base class.
TEST(CoreOperations, TelemSizeIsFixed) {
    hxtest::ScopedEnvironment env;
    TelemOperation op;
    EXPECT_EQ(op.set("SIZE", "4"), -1);
    EXPECT_EQ(op.setSize(2), -1);
    EXPECT_FALSE(op.hasSetting("SIZE"));
    EXPECT_EQ(op.getSize(), 8u);
    EXPECT_EQ(op.set("ID", "12"), 0);
    EXPECT_NE(env.output.all().find("WARNING: Invalid operation ignored: set size of telemetry data.."),
              std::string::npos);
}

TEST(CoreOperations, IpcCommandsInEitherBase) {
    hxtest::ScopedEnvironment env;
    IPCOperation op;
    // Asked before any setting exists, the getter answers 0 and leaves a warning in the log.
    EXPECT_EQ(op.getCommand(), 0);
    EXPECT_NE(env.output.all().find("WARNING: Unable to retrieve operation COMMAND \n"), std::string::npos);
    op.set("COMMAND", "0x1F");
    op.set("SUB-COMMAND", "31");
    EXPECT_EQ(op.getCommand(), 31);
    EXPECT_EQ(op.getSubCommand(), 31);
}

TEST(CoreOperations, SetAddressAndTypedGet) {
    hxtest::ScopedEnvironment env;
    IPCOperation ipc;
    EXPECT_EQ(ipc.setAddress(0xFED00000ull), 0);
    // The address is kept as decimal text, so 0xFED00000 reads back as 4275044352.
    EXPECT_EQ(ipc.getSetting("ADDRESS"), "4275044352");
    TelemOperation telem;
    // The return value does not show the refusal; only hasSetting() reveals that TELEM, which has
    // no ADDRESS key, stored nothing.
    EXPECT_EQ(telem.setAddress(5), 0);  // refused by the kind, still 0
    EXPECT_FALSE(telem.hasSetting("ADDRESS"));

    // The odd starting value proves that a failed typed get() leaves its output alone; a 0 could
    // not be told from a parsed default.
    int value = -7;
    EXPECT_FALSE(ipc.get("COMMAND", value));
    EXPECT_EQ(value, -7);
    ipc.set("COMMAND", "0x10");
    EXPECT_TRUE(ipc.get("COMMAND", value));
    EXPECT_EQ(value, 16);
}

// One IOCTL scenario: the settings to apply, then the return code, flags, parsed parameters and
// exact error text expected from getIOCTLParams().
struct IoctlCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> settings;
    int result;
    bool hasInput;
    bool hasOutput;
    std::vector<uint64_t> params;
    const char* message;  // on the error logger
};

// The rows also fix what a failed call leaves behind. A write without INPUT_PARAM returns -1 but
// has already set hasInput, while a missing number or type leaves both flags false. In "0x10,5,,7"
// the empty piece is skipped, giving 16, 5 and 7.
TEST(CoreOperations, IoctlParameters) {
    const IoctlCase cases[] = {
        {"read", {{"NUMBER", "0x4008640E"}, {"TYPE", "R"}}, 0, false, true, {}, ""},
        {"write", {{"NUMBER", "7"}, {"TYPE", "W"}, {"INPUT_PARAM", "0x10,5,,7"}}, 0, true, false, {16, 5, 7}, ""},
        {"both", {{"NUMBER", "7"}, {"TYPE", "RW"}, {"INPUT_PARAM", "1"}}, 0, true, true, {1}, ""},
        {"write without input", {{"NUMBER", "7"}, {"TYPE", "W"}}, -1, true, false, {},
         "ERROR: input IOCTL without an INPUT_PARAM?!\n"},
        {"both without input", {{"NUMBER", "7"}, {"TYPE", "RW"}}, -1, true, true, {},
         "ERROR: input IOCTL without an INPUT_PARAM?!\n"},
        {"no number", {{"TYPE", "R"}}, -1, false, false, {}, "ERROR: ERROR: no/invalid ioctl number specified?!\n"},
        {"no type", {{"NUMBER", "7"}}, -1, false, false, {}, "ERROR: ERROR: no/invalid ioctl type specified?!\n"},
        {"bad type", {{"NUMBER", "7"}, {"TYPE", "X"}}, -1, false, false, {}, "1ERROR: invalid IOCTL type X specified!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        hxtest::ScopedEnvironment env(1);
        IOCTLOperation op;
        for (const auto& [key, value] : c.settings) ASSERT_EQ(op.set(key, value), 0);
        uint64_t number = 0;
        bool hasInput = false, hasOutput = false;
        // The 99 is a marker: it must still come first afterwards, which shows that parameters are
        // appended and that a failed call does not clear the vector.
        std::vector<uint64_t> params{99};
        EXPECT_EQ(op.getIOCTLParams(number, hasInput, params, hasOutput), c.result);
        EXPECT_EQ(hasInput, c.hasInput);
        EXPECT_EQ(hasOutput, c.hasOutput);
        std::vector<uint64_t> expected{99};
        expected.insert(expected.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(params, expected);
        EXPECT_EQ(env.error.all(), c.message);
    }
}

// A null collector marks a name that must not be found. The lower-case "sched" is such a name,
// since the lookup is case-sensitive.
TEST(CoreOperations, TracepointCollectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"IRQ", "WAKEUP"},          {"WORKQUEUE", "WAKEUP"},       {"SCHED", "WAKEUP"},
        {"PROCESS_FORK", "PROC-NAME"}, {"PROCESS_EXIT", "PROC-NAME"}, {"WAKELOCK", "WAKELOCK"},
        {"sched", nullptr},         {"FOO", nullptr},
    };
    for (const auto& [name, collector] : cases) {
        TPOperation op(name);
        EXPECT_EQ(op.getName(), name);
        // On a miss the output string must keep this text, so callers may preset a fallback.
        std::string found = "unchanged";
        EXPECT_EQ(op.getCollectorIDForName(found), collector != nullptr) << name;
        EXPECT_EQ(found, collector != nullptr ? collector : "unchanged") << name;
    }
    // An empty name is not applied, which leaves the kind name as the operation's name.
    EXPECT_EQ(TPOperation("").getName(), "TRACE-OPS");
}

}  // namespace
