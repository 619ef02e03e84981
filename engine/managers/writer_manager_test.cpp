/*
 * Checks WriterManager against writers that log each call they get, so that the order of messages
 * can be compared as a list of strings. The fixture supplies the environment, the system metadata,
 * the captured warnings and the entities; each test registers its own writers on a fresh manager.
 * The tests cover partial and complete failure of init, replacing and destroying a stream,
 * flushing, parameters and the usage listing. The last one needs no manager and checks the column
 * and row layout that the writer base class produces.
 */
#include "managers/writer_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "data/description.h"
#include "messages/table_message.h"
#include "messages/testing/metrics_fixture.h"
#include "plugins/writer_plugin.h"
#include "plugins/writer_plugin_capability.h"
#include "usage/usage_option.h"
#include "writer/text_message.h"

namespace {

using Strings = std::vector<std::string>;
using Titles = std::deque<std::string>;

// Logs a short word for each call and returns scripted answers from init and flush. By default
// both mean success, which is 0 for init but 1 for flush.
class RecordingWriter : public WriterPlugin {
public:
    RecordingWriter(const std::string& uuid, const std::string& format, int initAnswer = 0, uint64_t flags = 0,
                    int flushAnswer = 1)
        : WriterPlugin(uuid), m_initAnswer(initAnswer), m_flushAnswer(flushAnswer) {
        auto* capability = new pwr::WriterPluginCapability({0}, format, "writes " + format, format + "ext", false);
        // The extra flags are added with an OR, so those the capability already has are kept.
        capability->setFlags(capability->getFlags() | flags);
        addCapability(capability);
    }
    int init(const std::string& path, bool) override {
        log.push_back("init " + path);
        return m_initAnswer;
    }
    int fini() override {
        log.push_back("fini");
        return 0;
    }
    int flushContinuousResults(const pwr::SystemMetadata&) override {
        log.push_back("flush");
        return m_flushAnswer;
    }
    void lastContinuousPeriodComing() override { log.push_back("last"); }
    int writeMessage(const pwr::TextMessage& message) override {
        // Header texts are logged without their content, which comes from the system metadata;
        // other texts are logged in full so that tests can compare them.
        if (message.getMessageType() == pwr::MESSAGE_HEADER_TEXT) {
            log.push_back("header");
        } else {
            log.push_back("text " + message.getMessage());
        }
        return 0;
    }
    int writeMessage(const pwr::SystemMessage&) override {
        log.push_back("system");
        return 0;
    }
    int writeMessage(const pwr::IdMessage&) override {
        log.push_back("ids");
        return 0;
    }
    void notifyCommandlineParamsSet_i() override { log.push_back("params " + getCommandlineParams()); }

    Strings log;

private:
    int m_initAnswer;
    int m_flushAnswer;
};

class WriterManagerTest : public hxtest::MetricsFixture {
protected:
    // Needs TMPDIR to be set, since a std::string cannot be built from a null pointer.
    std::string outputBase() const { return std::string(std::getenv("TMPDIR")) + "/out/run"; }
};

// One format succeeds, one is unknown and one fails: the result is -1, yet the stream exists and
// serves the writer that succeeded.
TEST_F(WriterManagerTest, InitActivatesTheFirstWriterOfEachFormatAndSendsTheHeaders) {
    RecordingWriter csv("11111111-1111-4111-8111-111111111111", "csv");
    RecordingWriter failing("22222222-2222-4222-8222-222222222222", "sum", 1);
    RecordingWriter csvLater("33333333-3333-4333-8333-333333333333", "csv");
    WriterManager manager;
    for (WriterPlugin* writer : std::initializer_list<WriterPlugin*>{&csv, &failing, &csvLater}) {
        manager.registerPlugin(writer);
    }
    EXPECT_EQ(manager.init(m_metadata, {"csv", "nope", "sum"}, outputBase(), false), -1);
    // "nope" leaves no trace in the log: an unknown format is skipped silently, and only the
    // failed writer is reported.
    EXPECT_EQ(takeLog(),
              "WARNING: ERROR: writer plugin for sum returned ERROR!\n"
              "WARNING: ERROR value in init = -1\n");
    ASSERT_NE(manager.getWriterStream(), nullptr);
    EXPECT_EQ(m_env.writerStream, manager.getWriterStream());
    EXPECT_EQ(csv.log, (Strings{"init " + outputBase(), "system", "header", "header", "header", "ids"}));
    // A writer whose init fails never joins the active set, so neither the system message nor the
    // headers reach it.
    EXPECT_EQ(failing.log, (Strings{"init " + outputBase()}));
    // The lookup stops at the first writer for "csv", so the second one is not even initialised.
    EXPECT_TRUE(csvLater.log.empty());
    EXPECT_EQ(manager.getActiveWriters(), (std::set<WriterPlugin*>{&csv}));

    std::set<std::string> unsupported;
    manager.getUnsupportedOutputFormats(m_metadata, {"nope", "csv", "nope", "other"}, unsupported);
    EXPECT_EQ(unsupported, (std::set<std::string>{"nope", "other"}));

    // Filled by hand in place of texts queued before there was a stream to take them.
    m_env.queuedTextMessages = {"one", "two"};
    manager.pushQueuedTextMessages();
    EXPECT_TRUE(m_env.queuedTextMessages.empty());
    EXPECT_EQ(manager.fini(), 0);
    // Skips the six entries compared above (init, system, three headers, ids) to leave only what
    // the queue and fini() added.
    EXPECT_EQ(Strings(csv.log.begin() + 6, csv.log.end()), (Strings{"text one", "text two", "fini"}));
}

// Both ways to end up without a writer, an unknown format and a failing one, return 1. In the
// second case the -1 noted for the failure gives way to 1.
TEST_F(WriterManagerTest, WithoutAnyWriterNoStreamIsMade) {
    RecordingWriter failing("22222222-2222-4222-8222-222222222222", "sum", 1);
    WriterManager manager;
    manager.registerPlugin(&failing);
    EXPECT_EQ(manager.init(m_metadata, {"nope"}, outputBase(), false), 1);
    EXPECT_EQ(takeLog(), "WARNING: No writer plugins active\n");
    EXPECT_EQ(manager.init(m_metadata, {"sum"}, outputBase(), false), 1);
    EXPECT_EQ(manager.getWriterStream(), nullptr);
    // init returned before touching the environment, so the fixture's own stream is still in
    // place.
    EXPECT_EQ(m_env.writerStream, &m_stream);
    EXPECT_EQ(manager.fini(), 0);
}

// A regular file stands where a directory is needed, so the path cannot be created.
TEST_F(WriterManagerTest, AnOutputBaseUnderAFileIsRefused) {
    RecordingWriter csv("11111111-1111-4111-8111-111111111111", "csv");
    WriterManager manager;
    manager.registerPlugin(&csv);
    const std::string blocker = std::string(std::getenv("TMPDIR")) + "/blocker";
    // The temporary stream closes at the end of the statement, so the file exists before init
    // runs.
    std::ofstream(blocker) << "x";
    EXPECT_EQ(manager.init(m_metadata, {"csv"}, blocker + "/sub/run", false), 1);
    EXPECT_NE(takeLog().find("WARNING: Could not create directory " + blocker + "/sub/run\n"), std::string::npos);
    // The directory is made before the writer is initialised, so the failure keeps the writer's
    // init from being called.
    EXPECT_TRUE(csv.log.empty());
    EXPECT_EQ(manager.getWriterStream(), nullptr);
}

// The manager is held by pointer so that it can be destroyed halfway through, while the writer and
// the environment live on.
TEST_F(WriterManagerTest, ANewRunReplacesTheStreamEverywhere) {
    RecordingWriter csv("11111111-1111-4111-8111-111111111111", "csv");
    auto manager = std::make_unique<WriterManager>();
    manager->registerPlugin(&csv);
    ASSERT_EQ(manager->init(m_metadata, {"csv"}, outputBase(), false), 0);
    ASSERT_EQ(manager->init(m_metadata, {"csv"}, outputBase(), true), 0);
    EXPECT_EQ(m_env.writerStream, manager->getWriterStream());
    csv.log.clear();
    // An identity made now is announced once, through the current stream only.
    entity("fresh");
    // A single entry shows that the first run's stream has left the identity registry; had it
    // stayed, the same writer would have logged "ids" twice.
    EXPECT_EQ(csv.log, (Strings{"ids"}));
    manager.reset();
    // The destructor clears the environment's pointer because it still named this manager's
    // stream.
    EXPECT_EQ(m_env.writerStream, nullptr);
    entity("after");
    // Unchanged although another identity was made: the destroyed manager's stream no longer hears
    // of new ones.
    EXPECT_EQ(csv.log, (Strings{"ids"}));
}

TEST_F(WriterManagerTest, FlushReachesEveryWriterAndParametersReachTheirFormat) {
    // The last argument makes this writer answer 0, not flushed.
    RecordingWriter csv("11111111-1111-4111-8111-111111111111", "csv", 0, 0, 0);
    RecordingWriter sum("22222222-2222-4222-8222-222222222222", "sum");
    WriterManager manager;
    // No writer is active yet, so no flush can fail and the answer is true.
    EXPECT_TRUE(manager.flushContinuousResults(m_metadata, false));
    manager.registerPlugin(&csv);
    manager.registerPlugin(&sum);
    ASSERT_EQ(manager.init(m_metadata, {"sum"}, outputBase(), true), 0);
    EXPECT_TRUE(manager.flushContinuousResults(m_metadata, false));
    // Starts a second run on the same manager, which drops "sum" from the active set though it
    // stays registered.
    ASSERT_EQ(manager.init(m_metadata, {"csv"}, outputBase(), true), 0);
    csv.log.clear();
    sum.log.clear();
    EXPECT_FALSE(manager.flushContinuousResults(m_metadata, false));
    EXPECT_EQ(csv.log, (Strings{"flush"}));
    // The collection's last flush is announced to the writer before it.
    EXPECT_FALSE(manager.flushContinuousResults(m_metadata, true));
    EXPECT_EQ(csv.log, (Strings{"flush", "last", "flush"}));
    // A run's writers are the ones it asked for: the earlier run's "sum" is not among them.
    EXPECT_TRUE(sum.log.empty());

    // "sum" gets its parameters although it is not active in this run, since they go to registered
    // plug-ins. "other" matches no format and is ignored.
    manager.setCommandlineParams({{"sum", "a=1"}, {"other", "b=2"}});
    EXPECT_EQ(sum.getCommandlineParams(), "a=1");
    EXPECT_EQ(sum.log.back(), "params a=1");
    EXPECT_EQ(csv.log, (Strings{"flush", "last", "flush"}));

    // An unregistered writer ends the walk: later writers are not offered.
    manager.unregisterPlugin(&csv);
    std::set<std::string> unsupported;
    manager.getUnsupportedOutputFormats(m_metadata, {"sum"}, unsupported);
    // "sum" is still registered, but it stands behind the entry that csv left empty, so the lookup
    // ends before reaching it.
    EXPECT_EQ(unsupported, (std::set<std::string>{"sum"}));
}

// The hidden format appears only on request, and the JSON listing then holds it as well.
TEST_F(WriterManagerTest, UsageListsVisibleFormats) {
    RecordingWriter csv("11111111-1111-4111-8111-111111111111", "csv");
    RecordingWriter hidden("22222222-2222-4222-8222-222222222222", "secret", 0, pwr::PluginCapability::c_flagHidden);
    WriterManager manager;
    manager.registerPlugin(&csv);
    manager.registerPlugin(&hidden);
    std::ostringstream expected;
    // The expected text is built with the same Option type, so the test fixes which formats are
    // listed and in which order, not how one is laid out.
    expected << "\tValid Output Formats:\n" << pwr::usage::Option("csv", "writes csv", 2, "csvext", false) << '\n';
    std::ostringstream shown;
    manager.getUsage(shown, nullptr, m_metadata, "", false, nullptr);
    EXPECT_EQ(shown.str(), expected.str());
    std::ostringstream all;
    nlohmann::json json;
    manager.getUsage(all, nullptr, m_metadata, "", true, &json);
    // Extends the earlier text instead of starting over: the full listing is the visible one
    // followed by the hidden format.
    expected << pwr::usage::Option("secret", "writes secret", 2, "secretext", false) << '\n';
    EXPECT_EQ(all.str(), expected.str());
    const nlohmann::json& formats = json["Post-processing Options"]["--result"]["options"];
    EXPECT_TRUE(formats.contains("csv"));
    EXPECT_TRUE(formats.contains("secret"));
}

// A shared field takes one column in all, and every other field one column per entity: 1 + 2 * 3 =
// 7 columns here.
TEST_F(WriterManagerTest, TitlesAndRowsFollowSharedFieldsThenEntitiesAndFields) {
    RecordingWriter writer("11111111-1111-4111-8111-111111111111", "csv");
    pwr::TableMessage table("T", nullptr);
    table.addField("s", pwr::DataType::UINT, true);
    for (const char* field : {"f0", "f1", "f2"}) {
        table.addField(field, pwr::DataType::UINT, false);
    }
    pwr::EntityHandle* a = entity("a");
    pwr::EntityHandle* b = entity("b");
    table.addEntity(a);
    table.addEntity(b);
    ASSERT_EQ(table.createTable(), 0);
    ASSERT_EQ(table.setFieldValue(0, 7UL), 0);
    const pwr::DataHandle* handle = nullptr;
    // Field indexes count the shared field, so 2 means f1. Entity b's group starts at column 1 + 3
    // = 4 with f0, which puts the 42 in column 5.
    table.getDataToSet_i(b, 2, handle)->setValue(42UL);

    Titles titles;
    writer.getColumnTitles(table, titles);
    EXPECT_EQ(titles, (Titles{"s", "f0", "f1", "f2", "f0", "f1", "f2"}));
    Titles values;
    writer.getRowValues(table, values);
    // Fields that were never set give empty strings, so the row keeps as many entries as there are
    // titles.
    EXPECT_EQ(values, (Titles{"7", "", "", "", "", "42", ""}));

    // With one field and no shared one, the columns are titled by entity, since the field name
    // would be the same for both.
    pwr::TableMessage single("U", nullptr);
    single.addField("v", pwr::DataType::UINT, false);
    single.addEntity(a);
    single.addEntity(b);
    ASSERT_EQ(single.createTable(), 0);
    Titles names;
    writer.getColumnTitles(single, names);
    EXPECT_EQ(names, (Titles{"a", "b"}));
}

}  // namespace
