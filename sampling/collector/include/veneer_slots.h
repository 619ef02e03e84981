// Slots of the driver-abstraction table (veneer_callback): the library's
// entry points in the order the collector binds them. The common utility
// library reaches the driver through the same table.
#pragma once

namespace kap {

enum VeneerSlot : unsigned {
    Init_PMU, Check_Fd_Limit, Start_Sampling, Get_CPU_Skew, Stop_Sampling, Terminate, Cleanup, Set_Api_Mode,
    Set_Api_Output_Type, Prepare_For_Start_Init, Prepare_For_Start, Prepare_For_Start_UNC, Get_Uncore_Topology,
    Get_PMT_Topology, Get_Uncore_Discovery_Tables, Get_Platform_Topology, Read_ACPI_Info, Read_SMBIOS_Info, Version,
    Check_Compatibility, Set_Up_Cpu_Mask, Set_Target_Pid_List, Set_Target_Tid_List, Switch_Groups,
    Get_Number_Of_Core_Counters, Num_CPUs, Get_Perf_Capab, Read_MSR, Open_Driver, Close_Driver, Get_Driver_State,
    Pause_Sampling, Resume_Sampling, Flush_Sampling, Flush_Sampling_Direct, Pause_Sampling_Direct,
    Resume_Sampling_Direct, Async_Stop_Sampling, Async_Cancel_Sampling, Create_Marker, Mark_Sampling,
    Mark_Off_Sampling, Get_Marker_ID, Get_Sys_Config, Get_Platform_Info, Get_Freq, Get_Software_Info, Get_Time_Stamp,
    Set_Thread_Name, Get_TSC_Freq, Set_Callback_Table, Get_Callback_Table, Get_Block_Ctrl_C, Get_Number_Of_Samples,
    Get_Num_Cores, Set_Num_Devices, Check_PCL, Get_CPU_Signature, Check_Resume_Received, Wait_for_IPC_Thread,
    Wait_for_Timer_Thread, Set_Event_Names, Reserve_PMU, Release_PMU, Get_Driver_Log, Control_Driver_Log,
    Get_Drv_Setup_Info, Get_Sample_Drop_Info, Get_Thread_Info, Open_Driver_Target, Close_Driver_Target,
    Set_OSID_Target, Get_Cpu_Map_Info, Get_Num_Of_VMs, VeneerNameCount
};

}  // namespace kap
