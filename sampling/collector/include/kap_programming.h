// Event programming per device: between platform discovery and the start
// of a run, each device's event library turns the user's events into
// interpreted records, sample descriptors and event control blocks. The
// run driver calls these steps in order over its device list.
#pragma once

#include <stdint.h>

#include "kap_options.h"
#include "kap_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Session state of the steps (the run driver sets the inputs).
extern EVENT_DESC_NODE_S** desc;
extern uint32_t num_event_descriptors;
extern uint32_t* trigger_desc_list;
extern uint32_t num_trigger_desc;
extern uint8_t add_uncore_stream;
extern uint8_t replace_cycle_event;
extern uint32_t fallback_pmon_ver;
extern uint32_t is_kap_drv;
extern uint32_t kap_num_groups;            // the run's group count
extern DRV_SETUP_INFO* kap_drv_setup_info;  // null before the driver is open

unsigned int kap_Get_Atype_Events(KAP_DEVICE_INFO* devices, unsigned int count, __dlsa_sampling_params* params,
                                  unsigned int show);
unsigned int kap_Create_Device_Drv_Events(KAP_DEVICE_INFO* devices, __dlsa_sampling_params* params,
                                          unsigned int count, const char* base_path);
EVENT_DESC_NODE_S** kap_Allocate_Descriptor(unsigned int count);
void kap_Initialize_QD5_Data(KAP_DEVICE_INFO* devices, unsigned int count, __dlsa_sampling_params* params,
                             const char* base_path);
unsigned int kap_Set_IPT_Config(KAP_DEVICE_INFO* devices, unsigned int count, KAP_IPT_CONFIG* configuration,
                                const KAP_IPT_CAPS* capabilities, uint64_t* control);
unsigned int kap_Create_Device_ECBs(KAP_DEVICE_INFO* devices, __dlsa_sampling_params* params, unsigned int count,
                                    const char* base_path, const void** lbr_lists, unsigned int dry_run);
unsigned int kap_Validate_Run(DEV_CONFIG* config, KAP_DEVICE_INFO* devices, unsigned int count,
                              __dlsa_sampling_params* params);
void kap_Patch_Options(EVENT_CONFIG_NODE_S* node, void** ecbs, __dlsa_sampling_params* params,
                       __RUN_OPTIONS* run);
// Frees the descriptor and trigger tables.
void kap_Free_Descriptors(void);
// Forgets what an earlier request's event programming decided (the uncore
// stream, the group count, the guest fallback, the cycle-event replacement
// and the retire-latency count): each request starts from none of it.
void kap_Reset_Programming_State(void);

#ifdef __cplusplus
}
#endif
