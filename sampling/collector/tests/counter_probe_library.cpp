// A core event library that only answers the counter query, counting how
// often it is asked: the run driver's choice of core types to ask is tested
// with it.
#include <cstdint>

extern "C" {

unsigned int g_counterQueries = 0;

unsigned int DLL_Get_Num_Counters(uint32_t* fixed, uint32_t* mask, uint32_t* gp, uint32_t* spare, unsigned int) {
    ++g_counterQueries;
    *fixed = 3;
    *mask = 0x3F;
    *gp = 6;
    *spare = 0;
    return 0;
}

}  // extern "C"
