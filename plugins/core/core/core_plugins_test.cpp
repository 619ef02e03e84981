/*
 * Checks how the core plug-in library hands out its plug-ins and takes them back. One test calls
 * createPlugins, looks at the global environment pointer it sets, compares the type found at each
 * index of the list, and ends by passing the list to destroyPlugins. A second, parameterised test
 * builds short lists by hand with parts left out, and counts destructor calls in a global counter
 * to see what destroyPlugins deleted. Both set up a ScopedEnvironment before they make any
 * plug-in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "aggr_telem/aggr_telem_bw.h"
#include "aggr_telem/aggr_telem_count.h"
#include "aggr_telem/aggr_telem_dbg.h"
#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_rapl_power.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "aggr_telem_pstate/aggr_telem_pstate.h"
#include "aggr_telem_residency/aggr_telem_residency.h"
#include "aggr_telem_soc_ltr/aggr_telem_soc_ltr.h"
#include "aplog/hx_aplog_collector.h"
#include "base/test_loggers.h"
#include "big_core_bw/big_core_bw.h"
#include "collectors/constant_collector.h"
#include "collectors/file_collector.h"
#include "core_temperature/core_temperature.h"
#include "core_throttling_status/core_throttling_status.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_gpu_concurrency/cpu_gpu_concurrency.h"
#include "cstate_continuous_monitoring/cstate_continuous.h"
#include "dumpsys/hx_dumpsys_collector.h"
#include "flexible_telemetry/flexible_telemetry.h"
#include "frequency_continuous_monitoring/frequency_continuous.h"
#include "ftrace/ftrace_collector.h"
#include "graphics_states/graphics_state.h"
#include "hwp/hwp.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"
#include "hxa2resultfile_plugin/hxa2_result_file.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "linux_cpu_discovery_plugin/linux_cpu_discovery_plugin.h"
#include "msr_dumper/msr_dumper.h"
#include "pch_active/pch_active.h"
#include "pch_discovery_plugin/pch_discovery_plugin.h"
#include "pch_slps0_dbg/pch_slps0_dbg.h"
#include "plugins/plugin_capability.h"
#include "plugins/plugin_list.h"
#include "power/power.h"
#include "throt_reason/throt_reason.h"
#include "userhw/hx_user_hardware_collector.h"
#include "wakelock/wakelock.h"
#include "plugins/result_file_plugin_capability.h"
#include "pmc_residency/pcd_ip_active.h"
#include "pmc_residency/pmc_residency.h"
#include "pmc_residency/sxix_residency.h"
#include "sstate/sstate.h"

// Declared by hand with C linkage, which must match the definitions: with C++ linkage the names
// would be mangled and the test would not link.
extern "C" PluginList* createPlugins(PluginEnvironment* environment);
extern "C" void destroyPlugins(PluginList* list);

namespace {

TEST(CorePlugins, ListsTheResultFileFirstAndSharesTheEnvironment) {
    // Declared before the local environment, so it is destroyed after it and outlives everything
    // else in the test.
    hxtest::ScopedEnvironment scoped;
    PluginEnvironment environment;
    PluginList* list = createPlugins(&environment);
    EXPECT_EQ(g_pluginEnvironment, &environment);
    // createPlugins has left the global pointing at a local variable. It is turned back to the
    // scoped environment before the first ASSERT, because a failing ASSERT returns from the test
    // at once and would leave the pointer dangling.
    g_pluginEnvironment = &scoped.env;
    ASSERT_NE(list, nullptr);
    // An ASSERT rather than an EXPECT: the lines below index the array up to 44, so a shorter list
    // has to stop the test before it reads past the end.
    ASSERT_EQ(list->count, 45);
    auto* resultFile = dynamic_cast<HXA2ResultFile*>(list->plugins[0]);
    ASSERT_NE(resultFile, nullptr);
    ASSERT_EQ(resultFile->getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::ResultFilePluginCapability*>(resultFile->getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "hx2");
    EXPECT_EQ(capability->getVersion(), 0x20000u);
    // The cast yields null when the object is of another type, so each line ties one type to one
    // position. A plug-in inserted in the middle shifts all those after it: the count above and
    // every later index here must then change together.
    EXPECT_NE(dynamic_cast<HXFileCollector*>(list->plugins[1]), nullptr);
    EXPECT_NE(dynamic_cast<CONSTANTCollector*>(list->plugins[2]), nullptr);
    EXPECT_NE(dynamic_cast<MSRDumper*>(list->plugins[3]), nullptr);
    EXPECT_NE(dynamic_cast<CoreTemperature*>(list->plugins[4]), nullptr);
    EXPECT_NE(dynamic_cast<GraphicsState*>(list->plugins[5]), nullptr);
    EXPECT_NE(dynamic_cast<CPUCPState*>(list->plugins[6]), nullptr);
    EXPECT_NE(dynamic_cast<HXDumpsysCollector*>(list->plugins[7]), nullptr);
    EXPECT_NE(dynamic_cast<Wakelock*>(list->plugins[8]), nullptr);
    EXPECT_NE(dynamic_cast<ThrotReason*>(list->plugins[9]), nullptr);
    EXPECT_NE(dynamic_cast<CoreThrottlingStatus*>(list->plugins[10]), nullptr);
    EXPECT_NE(dynamic_cast<HWP*>(list->plugins[11]), nullptr);
    EXPECT_NE(dynamic_cast<CPUGPUConcurrency*>(list->plugins[12]), nullptr);
    EXPECT_NE(dynamic_cast<FlexibleTelemetry*>(list->plugins[13]), nullptr);
    EXPECT_NE(dynamic_cast<PCHActive*>(list->plugins[14]), nullptr);
    EXPECT_NE(dynamic_cast<PCHSlpS0Dbg*>(list->plugins[15]), nullptr);
    EXPECT_NE(dynamic_cast<PMCResidency*>(list->plugins[16]), nullptr);
    EXPECT_NE(dynamic_cast<PCDIPActive*>(list->plugins[17]), nullptr);
    EXPECT_NE(dynamic_cast<SXIXResidency*>(list->plugins[18]), nullptr);
    EXPECT_NE(dynamic_cast<PkgCStateContinuous*>(list->plugins[19]), nullptr);
    EXPECT_NE(dynamic_cast<CoreCStateContinuous*>(list->plugins[20]), nullptr);
    EXPECT_NE(dynamic_cast<FrequencyContinuous*>(list->plugins[21]), nullptr);
    EXPECT_NE(dynamic_cast<HXKernelCollector*>(list->plugins[22]), nullptr);
    EXPECT_NE(dynamic_cast<HXAplogCollector*>(list->plugins[23]), nullptr);
    EXPECT_NE(dynamic_cast<BigCoreBW*>(list->plugins[24]), nullptr);
    EXPECT_NE(dynamic_cast<Power*>(list->plugins[25]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemPower*>(list->plugins[26]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemRaplPower*>(list->plugins[27]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemThermals*>(list->plugins[28]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemBW*>(list->plugins[29]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemCount*>(list->plugins[30]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemPkgCDbg*>(list->plugins[31]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemResidency*>(list->plugins[32]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemResCumulative*>(list->plugins[33]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemPState*>(list->plugins[34]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemSocLtr*>(list->plugins[35]), nullptr);
    EXPECT_NE(dynamic_cast<AggrTelemDbg*>(list->plugins[36]), nullptr);
    EXPECT_NE(dynamic_cast<JvxTelemDelta*>(list->plugins[37]), nullptr);
    EXPECT_NE(dynamic_cast<JvxTelemThermals*>(list->plugins[38]), nullptr);
    EXPECT_NE(dynamic_cast<JvxTelemResidency*>(list->plugins[39]), nullptr);
    EXPECT_NE(dynamic_cast<SState*>(list->plugins[40]), nullptr);
    EXPECT_NE(dynamic_cast<LinuxCPUDiscoveryPlugin*>(list->plugins[41]), nullptr);
    EXPECT_NE(dynamic_cast<FTraceCollector*>(list->plugins[42]), nullptr);
    EXPECT_NE(dynamic_cast<HXUserHardwareCollector*>(list->plugins[43]), nullptr);
    EXPECT_NE(dynamic_cast<PCHDiscoveryPlugin*>(list->plugins[44]), nullptr);
    destroyPlugins(list);
}

// Shared by all Counted instantiations, so plug-ins of different types add to one total. Each
// parameterised case sets it back to 0 before building its list.
int g_destroyed = 0;

// A plug-in that counts its destruction.
template <class P>
struct Counted : P {
    // The override compiles only if the destructor of P is virtual, and that is also what lets a
    // delete through a Plugin pointer arrive here and be counted.
    ~Counted() override { ++g_destroyed; }
};

// One shape of list. The nullEntry flag matters only when array is set, and destroyed is the
// number of Counted destructors expected to run.
struct DestroyCase {
    const char* name;
    bool array;
    bool nullEntry;
    int destroyed;
};

class DestroyPlugins : public ::testing::TestWithParam<DestroyCase> {};

// Null lists, arrays and entries are tolerated; every plug-in in the list is destroyed.
TEST_P(DestroyPlugins, ToleratesWhatIsMissing) {
    const DestroyCase c = GetParam();
    hxtest::ScopedEnvironment env;
    g_destroyed = 0;
    // The starting point is a list with count 0 and no array, which the no_array case passes on
    // unchanged.
    auto* list = new PluginList{0, nullptr};
    if (c.array) {
        list->count = 2;
        // The array comes from malloc, while the list and the plug-ins come from new. The test
        // frees none of them itself; it hands them all to destroyPlugins, so the ways of
        // allocating and releasing have to stay matched.
        list->plugins = static_cast<Plugin**>(std::malloc(2 * sizeof(Plugin*)));
        // The gap is put ahead of a real plug-in on purpose: a loop that stopped at the first null
        // would never reach entry 1, and the count would be 0 instead of 1.
        list->plugins[0] = c.nullEntry ? nullptr : new Counted<HXA2ResultFile>;
        list->plugins[1] = new Counted<HXKernelCollector>;
    }
    destroyPlugins(list);
    // A null list has to be accepted too. The call comes before the count is compared, so it must
    // not add to it.
    destroyPlugins(nullptr);
    EXPECT_EQ(g_destroyed, c.destroyed);
}

// The case name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores and must differ from the others.
INSTANTIATE_TEST_SUITE_P(Lists, DestroyPlugins,
                         ::testing::Values(DestroyCase{"no_array", false, false, 0},
                                           DestroyCase{"null_entry", true, true, 1},
                                           DestroyCase{"full", true, false, 2}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

}  // namespace
