// State of the uncore CMS event library (unc_server_cms): the platform rows
// it selects per device, its event database, the kernel's built-in events
// of driverless runs and the pointers the collector lends.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "drv_config.h"
#include "drv_events.h"
#include "kap_options.h"
#include "kap_records.h"
#include "qd5_util.h"

extern "C" {
extern DRV_SETUP_INFO* drv_setup_info_local;

// Appends one 8-byte field of an interrupt-read event to the sample record
// of trigger `trigger`: the group id (group_id set) or the event's count on
// one unit. Returns the bytes added, 0 when nothing was.
uint32_t common_Add_UNC_EBC_Info_To_Trigger(uint32_t group_id, const DRV_EVENTS* event, uint32_t units,
                                            uint32_t unit, uint32_t trigger);
}

namespace cms {

// Every platform row starts with this head (24 bytes).
struct RowHead {
    uint32_t id;  // 0 ends a table, 0xFFFF matches by name
    uint32_t stamp;
    uint32_t alias;
    uint32_t stampedId;
    const char* name;
};

// Database columns a platform reads: byte positions of the event-field row.
enum FieldByte : uint32_t {
    F_HELP_ID = 24, F_UNIT = 25, F_CODE_BYTE = 27, F_CODE_WORD = 28, F_HW_GROUP = 29, F_UMASK = 30, F_OTHER = 31,
    F_COMMON = 32, F_COUNTER = 33, F_COUNTER_COUNT = 34, F_NAME = 36, F_DESCRIPTION = 37, F_HELP_FILE = 38,
    F_FIXED = 40, F_EDGE = 41, F_TID = 42, F_THRESHOLD = 43, F_SCOPE = 44, F_COUNTER_TYPE = 45, F_OFFSET = 46,
    F_MSR_INDEX = 52, F_MAX_COUNTER = 53, F_FILTER = 54, F_FC_MASK = 55, F_PORT_MASK = 56, F_INTERNAL = 61,
    F_INVERT = 62, F_UMASK_EXT = 64, F_EXPERIMENTAL = 65, F_FILTER_VALUE = 66, F_EVENT_STATUS = 67
};

struct EventFieldRow {  // 72 bytes
    RowHead head;
    uint8_t enabled[48];  // byte position - 24
};

struct OpInfoRow {  // 72 bytes
    RowHead head;
    uint32_t entries;
    uint32_t controlFirst, controlCount;
    uint32_t dataFirst, dataCount;
    uint32_t enableFirst, enableCount;
    uint32_t disableFirst, disableCount;
    uint32_t reserved[3];
};

struct LocalInfoRow {  // 160 bytes
    RowHead head;
    uint32_t globalControl;  // 0x700
    uint32_t globalEnableValue;
    uint32_t globalDisableValue;
    uint32_t unitControl;  // unit 0
    uint32_t dataRegs[4];
    uint32_t controlRegs[4];
    uint32_t unitStride;
    uint32_t unitInit, unitEnable, unitDisable;
    uint64_t widthMask;
    uint32_t globalControlIndex;
    uint32_t dataStart;
    uint32_t globalEnableIndex;
    uint32_t unitEnableStart;
    uint32_t globalDisableIndex;
    uint32_t unitDisableStart;
    uint8_t reserved[40];
};

struct CommonConfigRow {  // 256 bytes
    RowHead head;
    uint32_t word;
    uint32_t countersPerBox;
    const char* libraryName;
    const char* helpFile;
    uint32_t units;
    uint32_t boxes;
    uint32_t fixedCounters;
    uint32_t extraCounters;
    uint32_t boxMask;
    uint32_t groupSubType;
    const char* pmuName;
    uint8_t reserved[256 - 80];
};

static_assert(sizeof(EventFieldRow) == 72 && sizeof(OpInfoRow) == 72 && sizeof(LocalInfoRow) == 160 &&
                  sizeof(CommonConfigRow) == 256,
              "platform rows");

// One database event.
struct UncoreEvent {
    uint32_t helpId = 0;
    std::string unit;
    uint16_t umask = 0;
    uint32_t code = 0;
    uint32_t hwGroup = 0;
    uint16_t option = 0;
    uint32_t common = 0;
    uint64_t counterMask = 0;
    uint32_t counterCount = 0;
    std::string name;
    std::string description;
    std::string helpFile;
    uint8_t fixed = 0;
    uint8_t edge = 0;
    uint8_t tidFilter = 0;
    uint32_t threshold = 0;
    uint32_t scope = 1;  // 1 core, 2 module, 3 thread, 4 system
    uint32_t counterType = 0;  // 1 static, 2 free-running, 3 programmable free-running
    uint32_t offset = 0;
    uint32_t msrIndex = 0;
    uint64_t maxCounter = 0;
    uint64_t filterMask[2] = {0, 0};
    uint64_t filterValue[2] = {0, 0};
    uint8_t fcMask = 0;
    uint32_t portMask = 0;
    uint8_t internal = 0;
    uint8_t invert = 0;
    uint32_t umaskExt = 0;
    uint8_t experimental = 0;
    uint16_t status = 0;
};

// A kernel event of driverless runs (520-byte record).
struct BuiltinEvent {
    uint32_t code;
    uint32_t group;
    char name[256];
    char unit[256];
};
static_assert(sizeof(BuiltinEvent) == 520, "built-in events are 520 bytes");

struct State {
    const EventFieldRow* fields = nullptr;
    const OpInfoRow* registers = nullptr;
    const LocalInfoRow* local = nullptr;
    const CommonConfigRow* common = nullptr;
    std::deque<UncoreEvent> events;
    bool loaded = false;
    bool versionListing = false;
    std::vector<std::string> fileNames;
    std::vector<std::string> versions;
    std::vector<std::string> eventList;
    // Per column of eventList: the first counter control register an event
    // took ("CMS Counter %d (0x%x)") and the value programmed there.
    std::vector<std::pair<std::string, uint64_t>> eventRegisters;
    uint32_t indexOffset = 0;
    std::string pmuName;
    KAP_DEVICE_INFO* device = nullptr;
};

State& state();

struct Lent {
    const callback_table* ct = nullptr;
    __dlsa_sampling_params* params = nullptr;
    DRV_CONFIG drvCfg = nullptr;
};
Lent& lent();

// The built-in events (a count and an array, exported as perf_event_list).
struct PerfEventList {
    uint32_t count;
    BuiltinEvent* events;
};

bool enabled(uint32_t fieldByte);
uint32_t countersPerBox();
uint32_t extraCounters();
uint32_t unitsOf();
uint32_t loadDatabase(const char* dir, const char* platform);
UncoreEvent* findEvent(const char* name);
void dropDatabase();
void readBuiltinEvents(const char* platform);
void dropBuiltinEvents();
// A built-in event has the line's code and unit (and, for vtd, its HW_GROUP `group`).
bool builtinMatches(const UncoreEvent& e, uint32_t group);
// Whether `platform`'s lines are kept only for built-in events: a driverless
// run that is not a dry run, on a "power" or "vtd" platform.
bool keepsOnlyBuiltinEvents(const char* platform);

}  // namespace cms
