// Configuration records of a trace (global sections and the description of
// sample stream 0), built from the driver stack's records and the run.
#pragma once

#include <cstdio>
#include <vector>

#include "qd5gen_state.h"

namespace qd5gen {

// Declares the steps that generate() runs between opening the trace and closing its first stream.
// addDataDescEntries goes first because the record ids it leaves in recordIds are handed to the
// sample merge later. The steps with a uint32_t result report success as 0, and the caller stops
// at the first other value.
void addDataDescEntries(QDRW_HANDLE handle, std::vector<uint16_t>& recordIds);
void fillSysinfo(void* sysConfig, const uint64_t* freq, uint32_t freqCount,
                 const DRV_PLATFORM_INFO_NODE_S* platform, uint32_t lpe);
uint32_t populateHardwareConfigInfo(QDRW_HANDLE handle, const DRV_PLATFORM_INFO_NODE_S* platform);
uint32_t addModuleInfo(QDRW_HANDLE handle, std::FILE* file, uint32_t targetPid, bool keepForPerfScript);
uint32_t addIptAuxInfo(QDRW_HANDLE handle, const __IPT_SETUP_INFO& setup);
uint32_t populateSoftwareConfigInfo(QDRW_HANDLE handle, const char* hostName);
uint32_t populateSoftwareConfigInfoTarget(QDRW_HANDLE handle, const KAP_SOFTWARE_INFO* info);
uint32_t populateApplicationInfo(QDRW_HANDLE handle);
uint32_t populateVersionInfo(QDRW_HANDLE handle, uint32_t versionWord);
uint32_t populateEventsInfo(QDRW_HANDLE handle, const std::string& eventFile, uint32_t count, uint32_t stream);
// Comes last of these steps: generate() calls it after the sample data is in and before the
// stream's sections are closed.
uint32_t populateStreamInfo(QDRW_HANDLE handle, const __OPTIONS* options, uint64_t start, uint64_t end,
                            uint32_t duration, const EVENT_CONFIG_NODE_S* eventConfig);

}  // namespace qd5gen
