// A platform-identification library that identifies the processor but has
// no table entries to name it: the version banner's answer to such a
// library is tested with it.
#include <cstdint>

extern "C" {

unsigned int DLL_Get_CPU_ID(void) { return 150; }
void DLL_Set_Ecx_Subleaf_Support(uint32_t) {}
unsigned int DLL_Get_Hypervisor_Info(void) { return 0; }
unsigned int DLL_Get_PMU_Info(void) { return 0; }

}  // extern "C"
