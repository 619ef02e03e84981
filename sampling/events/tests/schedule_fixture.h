// Runs DLL_Set_Up_Registers of a loaded event library over a device whose
// events were completed by that library, and keeps what it returns: the
// control blocks, descriptors and triggers, freed at the end.
#pragma once

#include "core_fixture.h"
#include "golden_file.h"

namespace evtest {


class Schedule {
public:
    Schedule(const EventLibrary& lib, const char* dir, const char* platform, __dlsa_sampling_params* params,
             bool core = true)
        : m_lib(lib), m_dir(dir), m_platform(platform), m_params(params), m_core(core) {
        m_device.descriptor = m_platformText;
        std::snprintf(m_platformText, sizeof m_platformText, "%s", platform);
        m_device.type_name = m_typeName;
        m_device.dev_config = &m_devConfig;
        m_devConfig.gp_counters = 10;  // as the run driver finds on a big core
        m_device.unc_config = &m_uncConfig;
        m_node.word16 = 48;
    }
    ~Schedule() {
        for (uint32_t g = 0; m_ecbs != nullptr && g < m_groups; ++g) std::free(m_ecbs[g]);
        std::free(m_ecbs);
        for (uint32_t i = 0; i < m_descriptorCount && m_descriptors != nullptr; ++i) std::free(m_descriptors[i]);
        std::free(m_descriptors);
        std::free(m_triggers);
        for (uint32_t i = 0; i < m_device.event_count; ++i) DRV_EVENT_Free_Strings(&m_device.events[i]);
        std::free(m_device.events);
    }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Completes each event string (split in the long syntax) and adds it;
    // the library's result for it.
    unsigned int add(const char* eventString) {
        if (m_device.event_count == m_capacity) {
            m_capacity = m_capacity * 2 + 4;
            m_device.events = static_cast<DRV_EVENTS*>(std::realloc(m_device.events, m_capacity * sizeof(DRV_EVENTS)));
            std::memset(m_device.events + m_device.event_count, 0,
                        (m_capacity - m_device.event_count) * sizeof(DRV_EVENTS));
        }
        DRV_EVENTS* r = &m_device.events[m_device.event_count];
        DRV_EVENT_Set_Defaults(r);
        EXPECT_EQ(DRV_EVENT_Split_Event_String(0, r, eventString, 0, 0), 0u) << eventString;
        const unsigned int rc =
            m_core ? m_lib.need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event")(m_params->output_mode, r, m_dir, nullptr,
                                                                      m_platform, 0)
                   : m_lib.need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event")(0, r, m_dir, nullptr, m_platform, 0);
        r->library_word20 = static_cast<int32_t>(m_device.event_count);
        ++m_device.event_count;
        return rc;
    }

    // buffer: the event-monitor buffer description (output mode 1); table:
    // a work record shared with other devices instead of this one's own.
    void** run(unsigned int flags = 15, KAP_EM_BUFFER_DESC* buffer = nullptr, KAP_GROUP_TABLE* table = nullptr,
               unsigned int deviceIndex = 0) {
        m_ecbs = m_lib.need<decltype(&DLL_Set_Up_Registers)>("DLL_Set_Up_Registers")(
            m_params, &m_node, &m_device, m_dir, flags, table != nullptr ? table : &m_groupTable, nullptr,
            &m_descriptors, &m_descriptorCount, &m_triggers, &m_triggerCount, buffer, deviceIndex);
        m_groups = m_device.group_count;
        m_device.ecbs = m_ecbs;
        return m_ecbs;
    }

    // Adds the fixed events to `groups` groups (DLL_Set_Up_Fixed_Registers).
    unsigned int runFixed(unsigned int groups, KAP_EM_BUFFER_DESC* buffer, KAP_GROUP_TABLE* table = nullptr) {
        const unsigned int rc = m_lib.need<decltype(&DLL_Set_Up_Fixed_Registers)>("DLL_Set_Up_Fixed_Registers")(
            m_params, &m_device, table != nullptr ? table : &m_groupTable, buffer, groups, 0);
        m_groups = m_device.group_count;
        return rc;
    }

    std::string debugPrint(unsigned int showProgramming = 0) {
        Capture out;
        m_lib.need<decltype(&DLL_Debug_Print_ECB)>("DLL_Debug_Print_ECB")(m_ecbs, m_groups, m_device.events, 0,
                                                                          showProgramming);
        return out.text();
    }

    uint32_t groups() const { return m_groups; }
    KAP_DEVICE_INFO& device() { return m_device; }
    DEV_CONFIG& devConfig() { return m_devConfig; }
    EVENT_CONFIG_NODE_S& node() { return m_node; }
    KAP_GROUP_TABLE& groupTable() { return m_groupTable; }
    void** ecbs() { return m_ecbs; }
    EVENT_DESC_NODE_S** descriptors() { return m_descriptors; }
    uint32_t descriptorCount() const { return m_descriptorCount; }

private:
    const EventLibrary& m_lib;
    const char* m_dir;
    const char* m_platform;
    __dlsa_sampling_params* m_params;
    bool m_core;
    char m_platformText[64] = {};
    char m_typeName[16] = "p-core";
    KAP_DEVICE_INFO m_device{};
    DEV_CONFIG m_devConfig{};
    DEV_UNC_CONFIG m_uncConfig{};
    EVENT_CONFIG_NODE_S m_node{};
    KAP_GROUP_TABLE m_groupTable{};
    uint32_t m_capacity = 0;
    void** m_ecbs = nullptr;
    uint32_t m_groups = 0;
    EVENT_DESC_NODE_S** m_descriptors = nullptr;
    uint32_t m_descriptorCount = 0;
    uint32_t* m_triggers = nullptr;
    uint32_t m_triggerCount = 0;
};

// Compares with a golden file of the source tree (HX_EVENT_GOLDEN_DIR).
inline void expectGolden(const std::string& text, const std::string& name) {
    hxtest::expectGolden(std::string(HX_EVENT_GOLDEN_DIR) + "/" + name, text);
}

}  // namespace evtest
