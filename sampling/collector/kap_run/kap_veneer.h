// Typed calls into the driver-abstraction library through the bound table.
// A slot is called only as its entry point is declared (veneer_entries.h):
// arguments are converted to the declared parameters, so a call never goes
// through a function type made up from its arguments. A call whose entry is
// missing answers 38 (or a null record).
#pragma once

#include <cstdint>
#include <utility>

#include "kap_session.h"
#include "kap_status.h"
#include "veneer_entries.h"
#include "veneer_slots.h"

namespace kap {

extern const char* const kVeneerNames[VeneerNameCount];

// The declared type of each slot's entry point.
template <VeneerSlot S>
struct VeneerEntry;
#define KAP_VENEER_ENTRY(name)                    \
    template <>                                   \
    struct VeneerEntry<name> {                    \
        using Type = decltype(VENEER_##name);     \
    };
KAP_VENEER_ENTRY(Init_PMU)
KAP_VENEER_ENTRY(Check_Fd_Limit)
KAP_VENEER_ENTRY(Start_Sampling)
KAP_VENEER_ENTRY(Get_CPU_Skew)
KAP_VENEER_ENTRY(Stop_Sampling)
KAP_VENEER_ENTRY(Terminate)
KAP_VENEER_ENTRY(Cleanup)
KAP_VENEER_ENTRY(Set_Api_Mode)
KAP_VENEER_ENTRY(Set_Api_Output_Type)
KAP_VENEER_ENTRY(Prepare_For_Start_Init)
KAP_VENEER_ENTRY(Prepare_For_Start)
KAP_VENEER_ENTRY(Prepare_For_Start_UNC)
KAP_VENEER_ENTRY(Get_Uncore_Topology)
KAP_VENEER_ENTRY(Get_PMT_Topology)
KAP_VENEER_ENTRY(Get_Uncore_Discovery_Tables)
KAP_VENEER_ENTRY(Get_Platform_Topology)
KAP_VENEER_ENTRY(Read_ACPI_Info)
KAP_VENEER_ENTRY(Read_SMBIOS_Info)
KAP_VENEER_ENTRY(Version)
KAP_VENEER_ENTRY(Check_Compatibility)
KAP_VENEER_ENTRY(Set_Up_Cpu_Mask)
KAP_VENEER_ENTRY(Set_Target_Pid_List)
KAP_VENEER_ENTRY(Set_Target_Tid_List)
KAP_VENEER_ENTRY(Switch_Groups)
KAP_VENEER_ENTRY(Get_Number_Of_Core_Counters)
KAP_VENEER_ENTRY(Num_CPUs)
KAP_VENEER_ENTRY(Get_Perf_Capab)
KAP_VENEER_ENTRY(Read_MSR)
KAP_VENEER_ENTRY(Open_Driver)
KAP_VENEER_ENTRY(Close_Driver)
KAP_VENEER_ENTRY(Get_Driver_State)
KAP_VENEER_ENTRY(Pause_Sampling)
KAP_VENEER_ENTRY(Resume_Sampling)
KAP_VENEER_ENTRY(Flush_Sampling)
KAP_VENEER_ENTRY(Flush_Sampling_Direct)
KAP_VENEER_ENTRY(Pause_Sampling_Direct)
KAP_VENEER_ENTRY(Resume_Sampling_Direct)
KAP_VENEER_ENTRY(Async_Stop_Sampling)
KAP_VENEER_ENTRY(Async_Cancel_Sampling)
KAP_VENEER_ENTRY(Create_Marker)
KAP_VENEER_ENTRY(Mark_Sampling)
KAP_VENEER_ENTRY(Mark_Off_Sampling)
KAP_VENEER_ENTRY(Get_Marker_ID)
KAP_VENEER_ENTRY(Get_Sys_Config)
KAP_VENEER_ENTRY(Get_Platform_Info)
KAP_VENEER_ENTRY(Get_Freq)
KAP_VENEER_ENTRY(Get_Software_Info)
KAP_VENEER_ENTRY(Get_Time_Stamp)
KAP_VENEER_ENTRY(Set_Thread_Name)
KAP_VENEER_ENTRY(Get_TSC_Freq)
KAP_VENEER_ENTRY(Set_Callback_Table)
KAP_VENEER_ENTRY(Get_Callback_Table)
KAP_VENEER_ENTRY(Get_Block_Ctrl_C)
KAP_VENEER_ENTRY(Get_Number_Of_Samples)
KAP_VENEER_ENTRY(Get_Num_Cores)
KAP_VENEER_ENTRY(Set_Num_Devices)
KAP_VENEER_ENTRY(Check_PCL)
KAP_VENEER_ENTRY(Get_CPU_Signature)
KAP_VENEER_ENTRY(Check_Resume_Received)
KAP_VENEER_ENTRY(Wait_for_IPC_Thread)
KAP_VENEER_ENTRY(Wait_for_Timer_Thread)
KAP_VENEER_ENTRY(Set_Event_Names)
KAP_VENEER_ENTRY(Reserve_PMU)
KAP_VENEER_ENTRY(Release_PMU)
KAP_VENEER_ENTRY(Get_Driver_Log)
KAP_VENEER_ENTRY(Control_Driver_Log)
KAP_VENEER_ENTRY(Get_Drv_Setup_Info)
KAP_VENEER_ENTRY(Get_Sample_Drop_Info)
KAP_VENEER_ENTRY(Get_Thread_Info)
KAP_VENEER_ENTRY(Open_Driver_Target)
KAP_VENEER_ENTRY(Close_Driver_Target)
KAP_VENEER_ENTRY(Set_OSID_Target)
KAP_VENEER_ENTRY(Get_Cpu_Map_Info)
KAP_VENEER_ENTRY(Get_Num_Of_VMs)
#undef KAP_VENEER_ENTRY

// Calls entry S with the given arguments; `missing` when it is not bound.
template <VeneerSlot S, typename R, typename... A>
R veneerCall(R missing, A&&... args) {
    if (veneer_callback == nullptr || veneer_callback[S] == nullptr) return missing;
    return reinterpret_cast<typename VeneerEntry<S>::Type*>(veneer_callback[S])(std::forward<A>(args)...);
}

template <VeneerSlot S, typename... A>
unsigned vcall(A&&... args) {
    return veneerCall<S, unsigned>(kap::status::EntryPointMissing, std::forward<A>(args)...);
}
template <VeneerSlot S, typename... A>
void* vrecord(A&&... args) {
    return veneerCall<S, void*>(nullptr, std::forward<A>(args)...);
}

}  // namespace kap
