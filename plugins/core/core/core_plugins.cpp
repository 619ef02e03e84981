// Entry points of the core plug-in library: the library's plug-ins in the order
// the engine registers them, and their release.
#include <cstdlib>
#include <memory>
#include <vector>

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
#include "big_core_bw/big_core_bw.h"
#include "collectors/constant_collector.h"
#include "collectors/file_collector.h"
#include "core_temperature/core_temperature.h"
#include "core_throttling_status/core_throttling_status.h"
#include "cpu_c_p_state/cpu_c_p_state.h"
#include "cpu_gpu_concurrency/cpu_gpu_concurrency.h"
#include "cstate_continuous_monitoring/cstate_continuous.h"
#include "dumpsys/hx_dumpsys_collector.h"
#include "environment/plugin_environment.h"
#include "flexible_telemetry/flexible_telemetry.h"
#include "frequency_continuous_monitoring/frequency_continuous.h"
#include "ftrace/ftrace_collector.h"
#include "graphics_states/graphics_state.h"
#include "hwp/hwp.h"
#include "hxa2resultfile_plugin/hxa2_result_file.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"
#include "linux_cpu_discovery_plugin/linux_cpu_discovery_plugin.h"
#include "msr_dumper/msr_dumper.h"
#include "pch_active/pch_active.h"
#include "pch_discovery_plugin/pch_discovery_plugin.h"
#include "pch_slps0_dbg/pch_slps0_dbg.h"
#include "plugins/plugin_list.h"
#include "pmc_residency/pcd_ip_active.h"
#include "pmc_residency/pmc_residency.h"
#include "pmc_residency/sxix_residency.h"
#include "power/power.h"
#include "userhw/hx_user_hardware_collector.h"
#include "wakelock/wakelock.h"
#include "sstate/sstate.h"
#include "throt_reason/throt_reason.h"

namespace {

using PluginPtr = std::unique_ptr<Plugin>;

// The plug-ins in list order, each made in its turn except the kernel-driver
// collector, which is made before all others: plug-ins that reach the driver are
// given its DriverInterface (`driver`).
std::vector<PluginPtr> makePlugins() {
    // Made first because constructors further down take a reference to it, although its own place
    // in the list comes after FrequencyContinuous. Until then this pointer owns it and would free
    // it if another constructor threw.
    auto kernelCollector = std::make_unique<HXKernelCollector>();
    // Refers to the collector object, not to the pointer, so it stays valid when ownership moves
    // into the vector and later into the plain array.
    DriverInterface& driver = *kernelCollector;

    // Owns what has been made so far: if a later constructor throws, the earlier plug-ins are
    // destroyed with it.
    std::vector<PluginPtr> plugins;
    // The position here is the position in the finished list, since createPlugins() copies index
    // by index and sorts nothing. This one gets index 0; a new plug-in goes where it is to be
    // registered.
    plugins.push_back(std::make_unique<HXA2ResultFile>());
    plugins.push_back(std::make_unique<HXFileCollector>());
    plugins.push_back(std::make_unique<CONSTANTCollector>());
    plugins.push_back(std::make_unique<MSRDumper>());
    plugins.push_back(std::make_unique<CoreTemperature>());
    plugins.push_back(std::make_unique<GraphicsState>());
    plugins.push_back(std::make_unique<CPUCPState>());
    plugins.push_back(std::make_unique<HXDumpsysCollector>());
    plugins.push_back(std::make_unique<Wakelock>());
    plugins.push_back(std::make_unique<ThrotReason>());
    plugins.push_back(std::make_unique<CoreThrottlingStatus>());
    plugins.push_back(std::make_unique<HWP>());
    plugins.push_back(std::make_unique<CPUGPUConcurrency>());
    plugins.push_back(std::make_unique<FlexibleTelemetry>());
    plugins.push_back(std::make_unique<PCHActive>());
    plugins.push_back(std::make_unique<PCHSlpS0Dbg>());
    plugins.push_back(std::make_unique<PMCResidency>());
    plugins.push_back(std::make_unique<PCDIPActive>());
    plugins.push_back(std::make_unique<SXIXResidency>());
    plugins.push_back(std::make_unique<PkgCStateContinuous>());
    plugins.push_back(std::make_unique<CoreCStateContinuous>());
    plugins.push_back(std::make_unique<FrequencyContinuous>());
    // Takes index 22, after the 22 plug-ins above. The move leaves kernelCollector null, so later
    // lines must use driver instead.
    plugins.push_back(std::move(kernelCollector));
    plugins.push_back(std::make_unique<HXAplogCollector>());
    plugins.push_back(std::make_unique<BigCoreBW>());
    plugins.push_back(std::make_unique<Power>());
    plugins.push_back(std::make_unique<AggrTelemPower>());
    plugins.push_back(std::make_unique<AggrTelemRaplPower>());
    plugins.push_back(std::make_unique<AggrTelemThermals>());
    plugins.push_back(std::make_unique<AggrTelemBW>());
    plugins.push_back(std::make_unique<AggrTelemCount>());
    plugins.push_back(std::make_unique<AggrTelemPkgCDbg>());
    plugins.push_back(std::make_unique<AggrTelemResidency>());
    plugins.push_back(std::make_unique<AggrTelemResCumulative>());
    plugins.push_back(std::make_unique<AggrTelemPState>());
    plugins.push_back(std::make_unique<AggrTelemSocLtr>());
    plugins.push_back(std::make_unique<AggrTelemDbg>());
    plugins.push_back(std::make_unique<JvxTelemDelta>());
    plugins.push_back(std::make_unique<JvxTelemThermals>());
    plugins.push_back(std::make_unique<JvxTelemResidency>());
    plugins.push_back(std::make_unique<SState>());
    // The object behind driver now belongs to the entry at index 22. Without that entry it would
    // be destroyed when this function returns, and a reference kept by this plug-in or by
    // HXUserHardwareCollector would dangle.
    plugins.push_back(std::make_unique<LinuxCPUDiscoveryPlugin>(driver));
    plugins.push_back(std::make_unique<FTraceCollector>());
    plugins.push_back(std::make_unique<HXUserHardwareCollector>(driver));
    plugins.push_back(std::make_unique<PCHDiscoveryPlugin>());
    return plugins;
}

}  // namespace

// Works in two stages: smart pointers hold everything while a step can still fail, then ownership
// passes to the plain pointers of the list. Returns null when the array cannot be allocated;
// otherwise the caller owns the list and gives it back to destroyPlugins().
extern "C" PluginList* createPlugins(PluginEnvironment* environment) {
    // Set before makePlugins() runs, so that a plug-in constructor that looks at the global finds
    // this environment. destroyPlugins() neither clears nor frees it.
    g_pluginEnvironment = environment;
    std::vector<PluginPtr> plugins = makePlugins();
    auto list = std::make_unique<PluginList>();
    list->count = static_cast<int32_t>(plugins.size());
    // Comes from malloc(), so it must go back through free(), as destroyPlugins() does. The 45
    // pointers take 360 bytes where a pointer has 8. The entries are uninitialised until the loop
    // below has filled them.
    list->plugins = static_cast<Plugin**>(std::malloc(plugins.size() * sizeof(Plugin*)));
    // No plug-in has been released yet, so the vector still deletes them all on this return.
    if (list->plugins == nullptr) return nullptr;
    for (size_t i = 0; i < plugins.size(); ++i) {
        // release() cannot throw, so once the hand-over starts it runs to the end and no plug-in
        // is left without an owner.
        list->plugins[i] = plugins[i].release();
    }
    return list.release();
}

// Undoes createPlugins() with the matching call for each allocation: delete for the plug-ins and
// the list, free() for the array. A null list, as returned after a failed allocation, is accepted.
extern "C" void destroyPlugins(PluginList* list) {
    if (list == nullptr) return;
    if (list->plugins != nullptr) {
        // Deletes in list order, so the kernel collector goes before the plug-ins that were given
        // its DriverInterface; their destructors must not call the driver.
        for (int32_t i = 0; i < list->count; ++i) {
            delete list->plugins[i];
        }
        std::free(list->plugins);
    }
    delete list;
}
