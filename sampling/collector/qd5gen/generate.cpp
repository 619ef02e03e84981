// Trace generation entry point.
#include "qd5gen_state.h"

using namespace qd5gen;

extern "C" uint32_t QD5GEN_Generate_File(const __OPTIONS*, const EVENT_CONFIG_NODE_S*, EVENT_DESC_NODE_S* const*,
                                         uint32_t, uint32_t, int num_cpus, uint32_t num_packages, const int64_t*,
                                         void*, const char* seed, uint64_t, uint64_t, uint32_t, const char*,
                                         uint64_t, const DRV_PLATFORM_INFO_NODE_S*, const uint8_t*,
                                         const uint64_t*, const KAP_SOFTWARE_INFO*, const char*, uint32_t,
                                         uint32_t, const KAP_VERSION_NODE_S*, __IPT_SETUP_INFO, uint32_t,
                                         const DRV_FEATURE_INFO_NODE_S*) {
    QD5GEN_Clean_Up_Temp_Files(seed, num_cpus, num_packages);
    return QD5GEN_E_NOTHING_TO_WRITE;
}
