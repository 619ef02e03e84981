/*
 * Runs the writer through whole collections and checks the file it leaves, often byte for byte, so
 * that a change of key order, spacing or number form fails a test. A typical test describes the
 * machine, calls init, pushes the system, feeds metrics through setData and finalize, and calls
 * fini before it reads the file. Metadata, entities, states, log and output folder come from the
 * shared fixture, and the expected head of the document is built from that same metadata. The
 * failure tests look at the result code, the log or the files left behind instead.
 */
#include "jsonwriter_plugin/hxjson_writer.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "jsonwriter_plugin/json_test_support.h"
#include "plugins/plugin_capability.h"
#include "plugins/writer_plugin_capability.h"
#include "removal_began.h"

namespace {

// Adds the writer under test and the expected document head to the shared fixture. GoogleTest
// builds a new fixture object for each test, so each one starts with its own m_writer.
class HXJSONWriterTest : public jsonwritertest::TraceWriterFixture {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so the base version has to be called here or it
        // would not run at all.
        TraceWriterFixture::SetUp();
        attach(m_writer);
    }
    // The expected document up to and including the "data" key; the caller appends the data object
    // and the brace that closes the document. CPU and PCH names are read from m_metadata at the
    // time of the call, so describeRun has to come first. The HFM value 2.0999999046325684 is the
    // single-precision 2.1 widened to double and written with the shortest digits that read back
    // to it.
    std::string skeleton() const {
        return "{\"fileType\":\"halvorix\",\"version\":{\"major\":1,\"minor\":0,\"rev\":0},\"systemMetaData\":{"
               "\"platform\":{\"Platform ID\":3,\"Platform Name\":\"Plat\",\"CPU Name\":\"" +
               m_metadata.getFormattedCPUCodeName() + "\",\"CPU Native Name\":\"" +
               m_metadata.getCPUNativeModelName(0x55) + "\",\"PCH Name\":\"" +
               m_metadata.getFormattedPCHDeviceNamesStr("Plat") +
               "\",\"Host Name\":\"host\",\"Num Packages\":0,\"Num Modules\":0,\"Num Cores\":0,\"Num Threads\":0,"
               "\"HFM Frequency MHz\":2.0999999046325684,\"LFM Frequency MHz\":0.5,\"CPU Frequency MHz\":2000.0,"
               "\"Bus Frequency MHz\":100.0},\"os\":{\"OS Name\":\"Linux\",\"OS Type\":\"x86_64\",\"OS Version\":\"6.1\"},"
               "\"halvorix\":{\"Halvorix Version\":\"2025.5.1\",\"Halvorix Driver Version\":\"1.2.3\","
               "\"Collection Start Timestamp\":1000,\"Collection Stop Timestamp\":5000,\"Collection Duration\":2.5,"
               "\"Collection Command Line\":\" -f cpu\"}},\"data\":";
    }
    // Fills in what skeleton() expects. A version packs its major part from bit 16 up, its minor
    // part from bit 8 and its revision below: (2025 << 16) | (5 << 8) | 1 appears as "2025.5.1".
    // Each command line argument is written with a space before it, hence the leading space in "
    // -f cpu".
    void describeRun() {
        addCpu();
        m_metadata.appVersion = (2025u << 16) | (5u << 8) | 1u;
        m_metadata.driverVersion = (1u << 16) | (2u << 8) | 3u;
        m_metadata.commandLine = {"-f", "cpu"};
    }
    // A member of the derived class, so it is destroyed before the base fixture and the m_metadata
    // it holds.
    HXJSONWriter m_writer;
};

TEST_F(HXJSONWriterTest, CapabilityKeepsTheWriterInContinuousMode) {
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    // The list holds pointers to a more general type, and the cast gives null for any other kind
    // of capability; the ASSERT below stops the test before such a null is used.
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "hxjson");
    EXPECT_EQ(capability->getFileExtension(), ".hxjson");
    EXPECT_EQ(capability->getFlags() & pwr::PluginCapability::c_flagHidden, 0u);
    EXPECT_NE(capability->getFlags() & pwr::PluginCapability::c_flagContinuous, 0u);
}

// A run with no metric still gives a complete document: "{}" is the empty data object, and the
// brace after it closes the document.
TEST_F(HXJSONWriterTest, EmptyRunWritesTheSkeleton) {
    describeRun();
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string text = readFile(base() + ".hxjson");
    EXPECT_EQ(text, skeleton() + "{}}\n");
    parse(text);
}

// Residency series share one state numbering per metric and say that their
// values are microseconds; delta series are keyed by entity and state; an
// energy delta is shown as a calculated power.
TEST_F(HXJSONWriterTest, SeriesByCategoryWithOrderedStates) {
    describeRun();
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::EntityHandle* b = entity("B");
    const pwr::DataDescriptor* c0 = state("C0");
    const pwr::DataDescriptor* c1 = state("C1");
    const pwr::DataDescriptor* c6 = state("C6");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    // C6 is sent before C0 on purpose. The "states" list is sorted and shared by both entities, so
    // C6 has index 2 and C0 index 0, while the "y" object keeps the order of arrival:
    // {"2":30.0,"0":70.0}.
    auto ac6 = sample(a, 30UL, c6);
    auto ac0 = sample(a, 70UL, c0);
    auto bc1 = sample(b, 10UL, c1);
    auto bc0 = sample(b, 90UL, c0);
    for (auto* element : {&ac6, &ac0, &bc1, &bc0}) {
        // The time given is the end of the interval and the last argument its length: 1100 - 100 =
        // 1000 is the start of the collection, so the point runs from x 0 to x1 100.
        ASSERT_EQ(residency.setData(1100, *element, 100), 0);
    }
    residency.finalize();

    pwr::Metric energy("Energy", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, pwr::Quantity::energy());
    // 500 mJ over 250 microseconds is 500 / 0.00025 s = 2000000 mW, the "y" expected below.
    auto joules = sample(a, 500.0);
    ASSERT_EQ(energy.setData(1250, joules, 250), 0);
    energy.finalize();

    pwr::Metric count("Cnt", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    // C1 comes before C0 here and stays first in the document: delta series follow their arrival,
    // unlike the sorted state list of a residency.
    auto first = sample(a, 4UL, c1);
    auto second = sample(a, 6UL, c0);
    ASSERT_EQ(count.setData(1010, first, 10), 0);
    ASSERT_EQ(count.setData(1010, second, 10), 0);
    count.finalize();

    pwr::Metric range("Range", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    // A pair becomes a range, its first value written as "y" and its second as "y1". The sample
    // has no length, so the point is drawn one microsecond wide: 1020 - 1000 = 20 is x1, and x is
    // 19.
    auto span = sample(b, std::make_pair(1.5, 2.5));
    ASSERT_EQ(range.setData(1020, span, 0), 0);
    range.finalize();
    ASSERT_EQ(m_writer.fini(), 0);

    const std::string text = readFile(base() + ".hxjson");
    // The energy sample has no state, so its series key is the entity name with the separating
    // space still behind it, "A ", and an empty friendlyName. Cnt and Range have no quantity,
    // which leaves "altUnits" empty and drops the "units" key.
    EXPECT_EQ(text,
              skeleton() +
                  "{\"Res\":{\"metaData\":{\"type\":\"SAMPLED_RESIDENCY\",\"states\":[\"C0\",\"C1\",\"C6\"],"
                  "\"altUnits\":[{\"name\":\"Time\",\"unit\":\"us\",\"conversion\":1.0,\"isCalculatedRate\":false}],"
                  "\"units\":\"us\"},\"data\":{"
                  "\"A\":{\"name\":\"A\",\"friendlyName\":\"A\",\"points\":[{\"x\":0,\"x1\":100,\"y\":{\"2\":30.0,\"0\":70.0}}]},"
                  "\"B\":{\"name\":\"B\",\"friendlyName\":\"B\",\"points\":[{\"x\":0,\"x1\":100,\"y\":{\"1\":10.0,\"0\":90.0}}]}}},"
                  "\"Energy\":{\"metaData\":{\"type\":\"SAMPLED_DELTA\",\"altUnits\":["
                  "{\"name\":\"Energy\",\"unit\":\"mJ\",\"conversion\":1.0,\"isCalculatedRate\":false},"
                  "{\"name\":\"Power\",\"unit\":\"mW\",\"conversion\":1.0,\"isCalculatedRate\":true}],\"units\":\"mW\"},"
                  "\"data\":{\"A \":{\"name\":\"A \",\"friendlyName\":\"\",\"points\":[{\"x\":0,\"x1\":250,\"y\":2000000.0}]}}},"
                  "\"Cnt\":{\"metaData\":{\"type\":\"SAMPLED_DELTA\",\"altUnits\":[]},\"data\":{"
                  "\"A C1\":{\"name\":\"A C1\",\"friendlyName\":\"C1\",\"points\":[{\"x\":0,\"x1\":10,\"y\":4.0}]},"
                  "\"A C0\":{\"name\":\"A C0\",\"friendlyName\":\"C0\",\"points\":[{\"x\":0,\"x1\":10,\"y\":6.0}]}}},"
                  "\"Range\":{\"metaData\":{\"type\":\"SAMPLED_VALUE\",\"altUnits\":[]},\"data\":{"
                  "\"B\":{\"name\":\"B\",\"friendlyName\":\"B\",\"points\":[{\"x\":19,\"x1\":20,\"y\":1.5,\"y1\":2.5}]}}}}}\n");
    parse(text);
}

// Times of a long trace keep every microsecond: 2^24 + 1 microseconds after the start (about
// four and a half hours) is not rounded to 2^24, as a single-precision time would be.
TEST_F(HXJSONWriterTest, TimesOfALongTraceStayExact) {
    describeRun();
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    // 16777217 is the first whole number a float cannot hold, since its significand has 24 bits.
    const std::uint64_t late = (std::uint64_t{1} << 24) + 1;
    pwr::EntityHandle* a = entity("A");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    auto c0 = sample(a, 30UL, state("C0"));
    ASSERT_EQ(residency.setData(m_metadata.startTsc + late, c0, 100), 0) << takeLog();
    residency.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string text = readFile(base() + ".hxjson");
    // The point ends at 16777217 and starts 100 microseconds earlier, at 16777117.
    EXPECT_NE(text.find("\"points\":[{\"x\":16777117,\"x1\":16777217,\"y\":{\"0\":30.0}}]"),
              std::string::npos)
        << text;
    parse(text);
}

// Texts from the machine and the metrics are escaped, never pasted: a name
// with quotes, backslashes and control characters reads back unchanged, and a
// value JSON has no number for is written as null.
TEST_F(HXJSONWriterTest, TextsAreEscapedAndOddNumbersStayValid) {
    describeRun();
    m_metadata.hostName = "ho\"st\\\n";
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    // Pasted unescaped, this name would end its own string and open a new member "x"; the byte
    // 0x01 may not stand raw in a JSON string either.
    const std::string name = "Met\"ric\",\"x\":{\x01";
    pwr::Metric metric(name, pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto nan = sample(entity("E\t\"1\""), std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(metric.setData(1100, nan, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    // Parsed rather than compared as text, because what matters is that the names come back
    // unchanged.
    const rapidjson::Document document = parse(readFile(base() + ".hxjson"));
    ASSERT_TRUE(document.IsObject());
    EXPECT_STREQ(document["systemMetaData"]["platform"]["Host Name"].GetString(), "ho\"st\\\n");
    const auto& data = document["data"];
    ASSERT_EQ(data.MemberCount(), 1u);
    EXPECT_EQ(std::string(data.MemberBegin()->name.GetString()), name);
    const auto& series = data.MemberBegin()->value["data"]["E\t\"1\""];
    EXPECT_TRUE(series["points"][0]["y"].IsNull());
}

// Several points of a series follow each other with commas, and the series
// object closes after them.
TEST_F(HXJSONWriterTest, SeriesOfManyPointsReadInOrder) {
    describeRun();
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    // One value for each number layout that is easy to get wrong: a plain fraction, a negative
    // whole number that keeps its ".0", the first power of ten written with an exponent, and a
    // fraction below one.
    const double values[] = {1.5, -2.0, 1e21, 0.1};
    std::uint64_t time = 1100;
    for (const double value : values) {
        auto element = sample(a, value);
        ASSERT_EQ(metric.setData(time, element, 0), 0);
        time += 2400;
    }
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string text = readFile(base() + ".hxjson");
    // Times in microseconds since the start at 1000 ticks, 1 tick a microsecond; a point lasts one.
    EXPECT_NE(text.find("\"points\":[{\"x\":99,\"x1\":100,\"y\":1.5},{\"x\":2499,\"x1\":2500,\"y\":-2.0},"
                        "{\"x\":4899,\"x1\":4900,\"y\":1e21},{\"x\":7299,\"x1\":7300,\"y\":0.1}]}"),
              std::string::npos)
        << text;
    parse(text);
}

// Without a description of the CPU the document cannot be written: that is
// reported, and no file is left.
TEST_F(HXJSONWriterTest, NoCpuDescriptionIsReported) {
    // describeRun is left out on purpose, so no CPU has been added. init still succeeds, and the
    // failure shows up in fini, which writes the document.
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    // Called for its effect alone, so that the search below looks at what fini logged.
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    EXPECT_FALSE(std::filesystem::exists(base() + ".hxjson"));
    EXPECT_NE(takeLog().find("ERROR: No CPU description"), std::string::npos);
}

// Once a signal's removal began (another thread of the process took it), neither way
// of writing a document (in pieces, or whole) makes its file; the error line names
// the file and the reason.
TEST_F(HXJSONWriterTest, NothingIsMadeOnceASignalsRemovalBegan) {
    for (const bool inPieces : {true, false}) {
        // Each way gets its own path, so a file left by one could not be mistaken for the other's.
        const std::string path = base(inPieces ? "pieces" : "whole") + ".json";
        pid_t child = 0;
        ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
            [&] {
                int result = 0;
                if (inPieces) {
                    // Two bytes stay in the buffer until close, so close is where this way reports
                    // its failure. The object holds its 1 MiB buffer inside itself and puts all of
                    // it on the stack here.
                    jsonwriter::FileOutput output(path);
                    output.Write("{}", 2);
                    result = output.close();
                } else {
                    result = jsonwriter::writeOutputFile(path, "{}", 2);
                }
                const std::string log = takeLog();
                // Gives 0 only when the write failed and the log has the path together with the
                // text of EINTR; a failure for another reason counts as wrong.
                return result == 1 && log.find("ERROR: Unable to write " + path + ": Interrupted system call\n") !=
                                          std::string::npos
                           ? 0
                           : 1;
            },
            &child));
        // The exact list also catches a temporary file left beside the path, which a check of the
        // path alone would miss.
        EXPECT_EQ(hxtest::filesBelow(m_dir), std::vector<std::string>{"layout.txt"}) << inPieces;
    }
}

// The folder "missing" does not exist. init does not mind, since the file is first needed in fini,
// which has to return 1 and log the error.
TEST_F(HXJSONWriterTest, UnwritableFileIsReported) {
    describeRun();
    ASSERT_EQ(m_writer.init((m_dir / "missing" / "out").string(), false), 0);
    pushSystem();
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    EXPECT_NE(takeLog().find("ERROR: Unable to write"), std::string::npos);
}

// Series are told apart by metric, entity and name, not by a hash of them:
// "Az" and "B\x15" hash alike under the name hash the format once used.
TEST_F(HXJSONWriterTest, SeriesWithLikeHashesStayApart) {
    describeRun();
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Metric count("Cnt", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    // Both names give 6687 under a hash that multiplies by 101: 65 * 101 + 122 for "Az" and 66 *
    // 101 + 21 for "B\x15". If series were matched by such a hash, the two would merge into one.
    auto one = sample(a, 1UL, state("Az"));
    auto two = sample(a, 2UL, state("B\x15"));
    ASSERT_EQ(count.setData(1100, one, 100), 0);
    ASSERT_EQ(count.setData(1100, two, 100), 0);
    count.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const rapidjson::Document document = parse(readFile(base() + ".hxjson"));
    const auto& series = document["data"]["Cnt"]["data"];
    ASSERT_EQ(series.MemberCount(), 2u);
    EXPECT_EQ(series["A Az"]["points"][0]["y"].GetDouble(), 1.0);
    EXPECT_EQ(series["A B\x15"]["points"][0]["y"].GetDouble(), 2.0);
}

// A second run of the same writer object starts with no series.
TEST_F(HXJSONWriterTest, SecondRunStartsAfresh) {
    describeRun();
    ASSERT_EQ(m_writer.init(base("one"), false), 0);
    pushSystem();
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity("A"), 1.0);
    ASSERT_EQ(metric.setData(1100, value, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    // The same object is started again under another base name; metric M of the first run must not
    // appear in the second file.
    ASSERT_EQ(m_writer.init(base("two"), false), 0);
    pushSystem();
    ASSERT_EQ(m_writer.fini(), 0);
    EXPECT_EQ(readFile(base("two") + ".hxjson"), skeleton() + "{}}\n");
}

}  // namespace
