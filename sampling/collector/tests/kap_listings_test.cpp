// The event listings in-process: each library that could list is asked to
// release what listing left behind, in the library the run keeps loaded;
// the PMU-type listing opens no library and releases nothing; a device
// missing in the system is listed only when asked for.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "kap_run_internal.h"
#include "samputil.h"

namespace {

class KapListingsTest : public testing::Test {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        m_library = ::dlopen(HX_LISTING_PROBE_LIBRARY, RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << ::dlerror();
        m_device.library_name = m_path;
        m_device.library_handle = reinterpret_cast<uint64_t>(m_library);
        m_device.type_name = m_type;
        m_device.kind = KAP_DEVICE_CORE;
        m_device.unit_count = 1;
        m_device.event_count = 3;
    }
    void TearDown() override {
        p_options = m_saved;
        if (m_library != nullptr) ::dlclose(m_library);
    }

    std::string list(uint32_t request) {
        m_options.request = request;
        testing::internal::CaptureStdout();
        kap::kap_Show_Events_List(&m_device, 1, "base");
        return testing::internal::GetCapturedStdout();
    }

    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    void* m_library = nullptr;
    char m_path[512] = HX_LISTING_PROBE_LIBRARY;
    char m_type[8] = "p-core";
    KAP_DEVICE_INFO m_device{};
};

TEST_F(KapListingsTest, EventListReleasesWhatTheListingLeft) {
    EXPECT_EQ(list(KAP_REQUEST_EVENT_LIST), "listed device 0\nglobals of 3 events released\n");
}

TEST_F(KapListingsTest, PmuTypeListingReleasesNothing) {
    EXPECT_EQ(list(KAP_REQUEST_PMU_TYPES), "PMU Types supported on this platform:\np-core\n");
}

// A device whose PMU is missing in the system: what the event listing says
// on standard output and in the log.
struct MissingDeviceCase {
    const char* name;
    const char* pmuType;
    uint8_t listAll;
    const char* said;
    const char* logged;
};

class KapListingsMissingDeviceTest : public KapListingsTest, public testing::WithParamInterface<MissingDeviceCase> {
protected:
    static void keep(unsigned int, const char* line, void* context) { *static_cast<std::string*>(context) += line; }
};

TEST_P(KapListingsMissingDeviceTest, DeviceIsListedOnlyWhenAskedFor) {
    const MissingDeviceCase& c = GetParam();
    std::string type = c.pmuType != nullptr ? c.pmuType : "";
    m_options.params.pmu_type = c.pmuType != nullptr ? type.data() : nullptr;
    m_options.params.list_all_events = c.listAll;
    m_device.unit_count = 0;
    std::string log;
    SAMPUTIL_Set_Log_Sink(&keep, &log);
    const std::string out = list(KAP_REQUEST_EVENT_LIST);
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_EQ(out, c.said);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, KapListingsMissingDeviceTest,
    testing::Values(
        MissingDeviceCase{"NamedType", "p-core", 0,
                          "Events belonging to PMU type p-core cannot be collected as the PMU device is missing in the "
                          "system\nlisted device 0\nglobals of 3 events released\n",
                          "kap_Show_Events_List: Events belonging to PMU type p-core cannot be collected as the PMU "
                          "device is missing in the system\n"},
        MissingDeviceCase{"AnyType", nullptr, 0, "globals of 3 events released\n",
                          "skipping p-core as device missing in the system\n"},
        MissingDeviceCase{"AnyTypeWithAllEvents", nullptr, 1, "listed device 0\nglobals of 3 events released\n",
                          "kap_Show_Events_List: looking at device 0"}),
    [](const testing::TestParamInfo<MissingDeviceCase>& info) { return std::string(info.param.name); });

// An event listing that finds no events says so on standard error alone and
// ends as a finished listing does, with 0.
struct NoEventsCase {
    const char* name;
    uint32_t devices;  // 0: the platform has no devices to list
    const char* pmuType;
};

class KapListingsNoEventsTest : public KapListingsTest, public testing::WithParamInterface<NoEventsCase> {};

TEST_P(KapListingsNoEventsTest, IsSaidAndTheListingEnds) {
    const NoEventsCase& c = GetParam();
    std::string type = c.pmuType;
    m_options.params.pmu_type = type.data();
    m_options.request = KAP_REQUEST_EVENT_LIST;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned int status = kap::kap_Show_Events_List(&m_device, c.devices, "base");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(err, "No events found for PMU type '" + type + "'\n");
    EXPECT_EQ(out.find("listed device"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Listings, KapListingsNoEventsTest,
                         testing::Values(NoEventsCase{"NoDevices", 0, "p-core"},
                                         NoEventsCase{"TypeOfNoDevice", 1, "nosuchpmu"}),
                         [](const testing::TestParamInfo<NoEventsCase>& info) { return std::string(info.param.name); });

}  // namespace
