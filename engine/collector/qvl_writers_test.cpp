// The engine's record writers: metric conversion (types, units, overrides,
// descriptors, devices), metric numbering and descriptions, and the whole
// qv-bin / qv-text files of a run against golden files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "collector/qvl_file_writers.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "child_process.h"
#include "fake_tree.h"
#include "file_access_override.h"
#include "messages/data_element.h"
#include "removal_began.h"

namespace {

namespace fs = std::filesystem;
using pwr::Metric;

// The upper half, 0x54B46B56, is the collector id, 1421110102 in decimal as the text files print
// it. The lower half is 0, so a metric index can be or-ed in.
constexpr uint64_t kHalvorixIds = 0x54B46B5600000000ull;
// Pinned time reference: tick T is wall-clock nanosecond T + kOffset.
constexpr uint64_t kReferenceTicks = 1000;
constexpr uint64_t kOffset = 1700000000000000000ull;

// Derives from the writer under test because SetTimeReference is protected. Tick 5000 then becomes
// (1000 + kOffset) + (5000 - 1000) = 5000 + kOffset, so expected timestamps and whole files are
// the same on each run.
template <class Base>
class Pinned : public Base {
 public:
  Pinned() { this->SetTimeReference(kReferenceTicks, kReferenceTicks + kOffset); }
};

// A file that cannot be opened reads as an empty string, so a comparison of two files means
// something only when one of them is known to hold data.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds data elements and feeds them straight to ConvertMetric, without a pwr::Metric message
// around them. The fixture owns the elements and the lists that point to them, so a test can pass
// raw pointers freely until TearDown.
class QvlWriterTest : public testing::Test {
 protected:
  void SetUp() override { pwr::UniqueId::initialize(); }
  void TearDown() override {
    // The elements go while the UniqueId state set up in SetUp still exists; as a member, the
    // vector would otherwise outlive it.
    m_elements.clear();
    pwr::UniqueId::destroy();
  }

  // Makes an element without a value. The returned pointer survives later growth of m_elements,
  // because the vector moves only the unique_ptrs and not the elements.
  pwr::DataElement* Element(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                            uint64_t duration) {
    m_elements.push_back(std::make_unique<pwr::DataElement>(entity, descriptor));
    m_elements.back()->setDuration_i(duration);
    return m_elements.back().get();
  }
  template <class T>
  pwr::DataElement* Element(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                            uint64_t duration, const T& value) {
    pwr::DataElement* element = Element(entity, descriptor, duration);
    element->setValue(value);
    return element;
  }
  // The view's states stay null, so nothing written this way is recorded by its place in a
  // declared set of values.
  int Write(QvlWriter& writer, const std::string& name, Metric::MetricType type, const pwr::Quantity* quantity,
            uint64_t tick, std::vector<pwr::DataElement*> elements) {
    m_views.push_back(std::move(elements));
    QvlWriter::MetricView view;
    view.name = name;
    view.type = type;
    view.quantity = quantity;
    view.timestamp = tick;
    // The view only borrows the list, so it points at the stored copy and not at the parameter,
    // which has been moved from.
    view.elements = &m_views.back();
    return writer.ConvertMetric(view);
  }

  hxtest::ScopedEnvironment m_env{2};
  std::vector<std::unique_ptr<pwr::DataElement>> m_elements;
  // A deque, because push_back leaves references to the earlier lists valid.
  std::deque<std::vector<pwr::DataElement*>> m_views;
};

// One row of the conversion table: the input element and the value, duration and unit its record
// and description must show.
struct ConversionCase {
  const char* what;
  Metric::MetricType type;
  bool quantity;        // time quantity, else none
  // An empty pwr::Data stands for an element whose value is never set.
  pwr::Data value;
  uint64_t duration;
  double expectedValue;
  uint64_t expectedDuration;
  const char* expectedUnit;
};

class Conversion : public QvlWriterTest, public testing::WithParamInterface<ConversionCase> {};

// Sends one element through the conversion on a fresh writer, so the row's result is the sole
// record and the first description.
TEST_P(Conversion, ValueDurationAndUnit) {
  const ConversionCase& c = GetParam();
  Pinned<QvlBinWriter> writer;
  pwr::DataElement* element = Element(pwr::EntityHandle::create("Core_0", nullptr), nullptr, c.duration);
  // Skipping setValue for type NONE leaves hasValue false, the path on which a delta yields 0.0.
  if (c.value.getType() != pwr::DataType::NONE) element->setValue(c.value);
  ASSERT_EQ(Write(writer, "m", c.type, c.quantity ? pwr::Quantity::time() : nullptr, 5000, {element}), 0);
  ASSERT_EQ(writer.GetRecords().size(), 1u);
  const MetricRecord& record = writer.GetRecords()[0];
  EXPECT_EQ(record.value, c.expectedValue) << c.what;
  EXPECT_EQ(record.duration, c.expectedDuration) << c.what;
  // The sum is exact to the nanosecond: a tick is one nanosecond here, and TicksToNanoseconds then
  // returns the integer without passing through a double.
  EXPECT_EQ(record.timestamp, 5000 + kOffset) << c.what;
  EXPECT_EQ(writer.GetDescriptions()[0].unit, c.expectedUnit) << c.what;
}

// The rows walk through ElementValue and UnitOf. For a residency, 2500.7 ticks are cast to the
// integer 2500, and -5.0 fails the test for being above zero and gives 0.0. A sampled value
// without a quantity counts as having no duration, so its 9 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Types, Conversion,
    testing::Values(
        // An event's value is its count, not a time: the quantity's text stays.
        ConversionCase{"traced event: 1.0, no duration", Metric::TracedEvent, true, pwr::Data(42.0), 700, 1.0, 0,
                       "ticks"},
        // Times are given in nanoseconds (a reference-clock tick is one).
        ConversionCase{"transition: its duration", Metric::TracedValueTransition, true, pwr::Data(42.0), 700, 700.0,
                       700, "ns"},
        ConversionCase{"residency ticks cut to whole ns", Metric::SampledResidency, true, pwr::Data(2500.7), 10,
                       2500.0, 10, "ns"},
        ConversionCase{"negative residency counts as none", Metric::SampledResidency, true, pwr::Data(-5.0), 10,
                       0.0, 10, "ns"},
        ConversionCase{"value without quantity: no duration, N/A", Metric::SampledValue, false, pwr::Data(3.5), 9,
                       3.5, 0, "N/A"},
        ConversionCase{"range: its first value", Metric::SampledValue, true, pwr::Data(3.0, 7.0), 9, 3.0, 9, "ns"},
        ConversionCase{"string value: the duration", Metric::SampledValue, true, pwr::Data(std::string("x")), 9,
                       9.0, 9, "ns"},
        ConversionCase{"delta of an integer", Metric::SampledDelta, true, pwr::Data(17ul), 9, 17.0, 9, "ns"},
        ConversionCase{"no value at all", Metric::SampledDelta, true, pwr::Data(), 9, 0.0, 9, "ns"}));

// A metric without a quantity has unit "N/A", whatever its name (the HWP
// performance levels included): the unit is part of the metric's identity.
TEST_F(QvlWriterTest, MetricsWithoutQuantityHaveNoUnit) {
  Pinned<QvlBinWriter> writer;
  const pwr::EntityHandle* thread = pwr::EntityHandle::create("CPU/Package_0/Die_0/Core_0/Thread_0", nullptr);
  for (const char* name : {"HWP Capabilities - Desired_Performance", "HWP Capabilities - Highest_Performance",
                           "Core Throttling Status"}) {
    // Each pass writes one element under another name, and the name alone makes it a new metric.
    ASSERT_EQ(Write(writer, name, Metric::SampledValue, nullptr, 2000, {Element(thread, nullptr, 0, 2000.0)}), 0);
  }
  // Checked before the loop, which would pass without testing anything if the list were empty.
  ASSERT_EQ(writer.GetDescriptions().size(), 3u);
  for (const MetricDescriptionRecord& description : writer.GetDescriptions()) {
    EXPECT_EQ(description.unit, "N/A") << description.name;
  }
}

// Two elements of one message that agree in all four texts share one id, so there is one
// description for two records.
TEST_F(QvlWriterTest, OverriddenMetricIsDescribedOnceWithItsFixedTexts) {
  Pinned<QvlBinWriter> writer;
  const pwr::EntityHandle* package = pwr::EntityHandle::create("Package_0", nullptr);
  ASSERT_EQ(Write(writer, "PMT-PKG-PWR", Metric::SampledValue, pwr::Quantity::power(), 2000,
                  {Element(package, nullptr, 5, 1.0), Element(package, nullptr, 5, 2.0)}),
            0);
  ASSERT_EQ(writer.GetDescriptions().size(), 1u);
  const MetricDescriptionRecord& d = writer.GetDescriptions()[0];
  // The first metric of a writer has index 0, so its id is the bare collector half.
  EXPECT_EQ(d.id, kHalvorixIds);
  // The description holds the lower-case form of the name that MetricLookupName returned, not of
  // the name in the message.
  EXPECT_EQ(d.name, "pkg-pwr");
  // The elements were made without a descriptor, so this text comes from the override row.
  EXPECT_EQ(d.descriptor, "Power");
  EXPECT_EQ(d.unit, "mW");
  EXPECT_EQ(d.device, "Package_0");
  // All bits set in pid and cpuId marks a metric that belongs to no process or CPU; the text form
  // prints it as 4294967295.
  EXPECT_EQ(d.pid, 0xFFFFFFFFu);
  EXPECT_EQ(d.cpuId, 0xFFFFFFFFu);
  ASSERT_EQ(writer.GetRecords().size(), 2u);
  EXPECT_EQ(writer.GetRecords()[0].id, kHalvorixIds);
  EXPECT_EQ(writer.GetRecords()[1].id, kHalvorixIds);
  EXPECT_EQ(writer.GetRecords()[1].value, 2.0);
}

// Varies one part of the identity at a time. The second write differs from the first in unit, the
// third in letter case, and the fourth only in time and value, so the four records carry the
// indexes 0, 1, 2 and 0.
TEST_F(QvlWriterTest, EachDistinctNameDeviceDescriptorAndUnitIsItsOwnMetric) {
  Pinned<QvlBinWriter> writer;
  const pwr::EntityHandle* core = pwr::EntityHandle::create("Core_0", nullptr);
  const pwr::DataDescriptor* c6 = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C6", ""));
  Write(writer, "Core C-State", Metric::SampledValue, pwr::Quantity::time(), 2000, {Element(core, c6, 1, 1.0)});
  Write(writer, "Core C-State", Metric::SampledValue, pwr::Quantity::frequency(), 2000, {Element(core, c6, 1, 1.0)});
  Write(writer, "core c-state", Metric::SampledValue, pwr::Quantity::time(), 2000, {Element(core, c6, 1, 1.0)});
  Write(writer, "Core C-State", Metric::SampledValue, pwr::Quantity::time(), 3000, {Element(core, c6, 1, 2.0)});
  const auto& d = writer.GetDescriptions();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].id, kHalvorixIds | 0);
  EXPECT_EQ(d[1].id, kHalvorixIds | 1);
  EXPECT_NE(d[0].unit, d[1].unit);
  // Names differing only in case share a description text but keep their own ids.
  EXPECT_EQ(d[2].name, "core c-state");
  // GetId sees the name before it is put in lower case, which is why the two spellings stay apart
  // although both descriptions read the same.
  EXPECT_EQ(d[2].id, kHalvorixIds | 2);
  EXPECT_EQ(d[0].descriptor, "C6");
  EXPECT_EQ(d[0].device, "Core_0");
  ASSERT_EQ(writer.GetRecords().size(), 4u);
  // A later timestamp and another value are no part of the identity, so this record returns to the
  // first id.
  EXPECT_EQ(writer.GetRecords()[3].id, kHalvorixIds | 0);
}

// Writes the same run in both formats and compares each file byte for byte with a stored one, then
// reuses the writer object for a second run to show that nothing carries over from the first.
TEST_F(QvlWriterTest, TheRunsFilesMatchTheGoldenFilesAndASecondRunStartsAfresh) {
  const fs::path dir = fs::path(hxtest::scratchDir()) / "golden";
  fs::create_directories(dir);
  const pwr::EntityHandle* core0 = pwr::EntityHandle::create("Core_0", nullptr);
  const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core_1", nullptr);
  const pwr::DataDescriptor* c0 = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C0", ""));
  const pwr::DataDescriptor* c6 = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C6", ""));
  // One run from init to fini with five metrics and six records. The three C-state residencies
  // take indexes 0 to 2 and the two frequencies 3 and 4.
  const auto run = [&](QvlWriter& writer, const fs::path& base) {
    ASSERT_EQ(writer.init(base.string(), false), 0);
    Write(writer, "Core C-State", Metric::SampledResidency, pwr::Quantity::time(), 2000,
          {Element(core0, c0, 1000000, 400000.0), Element(core0, c6, 1000000, 600000.0),
           Element(core1, c0, 1000000, 1000000.0)});
    Write(writer, "CPU Frequency", Metric::SampledValue, pwr::Quantity::frequency(), 2000,
          {Element(core0, nullptr, 1000000, 2400.0), Element(core1, nullptr, 1000000, 800.5)});
    // One period of 1000000 ticks later, Core_0 in C6 is seen again: it reuses index 1 and adds a
    // record but no description.
    Write(writer, "Core C-State", Metric::SampledResidency, pwr::Quantity::time(), 1002000,
          {Element(core0, c6, 1000000, 1000000.0)});
    ASSERT_EQ(writer.fini(), 0);
  };
  for (const bool binary : {true, false}) {
    std::unique_ptr<QvlBinWriter> writer;
    if (binary) {
      writer = std::make_unique<Pinned<QvlBinWriter>>();
    } else {
      writer = std::make_unique<Pinned<QvlTextWriter>>();
    }
    const std::string extension = binary ? ".bin" : ".txt";
    run(*writer, dir / "first");
    // A second run on the same object numbers from 0 again and writes only its own records.
    ASSERT_EQ(writer->init((dir / "second").string(), false), 0);
    // In the first run this metric had index 4. Here it must get 0, which holds only if init
    // resets the numbering along with the two lists.
    Write(*writer, "CPU Frequency", Metric::SampledValue, pwr::Quantity::frequency(), 3000,
          {Element(core1, nullptr, 1000000, 1200.0)});
    writer->fini();
    writer.reset();  // closes the file
    const fs::path goldenPath = fs::path(HX_COLLECTOR_TESTDATA) / ("qv_writer_run" + extension);
    // With the variable set, the golden file is replaced by the file just written, and the
    // comparison below then holds whatever that file contains. Leave it unset for a real check.
    if (std::getenv("HX_WRITE_GOLDEN") != nullptr) fs::copy_file(dir / ("first" + extension), goldenPath, fs::copy_options::overwrite_existing);
    const std::string golden = ReadFile(goldenPath);
    EXPECT_EQ(ReadFile(dir / ("first" + extension)), golden) << extension;
    const std::string second = ReadFile(dir / ("second" + extension));
    // The second run is spelled out in text form only; the binary form is checked through the
    // golden file of the first run.
    if (!binary) {
      // The description line comes before the record line. The timestamp is tick 3000 plus
      // kOffset, and the value 1200.0 is printed without a fraction.
      EXPECT_EQ(second,
                "Collector ID: 1421110102, Metric ID: 0, MetricName: cpu frequency, Device: Core_1, Descriptor: , "
                "MetricUnit: MHz, PID: 4294967295, ProcessName: , CpuID: 4294967295\n"
                "Collector ID: 1421110102, Metric ID: 0, Timestamp: 1700000000000003000, Duration: 1000000, "
                "Value: 1200\n");
    }
  }
}

// Post-processing ends with fini: the report is whole then, while the writer
// object lives on until the next run or the engine's release.
TEST_F(QvlWriterTest, AfterFiniTheFileIsWhole) {
  const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core_1", nullptr);
  const fs::path base = fs::path(hxtest::scratchDir()) / "whole";
  Pinned<QvlTextWriter> writer;
  ASSERT_EQ(writer.init(base.string(), false), 0);
  Write(writer, "CPU Frequency", Metric::SampledValue, pwr::Quantity::frequency(), 3000,
        {Element(core1, nullptr, 1000000, 1200.0)});
  // The writer is still in scope when the file is read below, so the complete text under the final
  // name is the work of fini and not of the destructor.
  ASSERT_EQ(writer.fini(), 0);
  EXPECT_EQ(ReadFile(base.string() + ".txt"),
            "Collector ID: 1421110102, Metric ID: 0, MetricName: cpu frequency, Device: Core_1, Descriptor: , "
            "MetricUnit: MHz, PID: 4294967295, ProcessName: , CpuID: 4294967295\n"
            "Collector ID: 1421110102, Metric ID: 0, Timestamp: 1700000000000003000, Duration: 1000000, "
            "Value: 1200\n");
}

// Covers the edges of a run: fini before init, a run without any metric, and an init whose folder
// does not exist.
TEST_F(QvlWriterTest, FiniWithoutMetricsLeavesAnEmptyFileAndWithoutInitWritesNothing) {
  const fs::path base = fs::path(hxtest::scratchDir()) / "empty";
  {
    QvlTextWriter writer;
    // Without an init there is no file writer, and fini returns 0 at once.
    EXPECT_EQ(writer.fini(), 0);
    ASSERT_EQ(writer.init(base.string(), false), 0);
    // Both lists are empty, so nothing is written, yet the staged file is still committed and
    // appears with size 0.
    EXPECT_EQ(writer.fini(), 0);
  }
  EXPECT_TRUE(fs::exists(base.string() + ".txt"));
  EXPECT_EQ(fs::file_size(base.string() + ".txt"), 0u);
  QvlBinWriter writer;
  // The folder "missing" is never made, so the staged file cannot be created there and init throws
  // instead of returning a code.
  EXPECT_THROW(writer.init((fs::path(hxtest::scratchDir()) / "missing" / "x").string(), false), std::runtime_error);
}

// The files left in `dir`, by name.
std::vector<std::string> FilesIn(const fs::path& dir) {
  // The order of a directory iteration is unspecified, so the result suits comparisons with a list
  // of at most one name. Staged files are listed too, which lets the tests notice leftovers.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Runs each test for both formats; the parameter is true for text and false for binary. The tests
// stop a run at different points and then look at what is left in the folder.
class QvlFileInterrupted : public QvlWriterTest, public testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<QvlBinWriter> MakeWriter() {
    if (GetParam()) return std::make_unique<Pinned<QvlTextWriter>>();
    return std::make_unique<Pinned<QvlBinWriter>>();
  }
  std::string Extension() const { return GetParam() ? ".txt" : ".bin"; }
  // Empties the folder on each call, so a leftover from an earlier run or loop pass cannot
  // influence the listing. The extension in its name keeps the two formats apart.
  fs::path Dir() {
    const fs::path dir = fs::path(hxtest::scratchDir()) / ("interrupted" + Extension());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
};

// A record file that passes the file-size limit is not left under its name, and an
// error line names it and the reason.
TEST_P(QvlFileInterrupted, BeyondTheFileSizeLimitIsToldAndAbsent) {
  const fs::path dir = Dir();
  const std::string path = (dir / "run").string() + Extension();
  // Runs under the size limit and reports through its result: 0 when fini failed with the expected
  // line, 1 when it did not, 2 when init already failed.
  const auto body = [&] {
    const pwr::EntityHandle* core = pwr::EntityHandle::create("Core_1", nullptr);
    auto writer = MakeWriter();
    if (writer->init((dir / "run").string(), false) != 0) return 2;
    // A text record here takes a little over 100 bytes, so 200 of them come to more than 20000
    // bytes against a limit of 4096. Write only fills the lists in memory, so the limit is first
    // met when fini writes the records.
    for (uint64_t i = 0; i < 200; ++i) {
      Write(*writer, "CPU Frequency", Metric::SampledValue, pwr::Quantity::frequency(), 3000 + i,
            {Element(core, nullptr, 1000000, 1200.0)});
    }
    const int result = writer->fini();
    const std::string log = m_env.error.all();
    // The reason must follow directly after "completely: ", which holds only if fini has cut the
    // prefix naming the staged file from the writer's message.
    const bool told = log.find("ERROR: Could not write " + path + " completely: File too large\n") != std::string::npos;
    // Shows what was really returned and logged, since the result code alone would not tell.
    if (result != 1 || !told) std::fprintf(stderr, "fini: %d\n%s", result, log.c_str());
    return result == 1 && told ? 0 : 1;
  };
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(4096, body, &child));
  // Neither the final name nor the staged file may remain.
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{});
}

// A process ended by a fatal signal between init and fini leaves no record file.
TEST_P(QvlFileInterrupted, FatalSignalLeavesNothing) {
  const fs::path dir = Dir();
  pid_t child = 0;
  std::string state;
  ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
      [&](const hxtest::TellAndWait& tellAndWait) {
        auto writer = MakeWriter();
        // The listing must already show a file, which at this point is the staged one, as the
        // final name appears only with the commit in fini.
        const bool open = writer->init((dir / "run").string(), false) == 0 && !FilesIn(dir).empty();
        // Reports one byte and then waits with the writer still alive, so the signal arrives
        // between init and fini.
        tellAndWait(std::string(1, open ? '\1' : '\0'));
      },
      &child, &state));
  ASSERT_EQ(state.size(), 1u);
  // Without this check, a child that never made a file would also satisfy the empty listing at the
  // end.
  EXPECT_EQ(state[0], 1) << "the file is open between init and fini";
  ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, SIGTERM));
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{});
}

// Once a signal's removal began (another thread of the process took it), init makes
// no record file: it fails naming the file, and nothing is left.
TEST_P(QvlFileInterrupted, NothingIsMadeOnceASignalsRemovalBegan) {
  const fs::path dir = Dir();
  const std::string path = (dir / "run").string() + Extension();
  pid_t child = 0;
  ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
      [&] {
        auto writer = MakeWriter();
        try {
          writer->init((dir / "run").string(), false);
        } catch (const std::runtime_error& e) {
          // Returns 0 for the expected message, 2 for another one, and 1 below when init does not
          // throw at all.
          return std::string(e.what()) == "Failed to open file: " + path ? 0 : 2;
        }
        return 1;
      },
      &child));
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{});
}

// init refuses what an open of the record file for writing refuses (a folder there, a
// file it may not write: permission bits bind this thread), naming the file, and leaves
// what stands there as it was.
TEST_P(QvlFileInterrupted, InitRefusesWhatAnOpenForWritingRefuses) {
  // Each pass starts from an emptied folder with one obstacle at the record file's name: first a
  // folder, then a file without write permission.
  for (const bool folder : {true, false}) {
    const fs::path dir = Dir();
    const fs::path path = (dir / "run").string() + Extension();
    if (folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "kept";
      fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    auto writer = MakeWriter();
    std::string what;
    {
      // Lives only in this inner block, so the setup before it and the checks after it run with
      // the thread's usual access.
      const hxtest::FileAccessOverrideDropped dropped;
      try {
        writer->init((dir / "run").string(), false);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    }
    // An init that did not throw leaves the text empty and fails here. The message names the final
    // path and not the staged one.
    EXPECT_EQ(what, "Failed to open file: " + path.string()) << folder;
    // The obstacle is the only entry, so the refused init left no staged file beside it.
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{path.filename().string()});
    if (folder) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      EXPECT_EQ(ReadFile(path), "kept");
    }
  }
}

// Names the instances by format, so a failure shows Text or Bin in place of a number.
INSTANTIATE_TEST_SUITE_P(Formats, QvlFileInterrupted, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Text" : "Bin"; });

// One arrangement of a symbolic link at the record file's name.
struct LinkCase {
  // Serves as the test's name suffix and as part of its folder name, so labels must differ and use
  // only characters gtest accepts in a name.
  const char* label;
  bool text;          // qv-text, else qv-bin
  bool relative;      // the link names its target relative to its own folder
  bool targetExists;  // an earlier file stands at the target
};

class LinkedRecordFile : public QvlWriterTest, public testing::WithParamInterface<LinkCase> {};

// A symbolic link at the record file's name is followed as an open for writing follows it:
// the records reach the file it leads to (made when missing, replaced when there), and the
// link stays as it was.
TEST_P(LinkedRecordFile, RecordsReachTheTargetAndTheLinkStays) {
  const LinkCase& c = GetParam();
  const fs::path dir = fs::path(hxtest::scratchDir()) / (std::string("linked_") + c.label);
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  fs::create_directories(dir / "elsewhere");
  const std::string extension = c.text ? ".txt" : ".bin";
  const fs::path link = dir / "run" / ("out" + extension);
  const fs::path target = dir / "elsewhere" / ("records" + extension);
  // A relative target is resolved from the folder of the link, so "../elsewhere/records.txt" leads
  // from run into elsewhere, whatever the working directory is.
  const fs::path named = c.relative ? fs::path("..") / "elsewhere" / target.filename() : target;
  // Other content at the target shows that the records replace it and are not appended to it.
  if (c.targetExists) std::ofstream(target) << "earlier";
  // The link may dangle here: creating it does not need the target to exist.
  fs::create_symlink(named, link);
  const pwr::EntityHandle* core1 = pwr::EntityHandle::create("Core_1", nullptr);
  // The same records written under `base`, the link's name or a plain one.
  const auto run = [&](const fs::path& base) {
    std::unique_ptr<QvlBinWriter> writer;
    if (c.text) {
      writer = std::make_unique<Pinned<QvlTextWriter>>();
    } else {
      writer = std::make_unique<Pinned<QvlBinWriter>>();
    }
    ASSERT_EQ(writer->init(base.string(), false), 0);
    Write(*writer, "CPU Frequency", Metric::SampledValue, pwr::Quantity::frequency(), 3000,
          {Element(core1, nullptr, 1000000, 1200.0)});
    ASSERT_EQ(writer->fini(), 0);
  };
  ASSERT_NO_FATAL_FAILURE(run(dir / "run" / "out"));
  // The pinned clock makes both runs produce the same bytes, so the plain file can serve as the
  // expected content for the linked one.
  ASSERT_NO_FATAL_FAILURE(run(dir / "plain"));
  // Renaming a finished file onto the link's own name would replace the link with a regular file,
  // so the commit has to act on the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), named);
  const std::string expected = ReadFile(dir / ("plain" + extension));
  // Keeps two empty files from counting as a match.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFile(target), expected);
  // Each folder holds just its own entry, so no staged file stays behind on either side of the
  // link.
  EXPECT_EQ(FilesIn(dir / "run"), std::vector<std::string>{link.filename().string()});
  EXPECT_EQ(FilesIn(dir / "elsewhere"), std::vector<std::string>{target.filename().string()});
}

// Four of the eight combinations, chosen so that each format meets a missing and an existing
// target, and a relative and an absolute link.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkedRecordFile,
    testing::Values(LinkCase{"binToAMissingFile", false, false, false},
                    LinkCase{"binOverAnEarlierFile", false, true, true},
                    LinkCase{"textToAMissingFile", true, true, false},
                    LinkCase{"textOverAnEarlierFile", true, false, true}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.label); });

}  // namespace
