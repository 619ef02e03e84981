// Event control blocks of the core libraries: the layout the sampling
// driver executes (a 1,728-byte head and 136-byte register entries), the
// fixed register entries of each build, and placing one general-purpose or
// fixed-counter event into a block.
#pragma once

#include <cstdint>
#include <cstring>

#include "core_state.h"

namespace perf4 {

constexpr uint32_t c_ecbHead = 1728;
constexpr uint32_t c_entrySize = 136;
constexpr uint32_t c_ecbEntries = c_smallCore ? 53 : 56;
constexpr uint32_t c_ecbSize = c_ecbHead + c_ecbEntries * c_entrySize;  // 9,344 / 8,936
static_assert(c_ecbSize == (c_smallCore ? 8936u : 9344u), "ECB size");

// Entry indexes.
constexpr uint32_t c_globalControl = 0;
constexpr uint32_t c_overflowControl = 1;
constexpr uint32_t c_debugControl = 2;
constexpr uint32_t c_fixedControl = 3;
constexpr uint32_t c_fixedPebs = 4;  // + m
constexpr uint32_t c_lbrControl = c_smallCore ? 11 : 8;
constexpr uint32_t c_eventSelect = c_smallCore ? 12 : 9;      // + g
constexpr uint32_t c_counterPebs = c_smallCore ? 20 : 19;     // + g
constexpr uint32_t c_fixedCounter = c_smallCore ? 28 : 29;    // + n
constexpr uint32_t c_gpCounter = c_smallCore ? 35 : 33;       // + g
constexpr uint32_t c_perfMetrics = 43;                        // big core only
constexpr uint32_t c_auxRegister = c_smallCore ? 43 : 44;     // + g
constexpr uint32_t c_lbrDepth = c_smallCore ? 51 : 54;
constexpr uint32_t c_globalStatus = c_smallCore ? 52 : 55;

// Entry flags.
constexpr uint16_t c_flagPebs = 0x1;
constexpr uint16_t c_flagGroup = 0x2;
constexpr uint16_t c_flagMarkedFixed = 0x4;
constexpr uint16_t c_flagGpCounter = 0x20;
constexpr uint16_t c_flagPebsConfig = 0x42;
constexpr uint16_t c_flagEventSelect = 0x60;
constexpr uint16_t c_flagTrigger = 0x80;
constexpr uint16_t c_flagLbr = 0x100;
constexpr uint16_t c_flagFixedCounter = 0x200;
constexpr uint16_t c_flagBranch = 0x2000;
constexpr uint16_t c_flagMultiplexed = 0x4000;
constexpr uint16_t c_flagContextSwitch = 0x8000;

struct EcbEntry {
    uint8_t type;
    uint8_t reserved1;
    uint16_t eventId;
    uint16_t sampleOffset;
    uint8_t fromEvent;
    uint8_t reserved7;
    uint32_t reg;
    uint8_t reserved12[36];
    uint64_t value;
    uint16_t descriptorId;
    uint16_t flags;
    uint8_t orlaPebs;
    uint8_t reserved61[3];
    uint64_t widthMask;
    uint8_t filled;
    uint8_t reserved73[11];
    uint8_t programmingType;
    uint8_t operationHint;
    uint8_t reserved86[10];
    uint32_t bufferOffset;
    uint8_t reserved100[36];
};
static_assert(sizeof(EcbEntry) == c_entrySize && offsetof(EcbEntry, reg) == 8 && offsetof(EcbEntry, value) == 48 &&
                  offsetof(EcbEntry, flags) == 58 && offsetof(EcbEntry, widthMask) == 64 &&
                  offsetof(EcbEntry, programmingType) == 84 && offsetof(EcbEntry, bufferOffset) == 96,
              "ECB entry layout");

struct EcbRange {
    uint32_t first;
    uint32_t count;
};

struct EcbOperation {
    uint32_t type;
    uint32_t first;
    uint32_t count;
    uint32_t reserved[3];
};

struct EcbHead {
    uint8_t version;
    uint8_t reserved1[3];
    uint32_t entries;
    uint32_t group;
    uint32_t eventCount;
    EcbRange control;
    EcbRange aux;
    EcbRange data;
    uint32_t reserved40;
    uint32_t size;
    uint8_t reserved48[144];
    uint32_t reserved192;
    uint8_t reserved196[12];
    uint32_t word208;
    uint32_t reserved212;
    EcbOperation operations[32];  // slot t holds operation type t
};
static_assert(offsetof(EcbHead, size) == 44 && offsetof(EcbHead, word208) == 208 &&
                  offsetof(EcbHead, operations) == 216,
              "ECB head layout");

// Offsets of the head words behind the operation table.
constexpr uint32_t c_ecbDescriptorId = 984;
constexpr uint32_t c_ecbMetrics = 992;

inline EcbHead* head(void* ecb) { return static_cast<EcbHead*>(ecb); }
inline EcbEntry* entries(void* ecb) {
    return reinterpret_cast<EcbEntry*>(static_cast<uint8_t*>(ecb) + c_ecbHead);
}
inline uint32_t& headWord(void* ecb, uint32_t offset) {
    return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(ecb) + offset);
}

// A new zeroed block with its head and group-level entries (malloc'd; the
// collector owns the blocks it is handed).
void* createEcb(uint32_t group, bool lbrOption, bool countingMode);

// The scheduler's entry for one event.
struct Slot {
    DRV_EVENTS* event = nullptr;
    uint32_t placed = 0;
    uint64_t allowed = 0;
    uint8_t pebs = 0;
    uint32_t index = 0;  // position in the device's event array
    uint32_t group = 0;  // the first group the real pass placed it in
};

CoreEvent* entryOf(const DRV_EVENTS* ev);
uint32_t eventIdOf(const DRV_EVENTS* ev);

// Pass state shared by the placement functions.
struct Placement {
    bool test = true;
    uint32_t mode = 0;  // sampling-parameter output mode
    uint32_t gpCount = c_gpCounters;
    uint32_t descriptorBase = 0;  // descriptor count before this device
    uint32_t device = 0;
    EVENT_DESC_NODE_S** descriptors = nullptr;
    uint32_t* triggers = nullptr;
    uint32_t triggerCapacity = 0;
    uint32_t* triggerCount = nullptr;
    // Event-monitor output (mode 1): the group's output row and the event's
    // result column.
    uint32_t row = 0;
    uint32_t resultColumn = 0;
    // Event-based counting: descriptors of this device end here; the current
    // group's record has its PEBS part.
    uint32_t descriptorEnd = 0;
    bool groupPebs = false;
};

// 1 placed, 0 not.
int buildGpRegister(Placement& p, Slot& slot, uint32_t column, void* ecb, uint64_t* available, uint32_t group,
                    bool mgPass);
int buildFixedRegister(Placement& p, Slot& slot, uint32_t column, void* ecb, uint32_t group, uint32_t* usedFixed);
void addEventDescriptor(EVENT_DESC_NODE_S* descriptor, const DRV_EVENTS* ev);
// The PEBS part of a sample record, when the collection or the event is
// precise; false when nothing was added.
bool addPebsInfo(EVENT_DESC_NODE_S* descriptor, const DRV_EVENTS* ev);
// Event-based counting: a group's own sample record (its "Group ID" field,
// the control block's descriptor id), and its closing LBR, call-stack and
// P-state parts.
void startGroupDescriptor(EVENT_DESC_NODE_S* descriptor, uint32_t id, void* ecb);
void closeGroupDescriptor(EVENT_DESC_NODE_S* descriptor);

}  // namespace perf4
