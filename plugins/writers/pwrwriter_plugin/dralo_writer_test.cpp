// The .pwr writer end to end: files written through the writer stream are
// walked record by record and checked for their layout, store order and
// per-metric grouping, refusals, wakelock records, spilled stores and runs.
#include "pwrwriter_plugin/dralo_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/process.h"
#include "data/quantity.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "pwrwriter_plugin/dralo_name_tables.h"
#include "pwrwriter_plugin/dralo_store.h"
#include "pwrwriter_plugin/pwr_reader.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "log_expectation.h"
#include "removal_began.h"
#include "testing/writer_fixture.h"

namespace {

using pwrtest::Kind;
using pwrtest::Record;

constexpr std::uint64_t c_begin = 1000;
constexpr std::uint64_t c_none = ~0ULL;

class DraloWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        m_metadata.startTsc = c_begin;
        m_metadata.stopTsc = 900000;
        m_metadata.clockFreqMHz = 2000.0f;
        m_metadata.appVersion = 0x07E90301;
        m_metadata.hostName = "box";
        m_metadata.osName = "Linux";
        m_metadata.osType = "x86_64";
        m_metadata.osVersion = "6.8.0-45-generic";
        m_metadata.collectionStartTime = 1700000000000000000ULL;
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
        cpu->baseOperatingFreqMHz = 2400.0f;
        cpu->getCPUTopology().addNode(0, 0, -1, 0);
        cpu->getCPUTopology().addNode(1, 0, -1, 0);
        cpu->getCPUTopology().addNode(2, 1, -1, 0);
        m_metadata.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
        attach(m_writer);
    }
    void start() {
        ASSERT_EQ(m_writer.init(base(), false), 0);
        pushSystem();
    }
    static pwr::DataElement sample(const pwr::EntityHandle* e, unsigned long value,
                                   const pwr::DataDescriptor* d = nullptr) {
        pwr::DataElement element(e, d);
        element.setValue(value);
        return element;
    }
    // One sample of a metric the import file does not support.
    void pushUnsupportedMetric() {
        pwr::Metric debug("C-State Debug", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
        auto d = sample(entity("package_0"), 1);
        ASSERT_EQ(debug.setData(2000, d, 100), 0);
        debug.finalize();
    }
    std::vector<Record> walkOutput() {
        std::string error;
        auto records = pwrtest::walk(readFile(base() + ".pwr"), error);
        EXPECT_EQ(error, "");
        return records;
    }
    static const pwr::DataDescriptor* state(const std::string& name) {
        return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
    }
    // Header records, the info records of the system store, and every
    // metric's store (metric record first, then only the metric's own data
    // records), closed by the magic record.
    static std::map<std::uint32_t, std::vector<Record>> checkLayout(const std::vector<Record>& records) {
        std::map<std::uint32_t, std::vector<Record>> stores;
        EXPECT_GE(records.size(), 15u);
        if (records.size() < 15u) {
            return stores;
        }
        const Kind head[] = {Kind::Magic, Kind::ColInfo, Kind::SysInfo, Kind::HardCfg, Kind::HeadMarker,
                             Kind::PowerThreshold};
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(records[i].kind, head[i]) << i;
        }
        EXPECT_EQ(records[6].kind, Kind::Info);
        EXPECT_EQ(records[6].infoType, "info_type");
        EXPECT_EQ(records[6].longName, "metric_type");
        for (std::uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(records[7 + i].infoType, "metric_type");
            EXPECT_EQ(records[7 + i].value, 4 + i);
            EXPECT_EQ(records[7 + i].infoTypeId, records[6].value);
        }
        EXPECT_EQ(records.back().kind, Kind::Magic);
        std::size_t i = 13;
        while (i < records.size() && (records[i].kind == Kind::Info || records[i].kind == Kind::Thread ||
                                      records[i].kind == Kind::Process)) {
            ++i;
        }
        std::uint32_t current = 0;
        for (; i + 1 < records.size(); ++i) {
            const Record& r = records[i];
            if (r.kind == Kind::Metric) {
                EXPECT_EQ(stores.count(r.metricId), 0u) << "metric " << r.metricId << " split";
                current = r.metricId;
            } else if (r.kind == Kind::HX2) {
                EXPECT_EQ(r.attribute(dralo::METRIC), current) << "record of another metric at " << r.offset;
            } else if (r.kind != Kind::Apk && r.kind != Kind::KernelWakelock && r.kind != Kind::UserWakelock) {
                ADD_FAILURE() << "unexpected record at " << r.offset;
            }
            stores[current].push_back(r);
        }
        return stores;
    }
    // The store of the metric named `name`.
    static const std::vector<Record>& storeOf(const std::map<std::uint32_t, std::vector<Record>>& stores,
                                              const std::string& name) {
        static const std::vector<Record> none;
        for (const auto& [id, store] : stores) {
            if (!store.empty() && store[0].kind == Kind::Metric && store[0].longName == name) {
                return store;
            }
        }
        ADD_FAILURE() << "no store of " << name;
        return none;
    }
    static const Record* info(const std::vector<Record>& records, const std::string& type, const std::string& name) {
        for (const Record& r : records) {
            if (r.kind == Kind::Info && r.infoType == type && r.shortName == name) {
                return &r;
            }
        }
        return nullptr;
    }

    DraloWriter m_writer;
};

TEST_F(DraloWriterTest, VisibleFormatWithItsExtension) {
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities().at(0));
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "dralo");
    EXPECT_EQ(capability->getFileExtension(), ".pwr");
    EXPECT_EQ(capability->getFlags() & pwr::PluginCapability::c_flagHidden, 0u);
}

// Three metrics of different kinds: the file holds the header, the metadata
// in the system store and one store per metric with its samples in order.
TEST_F(DraloWriterTest, FileLayoutMetadataAndSamples) {
    start();
    pwr::EntityHandle* package = entity("package_0");
    pwr::EntityHandle* core = pwr::EntityHandle::create("core_1", package);
    const pwr::DataDescriptor* c0 = state("C0");
    const pwr::DataDescriptor* c6 = state("C6");
    pwr::Metric energy("Package Energy", pwr::Metric::SampledDelta, "", "F", m_metadata, pwr::Quantity::energy());
    pwr::Metric residency("Core C-State Residency", pwr::Metric::SampledResidency, "", "F", m_metadata,
                          pwr::Quantity::time());
    pwr::Metric events("Interrupts", pwr::Metric::TracedEvent, "", "F", m_metadata, nullptr);
    for (std::uint64_t t = 2000; t <= 4000; t += 1000) {
        auto e = sample(package, t / 10);
        ASSERT_EQ(energy.setData(t, e, c_none), 0);
        auto r0 = sample(core, 300, c0);
        auto r6 = sample(core, 700, c6);
        ASSERT_EQ(residency.setData(t, r0, 1000), 0);
        ASSERT_EQ(residency.setData(t, r6, 1000), 0);
    }
    pwr::DataElement irq(core, nullptr);
    irq.setValue(std::string("timer"));
    ASSERT_EQ(events.setData(2500, irq, 10), 0);
    energy.finalize();
    residency.finalize();
    events.finalize();
    ASSERT_EQ(m_writer.fini(), 0);

    const auto records = walkOutput();
    auto stores = checkLayout(records);
    ASSERT_EQ(stores.size(), 3u);
    // The stores follow in the order the metrics were made.
    std::vector<std::string> order;
    for (const Record& r : records) {
        if (r.kind == Kind::Metric) {
            order.push_back(r.longName);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Package Energy", "Core C-State Residency", "Interrupts"}));

    // The system records carry the system summary.
    EXPECT_EQ(pwrtest::le(records[1].bytes, 12, 2), 2025u);
    EXPECT_EQ(pwrtest::le(records[3].bytes, 12, 8), 2000000000u);
    EXPECT_EQ(pwrtest::le(records[3].bytes, 40, 4), 3u);
    EXPECT_EQ(pwrtest::le(records[3].bytes, 44, 4), 0x00000000u);
    EXPECT_EQ(pwrtest::le(records[3].bytes, 48, 4), 0x01000000u);  // second thread of core 0
    EXPECT_EQ(pwrtest::le(records[3].bytes, 52, 4), 0x00010000u);  // core 1
    EXPECT_EQ(pwrtest::le(records[4].bytes, 9, 8), c_begin);
    EXPECT_EQ(pwrtest::le(records[4].bytes, 17, 8), 17000000000000000ULL);
    EXPECT_EQ(pwrtest::le(records[5].bytes, 62, 4), 2400u);

    // Metadata: groups, the entity tree from its root, quantities rate first, states and colours.
    const Record* tab = info(records, "tab_group", "C-State Residency/Wakeups");
    ASSERT_NE(tab, nullptr);
    const Record* pkg = info(records, "entity", "package_0");
    const Record* coreInfo = info(records, "entity", "core_1");
    ASSERT_NE(pkg, nullptr);
    ASSERT_NE(coreInfo, nullptr);
    EXPECT_EQ(pkg->parent, 0xFFFFFFFFu);
    EXPECT_EQ(coreInfo->parent, pkg->uid);
    EXPECT_LT(pkg->offset, coreInfo->offset);
    const Record* time = info(records, "quantity", "Time");
    const Record* frequency = info(records, "quantity", "Frequency");
    ASSERT_NE(time, nullptr);
    ASSERT_NE(frequency, nullptr);
    EXPECT_LT(frequency->offset, time->offset);
    EXPECT_EQ(time->parent, frequency->uid);
    EXPECT_EQ(time->longName, "Time|" + pwr::Quantity::time()->toUnitsString() + "|1e-06");
    const Record* c6Colour = info(records, "color", "C6");
    ASSERT_NE(c6Colour, nullptr);
    EXPECT_EQ(c6Colour->longName, "1,150,0|1,150,0");

    const auto& energyStore = storeOf(stores, "Package Energy");
    ASSERT_EQ(energyStore.size(), 4u);
    EXPECT_EQ(energyStore[0].metricType, 8u);
    EXPECT_EQ(energyStore[0].longName, "Package Energy");
    EXPECT_EQ(energyStore[0].quantity, info(records, "quantity", "Energy")->uid);
    const Record& second = energyStore[2];
    EXPECT_EQ(second.tsc, 3000u);
    EXPECT_EQ(second.attribute(dralo::ENTITY), pkg->uid);
    EXPECT_EQ(second.attribute(dralo::UINT), 300u);
    // No duration given: the distance to the series' previous sample.
    EXPECT_EQ(second.attribute(dralo::DURATION), 1000u);
    EXPECT_EQ(energyStore[1].attribute(dralo::DURATION), 1000u);

    const auto& residencyStore = storeOf(stores, "Core C-State Residency");
    ASSERT_EQ(residencyStore.size(), 4u);
    EXPECT_EQ(residencyStore[0].metricType, 4u);
    EXPECT_EQ(residencyStore[0].tabGroup, tab->uid);
    const Record& point = residencyStore[1];
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {
        {dralo::METRIC, residencyStore[0].metricId},
        {dralo::ENTITY, coreInfo->uid},
        {dralo::FIELD, info(records, "field", "C0")->uid},
        {dralo::DURATION, 1000},
        {dralo::COLOR, info(records, "color", "C0")->uid},
        {dralo::UINT, 300},
        {dralo::FIELD, info(records, "field", "C6")->uid},
        {dralo::DURATION, 1000},
        {dralo::COLOR, c6Colour->uid},
        {dralo::UINT, 700},
    };
    EXPECT_EQ(point.attributes, expected);

    // A traced text value is named by a text record and carried as its uid.
    const auto& eventStore = storeOf(stores, "Interrupts");
    ASSERT_EQ(eventStore.size(), 2u);
    EXPECT_EQ(eventStore[0].metricType, 9u);
    const Record* text = info(records, "nameid_attribute", "timer");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(eventStore[1].attribute(dralo::INFO), text->uid);
    EXPECT_EQ(eventStore[1].attribute(dralo::DURATION), 10u);
    EXPECT_NE(info(records, "field", "timer"), nullptr);
}

// A refused message drops its whole metric, earlier records included, with a note at the end.
TEST_F(DraloWriterTest, RefusedMetricsLeaveNothingBehind) {
    start();
    pwr::EntityHandle* package = entity("package_0");
    pwr::Metric debug("Package C-State Debug", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
    pwr::Metric kept("Kept", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
    pwr::Metric broken("Broken", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    auto d = sample(package, 1);
    ASSERT_EQ(debug.setData(2000, d, 100), 0);
    auto k = sample(package, 2);
    ASSERT_EQ(kept.setData(2000, k, 100), 0);
    auto b1 = sample(package, 3);
    ASSERT_EQ(broken.setData(2000, b1, 100), 0);
    pwr::DataElement b2(package, nullptr);
    b2.setValue(*pwr::Attribute::get(pwr::ATTRIBUTE_FREQUENCY));  // a handle that is no descriptor
    ASSERT_EQ(broken.setData(3000, b2, 100), 0);
    debug.finalize();
    kept.finalize();
    broken.finalize();
    takeLog();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string log = takeLog();
    EXPECT_NE(log.find("Note: The .pwr file will not contain data associated with 'Package C-State Debug'. This metric "
                       "is not supported for visualization in Dralo(TM) Studio.\n"),
              std::string::npos);
    EXPECT_NE(log.find("'Broken'. This metric"), std::string::npos);
    EXPECT_LT(log.find("'Package C-State Debug'"), log.find("'Broken'"));
    const auto stores = checkLayout(walkOutput());
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores.begin()->second[0].longName, "Kept");
}

// Once a signal's removal began (another thread of the process took it), the result
// file is not made: the run fails with a warning naming the file.
TEST_F(DraloWriterTest, NothingIsMadeOnceASignalsRemovalBegan) {
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [this] {
            if (m_writer.init(base(), false) != 0) return 2;
            pushSystem();
            pwr::Metric energy("Package Energy", pwr::Metric::SampledDelta, "", "F", m_metadata,
                               pwr::Quantity::energy());
            auto e = sample(entity("package_0"), 200);
            if (energy.setData(2000, e, c_none) != 0) return 3;
            energy.finalize();
            takeLog();
            const int result = m_writer.fini();
            return result == 1 && takeLog().find("WARNING: DraloWriterPlugin:    Could not create " + base() +
                                                 ".pwr\n") != std::string::npos
                       ? 0
                       : 1;
        },
        &child));
    EXPECT_EQ(hxtest::filesBelow(m_dir), std::vector<std::string>{"layout.txt"});
}

// A metric that wrote a sample before it was refused: the run wrote data, so the file is
// kept, without that metric's records.
TEST_F(DraloWriterTest, AMetricRefusedAfterItsFirstSampleKeepsTheFile) {
    start();
    pwr::EntityHandle* package = entity("package_0");
    pwr::Metric broken("Broken", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    auto b1 = sample(package, 3);
    ASSERT_EQ(broken.setData(2000, b1, 100), 0);
    pwr::DataElement b2(package, nullptr);
    b2.setValue(*pwr::Attribute::get(pwr::ATTRIBUTE_FREQUENCY));  // a handle that is no descriptor
    ASSERT_EQ(broken.setData(3000, b2, 100), 0);
    broken.finalize();
    takeLog();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string log = takeLog();
    EXPECT_NE(log.find("Note: The .pwr file will not contain data associated with 'Broken'. This metric is not "
                       "supported for visualization in Dralo(TM) Studio.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Note: A .pwr result file was not created."), std::string::npos) << log;
    ASSERT_TRUE(std::filesystem::exists(base() + ".pwr"));
    for (const Record& r : walkOutput()) {
        EXPECT_NE(r.kind, Kind::Metric) << r.offset;
        EXPECT_NE(r.kind, Kind::HX2) << r.offset;
    }
}

TEST_F(DraloWriterTest, NoDataNoFile) {
    start();
    ASSERT_NO_FATAL_FAILURE(pushUnsupportedMetric());
    takeLog();
    ASSERT_EQ(m_writer.fini(), 0);
    EXPECT_FALSE(std::filesystem::exists(base() + ".pwr"));
    EXPECT_NE(takeLog().find("Note: A .pwr result file was not created. No supported metric was found.\n"),
              std::string::npos);

    // Without CPU metadata no header can be written: no file either.
    m_metadata.setPlatformMetadata(pwr::PLATFORM_CPU, nullptr);
    ASSERT_EQ(m_writer.init(base("second"), false), 0);
    pwr::SystemMessage message(m_metadata);
    EXPECT_EQ(m_writer.writeMessage(message), 1);
    pwr::Metric kept("Kept", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
    auto k = sample(entity("package_0"), 1);
    ASSERT_EQ(kept.setData(2000, k, 100), 0);
    kept.finalize();
    m_writer.fini();
    EXPECT_FALSE(std::filesystem::exists(base("second") + ".pwr"));
}

// A folder in the file's place refuses the file's open, even when no metric reaches it:
// the warning and 1, and the folder stays, empty as it was.
TEST_F(DraloWriterTest, AFolderInTheFilesPlaceIsRefusedAndKept) {
    start();
    std::filesystem::create_directory(base() + ".pwr");
    ASSERT_NO_FATAL_FAILURE(pushUnsupportedMetric());
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    EXPECT_NE(takeLog().find("WARNING: DraloWriterPlugin:    Could not create " + base() + ".pwr\n"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(base() + ".pwr"));
}

TEST_F(DraloWriterTest, SeriesStayMonotonic) {
    start();
    takeLog();
    EXPECT_EQ(m_writer.checkTscMonotonicity(c_begin, "s"), 0);
    EXPECT_EQ(m_writer.checkTscMonotonicity(c_begin, "s"), 0);
    EXPECT_EQ(m_writer.checkTscMonotonicity(c_begin + 5, "s"), 0);
    EXPECT_EQ(m_writer.checkTscMonotonicity(c_begin + 5, "s"), 1);
    EXPECT_NE(takeLog().find("FATAL: DraloWriterPlugin:    Current sample TSC is <= previous sample's TSC. Samples are "
                             "required to be monotonically increasing in time. 's' current TSC: 1005 <= previous TSC: "
                             "1005\n"),
              std::string::npos);
    EXPECT_EQ(m_writer.checkTscMonotonicity(c_begin - 1, "t"), 1);
    EXPECT_NE(takeLog().find("'t' current TSC: 999 <= collection start TSC: 1000\n"), std::string::npos);
    EXPECT_EQ(DraloWriter::getNameIdKey("WAKELOCK_x", 42), "WAKELOCK_x_42");
}

TEST_F(DraloWriterTest, AttributeEncoding) {
    start();
    dralo::HX2AttributeList list;
    const pwr::Quantity* mhz = pwr::Quantity::frequency();
    std::string text;
    const pwr::Data minusFive(-5L);
    ASSERT_EQ(m_writer.processData(&minusFive, mhz, nullptr, true, &text), 0);
    EXPECT_EQ(text, "-5(" + mhz->toUnitsString() + ")");
    ASSERT_EQ(m_writer.processData(&minusFive, mhz, &list, false, nullptr), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.types[0], dralo::QUANTITY);
    EXPECT_EQ(list.values[0], mhz->getId());
    EXPECT_EQ(list.types[1], dralo::INT);
    EXPECT_EQ(list.values[1], static_cast<std::uint64_t>(-5LL));

    const pwr::Data tenth(0.1);
    ASSERT_EQ(m_writer.processData(&tenth, nullptr, &list, false, nullptr), 0);
    std::uint64_t bits = 0;
    const double value = 0.1;
    std::memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(list.values[2], bits);

    const pwr::Data wide(std::pair<unsigned long, unsigned long>(3UL, ~0UL));
    ASSERT_EQ(m_writer.processData(&wide, nullptr, nullptr, true, &text), 0);
    EXPECT_EQ(text, "3--1");
    const pwr::Data real(std::pair<double, double>(1.5, 2.25));
    ASSERT_EQ(m_writer.processData(&real, nullptr, nullptr, true, &text), 0);
    EXPECT_EQ(text, "1.5-2.25");
    const pwr::Data handle(*pwr::Attribute::get(pwr::ATTRIBUTE_FREQUENCY));
    EXPECT_EQ(m_writer.processData(&handle, nullptr, &list, false, nullptr), 1);

    // One text record however often a text occurs.
    list.clear();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(m_writer.processStringData("busy", &list), 0);
    }
    EXPECT_EQ(list.count, 1000u);
    EXPECT_EQ(list.values.front(), list.values.back());

    // The list is bounded: the 2049th attribute is refused and the list stays as it was.
    list.clear();
    for (std::uint32_t i = 0; i < dralo::c_maxAttributes; ++i) {
        ASSERT_EQ(m_writer.addAttributeToRecord(dralo::UINT, i, &list), 0u);
    }
    EXPECT_EQ(m_writer.addAttributeToRecord(dralo::UINT, 1, &list), 1u);
    EXPECT_EQ(list.count, dralo::c_maxAttributes);
    EXPECT_EQ(list.types.size(), dralo::c_maxAttributes);
    m_writer.fini();
}

// Kernel and user wakelocks: a lock and an unlock record per sample, the
// package named once, and a conflicting package name drops the metric.
TEST_F(DraloWriterTest, WakelockRecords) {
    start();
    pwr::EntityHandle* kernelLock = entity("wl_kernel");
    pwr::EntityHandle* userLock = entity("wl_user");
    pwr::Attribute* apk = pwr::Attribute::create("APK", nullptr, static_cast<pwr::AttributeType>(5));
    pwr::Attribute* mask = pwr::Attribute::create("Wakelock Mask", nullptr, static_cast<pwr::AttributeType>(5));
    userLock->addAttributeValue(apk, pwr::Data(*pwr::NameValuePair::create(10042, "", "com.example.app")));
    userLock->addAttributeValue(mask, pwr::Data(*pwr::NameValuePair::create(7, "", "mask")));
    const pwr::DataDescriptor* held = state("Held");
    pwr::Metric kernel("Kernel Wakelocks", pwr::Metric::TracedValueTransition, "", "F", m_metadata, nullptr);
    pwr::Metric user("User Wakelocks", pwr::Metric::TracedValueTransition, "", "F", m_metadata, nullptr);
    kernel.setLegacyMetricType(14);
    user.setLegacyMetricType(15);
    for (std::uint64_t t : {3000u, 5000u}) {
        pwr::DataElement k(kernelLock, held);
        k.setValue(1UL);
        ASSERT_EQ(kernel.setData(t, k, 500), 0);
        pwr::DataElement u(userLock, held);
        u.setValue(1UL);
        ASSERT_EQ(user.setData(t, u, 200), 0);
    }
    kernel.finalize();
    user.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const auto stores = checkLayout(walkOutput());
    const auto& kernelStore = stores.at(0);  // wakelock stores have no metric record
    ASSERT_EQ(kernelStore.size(), 4u + 5u);
    const Record& lock = kernelStore[0];
    EXPECT_EQ(lock.kind, Kind::KernelWakelock);
    EXPECT_EQ(lock.tsc, 2500u);
    EXPECT_EQ(lock.bytes[24], 0);  // wakeLock
    EXPECT_EQ(pwrtest::le(lock.bytes, 25, 8), 0u);
    EXPECT_EQ(lock.longName, "wl_kernel");
    EXPECT_EQ(kernelStore[1].tsc, 3000u);
    EXPECT_EQ(kernelStore[1].bytes[24], 1);  // wakeUnlock
    EXPECT_EQ(kernelStore[4].kind, Kind::Apk);
    EXPECT_EQ(kernelStore[4].longName, "com.example.app");
    EXPECT_EQ(pwrtest::le(kernelStore[4].bytes, 16, 4), 10042u);
    EXPECT_EQ(kernelStore[5].kind, Kind::UserWakelock);
    EXPECT_EQ(kernelStore[5].tsc, 2800u);
    EXPECT_EQ(kernelStore[5].bytes[24], 3);  // mask 7: wakeLockInitial ...
    EXPECT_EQ(kernelStore[6].bytes[24], 4);  // ... and wakeUnlockAll
    EXPECT_EQ(pwrtest::le(kernelStore[5].bytes, 26, 4), 10042u);
    EXPECT_EQ(kernelStore[7].kind, Kind::UserWakelock);  // no second APK record
}

// A lock record starts the sample's duration before the sample, also when
// that is before the collection began; a duration longer than the sample's
// TSC starts it at 0.
TEST_F(DraloWriterTest, WakelockLockStartsItsDurationBeforeTheSample) {
    struct Case {
        const char* name;
        std::uint64_t tsc;
        std::uint64_t duration;
        std::uint64_t lock;
    };
    const Case cases[] = {
        {"wl_inside", 3000, 500, 2500},
        {"wl_before_begin", 1200, 500, 700},
        {"wl_from_zero", 1300, 1300, 0},
        {"wl_longer_than_tsc", 1400, 5000, 0},
    };
    // After the system store, which has the system message's id.
    constexpr std::uint64_t c_wakelockStore = ~0ULL - 1;
    start();
    for (const Case& c : cases) {
        EXPECT_EQ(m_writer.handleWakelockSampleNonGenericHelper(c_wakelockStore, 14, entity(c.name), c.tsc, c.duration), 0)
            << c.name;
    }
    ASSERT_EQ(m_writer.fini(), 0);
    const auto stores = checkLayout(walkOutput());
    const auto& store = stores.at(0);
    ASSERT_EQ(store.size(), 2 * (sizeof(cases) / sizeof(cases[0])));
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Record& lock = store[2 * i];
        const Record& unlock = store[2 * i + 1];
        EXPECT_EQ(lock.longName, cases[i].name);
        EXPECT_EQ(lock.tsc, cases[i].lock) << cases[i].name;
        EXPECT_EQ(lock.bytes[24], 0) << cases[i].name;
        EXPECT_EQ(unlock.tsc, cases[i].tsc) << cases[i].name;
        EXPECT_EQ(unlock.bytes[24], 1) << cases[i].name;
    }
}

// Stores past their 1 MiB memory window spill to a file and still assemble;
// a second run of the same writer writes a complete file of its own.
TEST_F(DraloWriterTest, LargeStoresAndSecondRun) {
    for (int run = 0; run < 2; ++run) {
        start();
        pwr::EntityHandle* package = entity("package_0");
        pwr::Metric energy("Energy", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
        const int samples = run == 0 ? 15000 : 3;
        for (int i = 1; i <= samples; ++i) {
            auto e = sample(package, static_cast<unsigned long>(i));
            ASSERT_EQ(energy.setData(c_begin + 10 * static_cast<std::uint64_t>(i), e, 10), 0);
        }
        energy.finalize();
        ASSERT_EQ(m_writer.fini(), 0);
        const auto records = walkOutput();
        const auto stores = checkLayout(records);
        ASSERT_EQ(stores.size(), 1u);
        const auto& store = stores.begin()->second;
        ASSERT_EQ(store.size(), static_cast<std::size_t>(samples) + 1);
        EXPECT_EQ(store.back().attribute(dralo::UINT), static_cast<std::uint64_t>(samples));
        if (run == 0) {
            EXPECT_GT(std::filesystem::file_size(base() + ".pwr"), 0x100000u);
        }
        EXPECT_NE(info(records, "entity", "package_0"), nullptr) << run;
    }
    // The spill files of the stores are gone with the stores.
    const std::string own = "_halv_" + std::to_string(getpid()) + "_";
    for (const auto& file : std::filesystem::directory_iterator(pwr::hx_temp_directory_path())) {
        EXPECT_EQ(file.path().filename().string().find(own), std::string::npos) << file.path();
    }
}

// A store whose first megabyte fills its memory cannot make its spill file when no
// descriptor is left: the write fails with a warning naming the store's temporary
// file (none yet, so the name is empty), printed from debug level 2 on.
TEST_F(DraloWriterTest, FailedStoreWriteIsAWarning) {
    for (const int debugLevel : {2, 1}) {
        m_env.debugLevel = debugLevel;
        dralo::DraloBackingStoreManager store("Package Energy");
        const std::vector<char> piece(0x100000, 'x');
        ASSERT_EQ(store.pushBuffer_i(piece.data(), static_cast<std::uint32_t>(piece.size())), 0);
        // A first line through the logger while descriptors are left (a sanitizer's
        // first check of the logger's type reads the process's maps).
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: before the limit\n");
        takeLog();
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        const int rc = store.pushBuffer_i(piece.data(), 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(rc, 1);
        const std::string log = takeLog();
        EXPECT_TRUE(hxtest::logShows(log, debugLevel >= 2 ? "WARNING: DraloWriterPlugin:    Failed to write to tmp file \n"
                                                          : "",
                                     "WARNING"))
            << debugLevel;
    }
}

// Info types are numbered by one counter of the process: a second run (and a
// second writer object) registers them again, after the numbers of the first.
// A run otherwise writes the records of the first: the same metadata texts,
// but for the colours of state names outside the colour table ("timer", a
// frequency), which are drawn at random; the host name is cut to fit its field.
TEST_F(DraloWriterTest, InfoTypesAreNumberedAcrossRunsOfTheProcess) {
    m_metadata.hostName = std::string(300, 'h');
    std::vector<std::string> texts[3];
    std::set<std::uint32_t> typeIds[3];
    DraloWriter other;
    for (int run = 0; run < 3; ++run) {
        DraloWriter& writer = run < 2 ? m_writer : other;
        if (run == 2) {
            attach(other);
        }
        ASSERT_EQ(writer.init(base(), false), 0);
        pushSystem();
        pwr::EntityHandle* package = entity("package_0");
        pwr::EntityHandle* cpu = pwr::EntityHandle::create("cpu_0", package);
        pwr::Metric frequency("Frequency", pwr::Metric::SampledResidency, "", "F", m_metadata, pwr::Quantity::time());
        pwr::Metric events("Interrupts", pwr::Metric::TracedEvent, "", "F", m_metadata, nullptr);
        for (std::uint64_t t = 2000; t <= 3000; t += 1000) {
            auto a = sample(cpu, 400, state("Freq 800(MHz)"));
            auto b = sample(cpu, 600, state("C6"));
            ASSERT_EQ(frequency.setData(t, a, 1000), 0);
            ASSERT_EQ(frequency.setData(t, b, 1000), 0);
        }
        frequency.finalize();
        for (std::uint64_t t = 2500; t <= 3500; t += 1000) {
            pwr::DataElement irq(cpu, nullptr);
            irq.setValue(std::string("timer"));
            ASSERT_EQ(events.setData(t, irq, 10), 0);
        }
        events.finalize();
        ASSERT_EQ(writer.fini(), 0);
        const auto records = walkOutput();
        checkLayout(records);
        EXPECT_EQ(pwrtest::le(records[2].bytes, 22, 2), 256u);  // 255 characters and the NUL
        for (const Record& r : records) {
            if (r.kind != Kind::Info) {
                continue;
            }
            if (r.infoType == "info_type") {
                typeIds[run].insert(static_cast<std::uint32_t>(r.value));
            } else if (r.infoType != "color" || r.shortName == "C6") {
                texts[run].push_back(r.infoType + " " + r.longName + " " + r.shortName);
            }
        }
        ASSERT_FALSE(typeIds[run].empty());
        if (run > 0) {
            EXPECT_GT(*typeIds[run].begin(), *typeIds[run - 1].rbegin()) << run;
            EXPECT_EQ(texts[run], texts[0]) << run;
        }
    }
}

// The records carry the engine's own ids: a metric's record and its samples the
// metric's id, an entity, a quantity, a state its engine id, and a tab or
// timeline group the id of the metric that made it. Metrics that share a group
// (the C-state ones, the power ones) find it made by the first of them to
// deliver data: the C-state residency delivers after the wakeups here.
TEST_F(DraloWriterTest, RecordsCarryTheEnginesIds) {
    start();
    std::vector<std::unique_ptr<pwr::Metric>> unwritten;
    for (int i = 0; i < 5; ++i) {
        unwritten.push_back(std::make_unique<pwr::Metric>("Unwritten " + std::to_string(i), pwr::Metric::SampledDelta,
                                                          "", "F", m_metadata, nullptr));
    }
    pwr::EntityHandle* package = entity("package_0");
    pwr::EntityHandle* core = pwr::EntityHandle::create("core_1", package);
    const pwr::DataDescriptor* c6 = state("C6");
    pwr::Metric energy("Package Energy", pwr::Metric::SampledDelta, "", "F", m_metadata, pwr::Quantity::energy());
    pwr::Metric power("Package Power", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    pwr::Metric residency("Core C-State Residency", pwr::Metric::SampledResidency, "", "F", m_metadata,
                          pwr::Quantity::time());
    pwr::Metric wakeups("Core Wakeups", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
    pwr::Metric dramPower("DRAM Power", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    for (std::uint64_t t = 2000; t <= 3000; t += 1000) {
        for (pwr::Metric* metric : {&energy, &power, &wakeups, &dramPower}) {
            auto e = sample(package, t / 10);
            ASSERT_EQ(metric->setData(t, e, 1000), 0);
        }
        auto r = sample(core, 700, c6);
        ASSERT_EQ(residency.setData(t, r, 1000), 0);
    }
    for (pwr::Metric* metric : {&energy, &power, &residency, &wakeups, &dramPower}) metric->finalize();
    ASSERT_EQ(m_writer.fini(), 0);

    const auto records = walkOutput();
    const auto stores = checkLayout(records);
    std::map<std::string, std::uint32_t> idOf;
    for (const Record& r : records) {
        if (r.kind == Kind::Metric) {
            idOf[r.longName] = r.metricId;
        }
    }
    ASSERT_EQ(idOf.size(), 5u);
    for (const pwr::Metric* metric : {&energy, &power, &residency, &wakeups, &dramPower}) {
        EXPECT_EQ(idOf[metric->getName()], metric->getMetricContainerId()) << metric->getName();
        const auto& store = storeOf(stores, metric->getName());
        ASSERT_EQ(store.size(), 3u) << metric->getName();
        EXPECT_EQ(store[1].attribute(dralo::METRIC), metric->getMetricContainerId()) << metric->getName();
    }
    const Record* packageInfo = info(records, "entity", "package_0");
    const Record* coreInfo = info(records, "entity", "core_1");
    ASSERT_NE(packageInfo, nullptr);
    ASSERT_NE(coreInfo, nullptr);
    EXPECT_EQ(packageInfo->uid, package->getId());
    EXPECT_EQ(coreInfo->uid, core->getId());
    EXPECT_EQ(coreInfo->parent, package->getId());
    const Record* field = info(records, "field", "C6");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->uid, c6->getId());
    const Record* energyQuantity = info(records, "quantity", "Energy");
    ASSERT_NE(energyQuantity, nullptr);
    EXPECT_EQ(energyQuantity->uid, pwr::Quantity::energy()->getId());
    const auto& residencyStore = storeOf(stores, "Core C-State Residency");
    ASSERT_EQ(residencyStore.size(), 3u);
    EXPECT_EQ(residencyStore[1].attribute(dralo::ENTITY), core->getId());
    EXPECT_EQ(residencyStore[1].attribute(dralo::FIELD), c6->getId());

    // Tabs: energy, power (shared by both power metrics), C-states (shared by residency and
    // wakeups); timelines: energy, power, the C-state one (shared), DRAM power.
    std::map<std::string, std::vector<const Record*>> groups;
    for (const Record& r : records) {
        if (r.kind == Kind::Info && (r.infoType == "tab_group" || r.infoType == "timeline_group")) {
            groups[r.infoType].push_back(&r);
        }
    }
    EXPECT_EQ(groups["tab_group"].size(), 3u);
    EXPECT_EQ(groups["timeline_group"].size(), 4u);
    const Record* cStates = info(records, "tab_group", "C-State Residency/Wakeups");
    const Record* powerTab = info(records, "tab_group", "Power Metrics");
    const Record* energyTab = info(records, "tab_group", "Package Energy");
    const Record* cStateTimeline = info(records, "timeline_group", "Core Wakeups");
    const Record* dramTimeline = info(records, "timeline_group", "DRAM Power");
    ASSERT_NE(cStates, nullptr);
    ASSERT_NE(powerTab, nullptr);
    ASSERT_NE(energyTab, nullptr);
    ASSERT_NE(cStateTimeline, nullptr);
    ASSERT_NE(dramTimeline, nullptr);
    EXPECT_EQ(cStates->value, wakeups.getMetricContainerId());
    EXPECT_EQ(cStateTimeline->value, wakeups.getMetricContainerId());
    EXPECT_EQ(cStateTimeline->parent, cStates->uid);
    EXPECT_EQ(powerTab->value, power.getMetricContainerId());
    EXPECT_EQ(energyTab->value, energy.getMetricContainerId());
    EXPECT_EQ(dramTimeline->value, dramPower.getMetricContainerId());
    EXPECT_EQ(dramTimeline->parent, powerTab->uid);
    EXPECT_EQ(storeOf(stores, "Core C-State Residency")[0].tabGroup, cStates->uid);
    EXPECT_EQ(storeOf(stores, "DRAM Power")[0].timelineGroup, dramTimeline->uid);
}

// A process and a thread named by samples: a first record when first named,
// an end record at the end (the collection end for a process without end
// time, the process's end for such a thread), then the closing magic.
TEST_F(DraloWriterTest, ProcessAndThreadRecords) {
    start();
    pwr::ProcessManager& processes = pwr::ProcessManager::instance();
    ASSERT_EQ(processes.create(pwr::ProcessDescription(4242, 1100, 1, "/usr/bin/busy")), 0);
    ASSERT_EQ(processes.create(pwr::ThreadDescription(4243, 1200, 4242, "worker")), 0);
    ASSERT_EQ(processes.create(pwr::ProcessDescription(5000, 1300, 1, "/usr/bin/idle")), 0);
    pwr::EntityHandle* cpu = entity("cpu_0");
    pwr::EntityHandle* other = entity("cpu_1");
    other->addAttributeValue(pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS), pwr::Data(*processes.getProcess(5000)));
    cpu->addAttributeValue(pwr::Attribute::get(pwr::ATTRIBUTE_PROCESS), pwr::Data(*processes.getProcess(4242)));
    cpu->addAttributeValue(pwr::Attribute::get(pwr::ATTRIBUTE_THREAD), pwr::Data(*processes.getThread(4243)));
    ASSERT_EQ(processes.addProcessEndTime(4242, 50000), 0);
    pwr::Metric energy("Energy", pwr::Metric::SampledDelta, "", "F", m_metadata, nullptr);
    for (std::uint64_t t : {2000u, 3000u, 4000u}) {
        auto e = sample(cpu, 5);
        ASSERT_EQ(energy.setData(t, e, 100), 0);
        auto o = sample(other, 6);
        ASSERT_EQ(energy.setData(t, o, 100), 0);
    }
    energy.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const auto records = walkOutput();
    const auto stores = checkLayout(records);
    std::vector<const Record*> processRecords;
    std::vector<const Record*> threadRecords;
    for (const Record& r : records) {
        if (r.kind == Kind::Process) {
            processRecords.push_back(&r);
        } else if (r.kind == Kind::Thread) {
            threadRecords.push_back(&r);
        }
    }
    // First records in the order named; end records in key order ("process_/usr/bin/busy..." first).
    ASSERT_EQ(processRecords.size(), 4u);
    ASSERT_EQ(threadRecords.size(), 2u);
    EXPECT_EQ(processRecords[0]->tsc, 1100u);
    EXPECT_EQ(processRecords[1]->tsc, 1300u);
    EXPECT_EQ(pwrtest::le(processRecords[2]->bytes, 12, 4), 4242u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(processRecords[2]->bytes.data() + 32)), "/usr/bin/busy");
    EXPECT_EQ(processRecords[2]->tsc, 50000u);
    EXPECT_EQ(pwrtest::le(processRecords[3]->bytes, 12, 4), 5000u);
    EXPECT_EQ(processRecords[3]->tsc, 900000u);  // no end time: the collection end
    EXPECT_EQ(pwrtest::le(threadRecords[0]->bytes, 4, 4), 0x1000u);
    EXPECT_EQ(threadRecords[0]->tsc, 1200u);
    EXPECT_EQ(pwrtest::le(threadRecords[1]->bytes, 4, 4), 0x2000u);
    EXPECT_EQ(threadRecords[1]->tsc, 50000u);  // no end time: its process's end
    EXPECT_LT(threadRecords[1]->offset, stores.begin()->second.front().offset);
    const Record& point = stores.begin()->second.at(2);
    EXPECT_EQ(point.attribute(dralo::PROCESS), 4242u);
    EXPECT_EQ(point.attribute(dralo::THREAD), 4243u);
}

// With the legacy switch the records carry version 1 and reals are stored as integers.
TEST_F(DraloWriterTest, LegacySwitch) {
    setenv("PW_ENABLE_LEGACY_DRALO", "y", 1);
    DraloWriter legacy;
    unsetenv("PW_ENABLE_LEGACY_DRALO");
    ASSERT_EQ(legacy.init(base("legacy"), false), 0);
    dralo::HX2AttributeList list;
    for (double v : {2.7, -2.7}) {
        const pwr::Data value(v);
        ASSERT_EQ(legacy.processData(&value, nullptr, &list, false, nullptr), 0);
    }
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.values[0], 2u);
    EXPECT_EQ(list.values[1], static_cast<std::uint64_t>(-2LL));
}

// A released wakelock writes nothing; a uid named with a second package name
// drops the metric; an 80-character wakelock name does not fit its record.
TEST_F(DraloWriterTest, WakelockRefusals) {
    start();
    pwr::Attribute* apk = pwr::Attribute::create("APK", nullptr, static_cast<pwr::AttributeType>(5));
    pwr::EntityHandle* first = entity("wl_a");
    pwr::EntityHandle* second = entity("wl_b");
    first->addAttributeValue(apk, pwr::Data(*pwr::NameValuePair::create(7, "", "com.example.one")));
    second->addAttributeValue(apk, pwr::Data(*pwr::NameValuePair::create(7, "", "com.example.two")));
    pwr::EntityHandle* released = entity("wl_released");
    pwr::EntityHandle* longName = entity(std::string(80, 'k'));
    pwr::Metric user("User Wakelocks", pwr::Metric::TracedValueTransition, "", "F", m_metadata, nullptr);
    pwr::Metric kernel("Kernel Wakelocks", pwr::Metric::TracedValueTransition, "", "F", m_metadata, nullptr);
    pwr::Metric other("Kernel Wakelocks 2", pwr::Metric::TracedValueTransition, "", "F", m_metadata, nullptr);
    user.setLegacyMetricType(15);
    kernel.setLegacyMetricType(14);
    other.setLegacyMetricType(14);
    const pwr::DataDescriptor* held = state("Held");
    pwr::DataElement a(first, held);
    a.setValue(1UL);
    ASSERT_EQ(user.setData(3000, a, 100), 0);
    pwr::DataElement b(second, held);
    b.setValue(1UL);
    ASSERT_EQ(user.setData(4000, b, 100), 0);
    pwr::DataElement r(released, held);
    r.setValue(*state("Released"));
    ASSERT_EQ(kernel.setData(3000, r, 100), 0);
    pwr::DataElement k(longName, held);
    k.setValue(1UL);
    ASSERT_EQ(other.setData(3000, k, 100), 0);
    user.finalize();
    kernel.finalize();
    other.finalize();
    const std::string log = takeLog();
    EXPECT_NE(log.find("APK name conflict! Previously processed APK name 'com.example.one' for uid '7' does not match "
                       "current APK name 'com.example.two' with same uid. TSC: 4000\n"),
              std::string::npos);
    EXPECT_NE(log.find("WARNING: DraloWriterPlugin:    Kernel wakelock name too long, TSC: 2900\n"), std::string::npos);
    takeLog();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::string notes = takeLog();
    EXPECT_NE(notes.find("'User Wakelocks'. This metric"), std::string::npos);
    EXPECT_NE(notes.find("'Kernel Wakelocks 2'. This metric"), std::string::npos);
    // The first user wakelock's pair was written before its metric was dropped: the file is kept.
    EXPECT_EQ(notes.find("Note: A .pwr result file was not created."), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(base() + ".pwr"));
    for (const Record& r : walkOutput()) {
        EXPECT_NE(r.kind, Kind::UserWakelock) << r.offset;
        if (r.kind == Kind::Metric) {
            EXPECT_NE(r.longName, "User Wakelocks");
            EXPECT_NE(r.longName, "Kernel Wakelocks 2");
        }
    }
}

}  // namespace
