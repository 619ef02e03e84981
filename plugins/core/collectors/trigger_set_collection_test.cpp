// A collection configured from configuration text through the metric manager
// and read by the real collectors. Messages may carry a regular and a
// maximum-detail trigger set; the configuration query picks one per message,
// and every collector must read the message on that set, the set its metadata
// names. Each collector is checked on the triggers it actually acts on: the
// records it writes at start, poll and stop, what it tells the driver, or (for
// the Android log, read once at the end) the copies of a line it writes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "aplog/aplog_operation.h"
#include "aplog/hx_aplog_collector.h"
#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "collectors/constant_collector.h"
#include "collectors/constant_operation.h"
#include "collectors/file_collector.h"
#include "collectors/file_operation.h"
#include "driver/driver_record.h"
#include "dumpsys/dumpsys_operation.h"
#include "dumpsys/hx_dumpsys_collector.h"
#include "fake_tree.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "hxkernelcollector_plugin/kernel_collector_test_util.h"
#include "managers/metric_manager.h"
#include "managers/testing/config_doubles.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/driver_interface.h"
#include "plugins/testing/idle_collector.h"
#include "resultfile/collection_descriptor.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "userhw/hw_resource.h"
#include "userhw/hx_user_hardware_collector.h"
#include "userhw/userhw_test_util.h"
#include "utils/hx_config_file_parser.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Reads = std::map<int, std::set<std::string>>;  // message id -> trigger names

enum class Kind { file, constant, userHardware, kernel, aplog, dumpsys };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::file: return "file";
    case Kind::constant: return "constant";
    case Kind::userHardware: return "userHardware";
    case Kind::kernel: return "kernel";
    case Kind::aplog: return "aplog";
    case Kind::dumpsys: return "dumpsys";
    }
    return "";
}

void PrintTo(Kind kind, std::ostream* os) { *os << kindName(kind); }

// The operation prototypes the configuration is parsed with (no requirements).
class Prototypes : public IdleCollector {
public:
    Prototypes() : IdleCollector("5a1e0000-0000-4000-8000-0000000000c1") {
        addOperation(new pwr::FILEOperation(""));
        addOperation(new pwr::CONSTANTOperation);
        addOperation(new MSROperation);
        addOperation(new pwr::APLOGOperation);
        addOperation(new pwr::DUMPSYSOperation);
    }
    int doImmediateRead(const pwr::InputMsg*, Results&) override { return -1; }
    using CollectorPlugin::doImmediateRead;
};

class SetClock : public pwr::HXClockSource {
public:
    SetClock() : HXClockSource("5a1e0000-0000-4000-8000-0000000000c2", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return now; }
    uint64_t now = 0;
};

class NoDriver : public DriverInterface {
public:
    int doIOCTL(int, const void*, unsigned long, void*, unsigned long) override { return -1; }
    uint64_t getDriverVersion() override { return 0; }
    bool getClockSourceUUID(std::string&) override { return false; }
};

bool privileged() { return true; }

// The operation of message `id` (tag `tag`): it reads the file /sys/fake/m<id>
// or the MSR 0x1<id>, so that a dry-run line tells which message it lists.
// Android log and dumpsys messages all read the same log and service.
std::string operationLine(Kind kind, const std::string& tag, int id) {
    const std::string head = "KESTRA_CPU_" + tag + "_";
    switch (kind) {
    case Kind::file: return head + "FILE_PATH=/sys/fake/m" + std::to_string(id) + "\n";
    case Kind::constant: return head + "CONSTANT_K=1\n";
    case Kind::userHardware:
    case Kind::kernel: return head + "MSR_ADDRESS=0x1" + std::to_string(id) + "\n";
    case Kind::aplog: return head + "APLOG_FILTER=WAKELOCK\n";
    case Kind::dumpsys: return head + "DUMPSYS_CMD=power\n";
    }
    return "";
}

// Message 1 has both sets, 2 only the regular one, 3 only the maximum-detail one.
std::string configuration(Kind kind) {
    return "ALL_MODEL_SKU_CONSTANT_VALUE=1\n" + operationLine(kind, "BOTH", 1) + operationLine(kind, "REG", 2) +
           operationLine(kind, "MAX", 3) +
           "KESTRA_CPU_BOTH_MSG_ID=1\n"
           "KESTRA_CPU_BOTH_MSG_READ-WHEN=BEGIN\n"
           "KESTRA_CPU_BOTH_MSG_READ-WHEN-MAX-DETAIL=POLL\n"
           "KESTRA_CPU_REG_MSG_ID=2\n"
           "KESTRA_CPU_REG_MSG_READ-WHEN=END\n"
           "KESTRA_CPU_MAX_MSG_ID=3\n"
           "KESTRA_CPU_MAX_MSG_READ-WHEN-MAX-DETAIL=BEGIN,POLL\n";
}

// A dry-run printout ("\t<trigger> => " then one "\t\t <operation>" line per
// message) as the triggers each message is listed under; `marker` precedes
// the message id in its operation line.
Reads listedTriggers(const std::string& printed, const std::string& marker) {
    Reads out;
    std::istringstream lines(printed);
    std::string key;
    for (std::string line; std::getline(lines, line);) {
        const size_t operand = line.find(marker);
        const size_t arrow = line.find(" => ");
        if (operand != std::string::npos && operand + marker.size() < line.size()) {
            out[line[operand + marker.size()] - '0'].insert(key);
        } else if (arrow != std::string::npos) {
            const size_t tab = line.rfind('\t', arrow);
            key = line.substr(tab + 1, arrow - tab - 1);
        }
    }
    return out;
}

std::string text(const Reads& reads) {
    std::string out;
    for (const auto& entry : reads) {
        out += std::to_string(entry.first) + ":";
        std::string names;
        for (const std::string& name : entry.second) names += (names.empty() ? "" : ",") + name;
        out += names + " ";
    }
    return out;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TriggerSetCollection : public ::testing::TestWithParam<std::tuple<Kind, bool>> {
protected:
    TriggerSetCollection() {
        env.env.referenceClock = &clock;
        previousCheck = hxuser::setPrivilegeCheck(&privileged);
        hxtest::makeSizedFile(hxtest::msrPath(0), 0x100);
        for (const char* file : {"sys/fake/m1", "sys/fake/m2", "sys/fake/m3"}) tree.addFile(file, "7\n");
        tree.addFile("logs/aplog", "01-01 00:00:01.000 S\n");
        tree.addFile("android/dumpsys/power.txt", "Wake Locks: size=0\n");
        setenv("HX_ANDROID_TOOLS", HX_ANDROID_TOOLS_DIR, 1);
        dir = hxtest::scratchDir() + "/trigger_sets/";
        fs::create_directories(dir);
        system.platformName = "CPU=KESTRA";
        system.maxDetail = maxDetail() ? 1 : 0;
        // Kept without the constant-only check, so that a feature of constants alone is collected too.
        metric.offer("feat", "CPU", 1, pwr::PluginCapability::c_flagNoConstantCheck);
        manager.registerPlugin(&metric);
    }
    ~TriggerSetCollection() override {
        for (pwr::Metadata* record : metadata) delete record;
        pwr::HXConfigFileParser::instance()->destroy();
        hxuser::setPrivilegeCheck(previousCheck);
        fs::remove_all(dir);
        unsetenv("HX_ANDROID_TOOLS");
        for (const char* d : {"dev", "sys", "logs", "android"}) tree.remove(d);
    }
    Kind kind() const { return std::get<0>(GetParam()); }
    bool maxDetail() const { return std::get<1>(GetParam()); }
    // Message 1 is read on the set of the run, 2 on its regular set in both runs, 3 only with maximum detail.
    std::string expectedReads() const { return maxDetail() ? "1:POLL 3:BEGIN,POLL " : "1:BEGIN 2:END "; }
    // The Android log collector writes each line of the window once for every
    // trigger a message is filed under, in trigger order (BEGIN, POLL, END); a
    // POLL copy carries the time of the poll that saw the line (200), the
    // others the stop time (300). Copies as message@TSC; with maximum detail
    // BEGIN files 3, POLL 1 and 3.
    std::string expectedAplogCopies() const {
        return maxDetail() ? "3@300 1@200 3@200 " : "1@300 2@300 ";
    }

    // The messages the metric manager hands to the collectors.
    std::vector<pwr::InputMsg*> configureFeature(const std::vector<std::string>& dryRunSwitches = {}) {
        const std::string path = dir + "config.txt";
        std::ofstream(path, std::ios::binary) << configuration(kind());
        pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();
        EXPECT_EQ(parser->parse({path}, {&prototypes}, system, ""), 0) << log();
        std::vector<pwr::InputMsg*> messages;
        bool polling = false;
        EXPECT_EQ(manager.configureCollection(messages, metadata, polling, dryRun, dryRunSwitches, {"feat"}, system,
                                              parser),
                  0)
            << log();
        return messages;
    }
    // The triggers the metadata of the collection names for each message.
    Reads metadataTriggers() const {
        Reads out;
        for (const pwr::Metadata* record : metadata) {
            if (const auto* message = dynamic_cast<const pwr::MsgMetadata*>(record)) {
                out[message->getMsgID()].insert(message->triggerNames().begin(), message->triggerNames().end());
            }
        }
        return out;
    }
    // Start at 100, one poll at 200, stop at 300: the records written, as (message id, TSC) in file order.
    std::vector<std::pair<int, uint64_t>> runRecords(CollectorPlugin& collector,
                                                     const std::vector<pwr::InputMsg*>& messages) {
        std::vector<pwr::Metadata*> collectorMetadata;
        EXPECT_EQ(collector.configure(messages, system, collectorMetadata, dir, "", false, {}, {}, 0), 1) << log();
        clock.now = 100;
        EXPECT_EQ(collector.startCollection(), 0);
        clock.now = 200;
        EXPECT_EQ(collector.pollCollection(), 0);
        clock.now = 300;
        EXPECT_EQ(collector.stopCollection(), 0);
        CollectionData data;
        EXPECT_EQ(collector.finalizeCollection(data), 0);
        const Bytes file = readAll(data.filePath);
        fs::remove(data.filePath);
        std::vector<std::pair<int, uint64_t>> out;
        for (size_t at = pwr::c_collectionDescriptorSize; at + pwr::c_recordHeaderSize <= file.size();) {
            hx_driver_msg header{};
            pwr::decodeRecordHeader(file.data() + at, header);
            at += pwr::c_recordHeaderSize + header.payloadLength;
            out.emplace_back(header.msgId, header.tsc);
        }
        return out;
    }
    // The passes each message's records were written in.
    Reads collectRecords(CollectorPlugin& collector, const std::vector<pwr::InputMsg*>& messages) {
        const std::map<uint64_t, std::string> passes = {{100, "BEGIN"}, {200, "POLL"}, {300, "END"}};
        Reads out;
        for (const auto& record : runRecords(collector, messages)) {
            const auto pass = passes.find(record.second);
            out[record.first].insert(pass == passes.end() ? std::to_string(record.second) : pass->second);
        }
        return out;
    }
    // The copies of the one log line the Android log collector writes.
    std::string aplogCopies(const std::vector<pwr::InputMsg*>& messages) {
        HXAplogCollector collector;
        std::string out;
        for (const auto& record : runRecords(collector, messages)) {
            out += std::to_string(record.first) + "@" + std::to_string(record.second) + " ";
        }
        return out;
    }
    // The trigger sets the kernel collector sends to the driver for each message.
    Reads driverTriggers(const std::vector<pwr::InputMsg*>& messages) {
        kctest::SimulatedSession session(R"({"version": "2.16.12"})", 2);
        HXKernelCollector collector;
        pwr::HXNanoClock nano;
        pwr::HXTSCClock tsc;
        std::vector<pwr::Metadata*> collectorMetadata;
        for (pwr::InputMsg* message : messages) EXPECT_TRUE(collector.canCollectMessage(message)) << log();
        EXPECT_EQ(collector.configure(messages, system, collectorMetadata, dir, "", false, {&tsc, &nano}, {}, 100), 1)
            << log();
        const std::pair<uint8_t, const char*> bits[] = {{0x01, "BEGIN"}, {0x02, "POLL"}, {0x10, "END"}};
        Reads out;
        for (const HXKernelCollector::CollectorElem& element : collector.getElements()) {
            for (const auto& bit : bits) {
                if ((element.config.triggerMask & bit.first) != 0) out[element.config.msgId].insert(bit.second);
            }
        }
        return out;
    }
    std::string log() const { return env.error.all() + env.output.all(); }

    hxtest::ScopedEnvironment env{2};
    SetClock clock;
    hxtest::FakeTree tree;
    std::string dir;
    pwr::SystemMetadata system = kctest::systemWithThreads(2);
    Prototypes prototypes;
    hxtest::FeatureMetric metric{"5a1e0000-0000-4000-8000-0000000000c3"};
    MetricManager manager;
    std::vector<pwr::Metadata*> metadata;
    std::map<int, std::string> dryRun;  // message key -> feature, for a dry run
    hxuser::PrivilegeCheck previousCheck = nullptr;
};

// A message with both sets is read on the maximum-detail one in a maximum-
// detail run and on the regular one otherwise; one with only maximum-detail
// triggers is read only in a maximum-detail run, and one with only regular
// triggers only in a regular run.
TEST_P(TriggerSetCollection, EachMessageIsReadOnTheSetItsMetadataNames) {
    const std::vector<pwr::InputMsg*> messages = configureFeature();
    ASSERT_FALSE(messages.empty()) << log();
    EXPECT_EQ(text(metadataTriggers()), expectedReads());

    Reads reads;
    switch (kind()) {
    case Kind::file: {
        HXFileCollector collector;
        reads = collectRecords(collector, messages);
        break;
    }
    case Kind::constant: {
        CONSTANTCollector collector;
        reads = collectRecords(collector, messages);
        break;
    }
    case Kind::userHardware: {
        NoDriver driver;
        HXUserHardwareCollector collector(driver);
        reads = collectRecords(collector, messages);
        break;
    }
    case Kind::kernel:
        reads = driverTriggers(messages);
        break;
    case Kind::dumpsys: {
        HXDumpsysCollector collector;
        reads = collectRecords(collector, messages);
        break;
    }
    case Kind::aplog:
        // Its BEGIN and END copies of a line are alike but for their order, so
        // it is checked on the copies it writes.
        EXPECT_EQ(aplogCopies(messages), expectedAplogCopies()) << log();
        return;
    }
    EXPECT_EQ(text(reads), expectedReads()) << log();
}

using FileTriggerSets = TriggerSetCollection;

// The file collector gives up low-overhead mode only for the messages it polls.
TEST_P(FileTriggerSets, NeedPollingOnlyWhenAChosenSetPolls) {
    HXFileCollector collector;
    for (pwr::InputMsg* message : configureFeature()) collector.canCollectMessage(message);
    EXPECT_EQ(collector.doesSupportLowOverhead(), !maxDetail());
}

using DryRunTriggerSets = TriggerSetCollection;

// A dry run lists each message under the triggers of the set it would be read on.
TEST_P(DryRunTriggerSets, ListEachMessageUnderItsChosenSet) {
    const std::vector<pwr::InputMsg*> messages = configureFeature({"ALL"});
    ASSERT_FALSE(dryRun.empty()) << log();
    std::vector<pwr::Metadata*> collectorMetadata;
    std::string marker;
    if (kind() == Kind::file) {
        HXFileCollector collector;
        EXPECT_EQ(collector.configure(messages, system, collectorMetadata, dir, "", false, {}, dryRun, 0), 0);
        marker = "/sys/fake/m";
    } else {
        kctest::SimulatedSession session(R"({"version": "2.16.12"})", 2);
        HXKernelCollector collector;
        EXPECT_EQ(collector.configure(messages, system, collectorMetadata, dir, "", false, {}, dryRun, 100), 0);
        marker = "ADDRESS = 0x1";
    }
    EXPECT_EQ(text(listedTriggers(env.error.all(), marker)), expectedReads()) << env.error.all();
}

const auto c_caseName = [](const auto& info) {
    return std::string(kindName(std::get<0>(info.param))) + (std::get<1>(info.param) ? "_maxDetail" : "_regular");
};

INSTANTIATE_TEST_SUITE_P(Collectors, TriggerSetCollection,
                         ::testing::Combine(::testing::Values(Kind::file, Kind::constant, Kind::userHardware,
                                                              Kind::kernel, Kind::aplog, Kind::dumpsys),
                                            ::testing::Bool()),
                         c_caseName);
INSTANTIATE_TEST_SUITE_P(Collectors, DryRunTriggerSets,
                         ::testing::Combine(::testing::Values(Kind::file, Kind::kernel), ::testing::Bool()), c_caseName);
INSTANTIATE_TEST_SUITE_P(Runs, FileTriggerSets, ::testing::Combine(::testing::Values(Kind::file), ::testing::Bool()),
                         c_caseName);

}  // namespace
