// Binding of the driver-abstraction library: its 74 entry points by name
// into the 98-slot table, and the collector's 26-entry callback table that
// the library calls back through during a collection.
#include "kap_veneer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kap_run_internal.h"
#include "kap_status.h"
#include "sysglue.h"
#include "sysglue_process.h"

// Loads the driver-abstraction library at run time and resolves its entry points into a
// heap-allocated pointer table, which the typed wrappers in kap_veneer.h index by slot. The table
// and the library handle are shared globals that are set up and torn down together. Until setup
// succeeds, or after closeVeneer, the table pointer is null and those wrappers return their
// "missing" value instead of calling.
void** veneer_callback = nullptr;
void* veneer_handle = GKW_INVALID_HANDLE;

namespace kap {

// Position is the slot number: entry i is stored in veneer_callback[i], and veneerCall casts that
// slot to the type declared for the same number. Swapping two names would therefore call a
// function through another's signature. The array size is fixed, so a dropped name still compiles
// but leaves a null pointer at the end, which the string concatenation in setup cannot take.
const char* const kVeneerNames[VeneerNameCount] = {
    "Init_PMU", "Check_Fd_Limit", "Start_Sampling", "Get_CPU_Skew", "Stop_Sampling", "Terminate", "Cleanup",
    "Set_Api_Mode", "Set_Api_Output_Type", "Prepare_For_Start_Init", "Prepare_For_Start", "Prepare_For_Start_UNC",
    "Get_Uncore_Topology", "Get_PMT_Topology", "Get_Uncore_Discovery_Tables", "Get_Platform_Topology",
    "Read_ACPI_Info", "Read_SMBIOS_Info", "Version", "Check_Compatibility", "Set_Up_Cpu_Mask", "Set_Target_Pid_List",
    "Set_Target_Tid_List", "Switch_Groups", "Get_Number_Of_Core_Counters", "Num_CPUs", "Get_Perf_Capab", "Read_MSR",
    "Open_Driver", "Close_Driver", "Get_Driver_State", "Pause_Sampling", "Resume_Sampling", "Flush_Sampling",
    "Flush_Sampling_Direct", "Pause_Sampling_Direct", "Resume_Sampling_Direct", "Async_Stop_Sampling",
    "Async_Cancel_Sampling", "Create_Marker", "Mark_Sampling", "Mark_Off_Sampling", "Get_Marker_ID",
    "Get_Sys_Config", "Get_Platform_Info", "Get_Freq", "Get_Software_Info", "Get_Time_Stamp", "Set_Thread_Name",
    "Get_TSC_Freq", "Set_Callback_Table", "Get_Callback_Table", "Get_Block_Ctrl_C", "Get_Number_Of_Samples",
    "Get_Num_Cores", "Set_Num_Devices", "Check_PCL", "Get_CPU_Signature", "Check_Resume_Received",
    "Wait_for_IPC_Thread", "Wait_for_Timer_Thread", "Set_Event_Names", "Reserve_PMU", "Release_PMU",
    "Get_Driver_Log", "Control_Driver_Log", "Get_Drv_Setup_Info", "Get_Sample_Drop_Info", "Get_Thread_Info",
    "Open_Driver_Target", "Close_Driver_Target", "Set_OSID_Target", "Get_Cpu_Map_Info", "Get_Num_Of_VMs"};

// Can be called repeatedly or after a failed load, since both globals return to their unbound
// values and free accepts null. Pointers copied out of the table dangle once the library is
// unloaded.
void closeVeneer() {
    if (veneer_handle != nullptr && veneer_handle != GKW_INVALID_HANDLE) GKW_DLL_Close(veneer_handle);
    veneer_handle = GKW_INVALID_HANDLE;
    std::free(veneer_callback);
    veneer_callback = nullptr;
}

}  // namespace kap

using namespace kap;

extern "C" {

// Slots are positional, so the null entries must stay to keep later ones in place:
// kap_common_Send_Status, for example, is at index 13.
void* cf_callback_table[KAP_CALLBACK_SLOTS] = {
    reinterpret_cast<void*>(&Process_Control_Thread),
    reinterpret_cast<void*>(&Process_Output_Thread),
    reinterpret_cast<void*>(&kap_Set_Abnormal_Terminate),
    reinterpret_cast<void*>(&kap_Get_App_Pid),
    reinterpret_cast<void*>(&kap_Get_App_Process_Id),
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    reinterpret_cast<void*>(&kap_common_Send_Status),
    nullptr,
    reinterpret_cast<void*>(&MARKER_Create_Marker),
    reinterpret_cast<void*>(&MARKER_Mark),
    reinterpret_cast<void*>(&MARKER_Set_Thread_Name),
    reinterpret_cast<void*>(&MARKER_Get_Marker_ID),
    reinterpret_cast<void*>(&GKW_Get_FileTime),
    reinterpret_cast<void*>(&GKW_Get_DateTime_And_Tick),
    reinterpret_cast<void*>(&KAP_Process_Output),
    reinterpret_cast<void*>(&KAP_Wclk_Stream_Start),
    reinterpret_cast<void*>(&KAP_Wclk_Stream_Stop),
    reinterpret_cast<void*>(&kap_QIX_Reserve),
    reinterpret_cast<void*>(&kap_QIX_Release),
};

unsigned int kap_Set_Up_Veneer_Callback_table(void) {
    // Each failure path below resets the pointer to null, so a non-null table means an earlier
    // call bound it, and a failed call can be retried.
    if (veneer_callback != nullptr) return 0;
    // Zeroed, so slots past the named ones read as unbound.
    veneer_callback = static_cast<void**>(std::calloc(KAP_VENEER_SLOTS, sizeof(void*)));
    if (veneer_callback == nullptr) {
        std::fprintf(stderr, "Unable to allocate memory for veneer_callback\n");
        return kap::status::OutOfMemory;
    }
    veneer_handle = GKW_DLL_Open("libveneer.so", 2);
    if (veneer_handle == nullptr || veneer_handle == GKW_INVALID_HANDLE) {
        veneer_handle = GKW_INVALID_HANDLE;
        std::free(veneer_callback);
        veneer_callback = nullptr;
        return kap::status::LibraryNotLoaded;
    }
    for (unsigned i = 0; i < VeneerNameCount; ++i) {
        // For i = 0 this gives "VENEER_Init_PMU".
        const std::string name = std::string("VENEER_") + kVeneerNames[i];
        veneer_callback[i] = GKW_DLL_Sym(veneer_handle, name.c_str());
        // One unresolved name rejects the whole library, so success means every named slot is
        // filled.
        if (veneer_callback[i] == nullptr) {
            closeVeneer();
            return kap::status::EntryPointMissing;
        }
    }
    return 0;
}

}  // extern "C"
