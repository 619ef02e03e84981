// An uncore event library that takes the sampling parameters but has no
// entry for the driver configuration: the run driver's answer to such a
// library is tested with it.
#include "kap_library_entries.h"

extern "C" {

__dlsa_sampling_params** DLL_Set_Sampling_Params(__dlsa_sampling_params*) { return nullptr; }

}  // extern "C"
