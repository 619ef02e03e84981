// State of a core event library (perf4_bigcore and its variants): the build
// switches, the event database records, the pointers the collector lends
// and the settings DLL_Cleanup restores. One set per loaded library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "drv_config.h"
#include "drv_events.h"
#include "kap_options.h"
#include "kap_records.h"
#include "qd5_util.h"

#ifndef PERF4_SMALLCORE
#define PERF4_SMALLCORE 0
#endif
#ifndef PERF4_OCR2
#define PERF4_OCR2 0
#endif

extern "C" {
// Exported data of the core libraries.
extern __dlsa_sampling_params* sp_local;
extern void* si_local;
extern void* ri_local;
extern uint64_t operation_global_status[2];
}

namespace perf4 {

constexpr bool c_smallCore = PERF4_SMALLCORE != 0;
constexpr bool c_ocr2 = PERF4_OCR2 != 0;
constexpr uint32_t c_gpCounters = c_smallCore ? 8 : 10;
constexpr uint32_t c_fixedCounters = c_smallCore ? 6 : 4;
constexpr uint32_t c_initialOffcoreMask = c_ocr2 && !c_smallCore ? 3 : 15;
constexpr uint32_t c_maxAuxRegisters = c_ocr2 ? 2 : 4;
constexpr const char* c_helpFile = c_smallCore ? "smallcore.chm" : "bigcore.chm";
constexpr uint32_t c_dispatchId = 12;

// One database event.
struct CoreEvent {
    uint32_t helpId = 0;
    uint8_t code = 0;
    uint8_t umask = 0;
    uint16_t umaskExt = 0;
    uint16_t option = 0;
    uint32_t common = 0;
    uint32_t weight = 0;
    uint32_t fixedMask = 0;
    uint64_t gpMask = 0;
    uint32_t gpCount = 0;
    std::string name;
    std::string description;
    std::string helpFile;
    int64_t sav = 0;
    uint8_t uncore = 0;
    uint8_t isDefault = 0;
    uint8_t calibration = 0;
    uint8_t precise = 0;
    uint8_t takenAlone = 0;
    uint8_t uncoreQueueReset = 0;
    uint8_t emTrigger = 0;
    uint64_t auxReg = 0;
    uint64_t auxValue = 0;
    uint8_t latency = 0;
    uint64_t lbrValue = 0;
    uint8_t internal = 0;
    uint32_t savLowerLimit = 0;
    uint8_t dataLa = 0;
    uint8_t l1Hit = 0;
    std::vector<uint32_t> codes;
    uint8_t branch = 0;
    std::string pebsCounter;
    std::string pebsCounterHtOff;
    uint8_t pebsDefault = 0;
    uint8_t experimental = 0;
    uint16_t status = 0;
    std::vector<uint64_t> auxRegs;
    uint8_t offcore = 0;
    std::vector<uint32_t> umasks;
    uint8_t equal = 0;
};

// One row of the results table: the event placed at a column.
struct LocalEvent {
    int32_t eventId = -1;
    DRV_EVENTS* record = nullptr;
    std::string registerText;
    uint64_t registerValue = 0;
};

struct State {
    // Database.
    std::deque<CoreEvent> events;  // stable addresses: records link to them
    bool loaded = false;
    uint32_t defaultEvents = 0;
    uint32_t calibEvents = 0;
    std::vector<std::string> fileNames;
    std::vector<std::string> versions;
    // Settings.
    double overflowFactor = 1.0;
    int32_t emMode = -1;
    uint32_t pebsHwAvailable = 1;
    uint32_t offcoreMask = c_initialOffcoreMask;
    uint32_t countingMode = 0;
    uint64_t lbrFilterValue = 0;
    bool lbrFilterSetup = false;
    bool implicitLbrMode = false;
    uint8_t preciseEvtInCollection = 0;
    uint32_t evtDescIndex = 0;
    uint32_t triggerDescIndex = 0;
    uint32_t numGpEvents = 0;
    uint32_t numFixedEvents = 0;
    std::vector<std::string> pstateEvtList;
    std::unique_ptr<QD5_LBR_LIST> lbr;
    std::vector<std::string> eventList;
    std::vector<LocalEvent> localEvents;
    // Per group, the fixed events DLL_Set_Up_Fixed_Registers added to the
    // groups DLL_Set_Up_Registers built, in placement order.
    std::vector<std::vector<uint32_t>> addedFixedEvents;
    std::string pmuName;
    KAP_IPT_CONFIG* iptConfig = nullptr;  // borrowed
};

State& state();

// Borrowed pointers handed in by the collector.
struct Lent {
    const callback_table* ct = nullptr;
    DRV_CONFIG drvCfg = nullptr;
    DRV_SETUP_INFO* setup = nullptr;
    KAP_PERF_CAPAB_INFO* perfCapab = nullptr;
    KAP_CPUID_INFO* cpuid = nullptr;
    DEV_CONFIG* pcfg = nullptr;
    const KAP_EM_BUFFER_DESC* orlaBufferDesc = nullptr;
    uint64_t counterAvailMask = 0;
};
Lent& lent();

// Database.
uint32_t loadDatabase(const char* dir, const char* platform);
CoreEvent* findEvent(const char* name);
// Turns a counter-list text into the record's masks: 0, or 235 when both
// masks stay empty.
uint32_t processRegisters(CoreEvent* record, const std::string& counters);
int fixedCounterNumber(const CoreEvent& e);  // -1 for a general-purpose event
// Reads one database file kind into the array.
uint32_t readFile(const char* dir, uint32_t kind, const char* platform);
void dropDatabase();

// Facts of the set-up information, capability and CPUID records.
bool setupBit(uint64_t bit);
uint32_t vmmVendor();
bool pebsUsable();
bool archPebs();
bool featureAvailable(const char* name);
KAP_CORE_TYPE_INFO* coreType(uint32_t device);
uint64_t cpuidWord(uint32_t word);

}  // namespace perf4

extern "C" DRV_EVENTS* common_Set_Multiplexing_Params(__dlsa_sampling_params* params, DRV_EVENTS* events,
                                                      unsigned int count, void* reserved, const char* dir,
                                                      const char* platform, unsigned int device);

namespace perf4 {

// Writes a text to standard error / output (messages for the user).
void userError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void userOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies `text` into a malloc'd string (the record owns it).
char* ownedCopy(const std::string& text);

}  // namespace perf4
