// Sample-record descriptions: the ordered list of 72-byte field
// descriptions of the driver's sample records, and the builders that lay
// out PEBS, LBR, call-stack, P-state and perf-metrics groups.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "process_owned.h"
#include "qd5_state.h"
#include "samputil.h"

namespace qd5 {
namespace {

constexpr unsigned int c_levelInfo = 0x20800000u;
constexpr unsigned int c_levelError = 0x80800000u;

// Destroyed only by the process that made it (a forked child's exit leaves it).
process_end::ProcessOwned<std::list<Description>> s_ownedDescriptions;
// Bound before g_cursor on purpose: both are initialised in declaration order, and the cursor's
// initialiser calls end() on this list.
std::list<Description>& g_descriptions = s_ownedDescriptions.get();
// The read position that nextDescription keeps between calls. end() means either "not started" or
// "exhausted", so a walk has to begin with a restart.
std::list<Description>::iterator g_cursor = g_descriptions.end();

// Converts in two passes: the call without a buffer is expected to fail with QDRW_E_NEED_BUFFER
// and report the length, and the second call fills a buffer of that length. The result is built up
// to the first null character, so the converted text has to be terminated. Either failure yields
// an empty string.
std::wstring toWide(const char* name) {
    unsigned int count = 0;
    if (QDRW_convert_utf8_to_wcs(name, nullptr, &count) != QDRW_E_NEED_BUFFER || count == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(count);
    if (QDRW_convert_utf8_to_wcs(name, buffer.data(), &count) != 0) {
        return {};
    }
    return std::wstring(buffer.data());
}

// Builds a description by value and leaves entry.name and element unset, because the object still
// has to move into the list and pointers into it would not survive that. Callers pass the stored
// copy to settle afterwards. Type and sub-type are narrowed to 16 bits.
Description make(uint32_t offset, uint32_t size, uint32_t type, uint32_t subType, uint64_t value, uint8_t flag,
                 const char* name) {
    Description d;
    d.entry.entry_size = sizeof(QDRW_DATA_DESC_ENTRY);
    d.entry.offset = offset;
    d.entry.type = static_cast<uint16_t>(type);
    d.entry.sub_type = static_cast<uint16_t>(subType);
    d.entry.size = size;
    d.entry.value = value;
    d.entry.flag = flag;
    if (name != nullptr) {
        d.name = toWide(name);
        // Set even when the conversion came back empty, so such an entry gets a pointer to an
        // empty string, while a null name leaves entry.name null.
        d.named = true;
    }
    return d;
}

// Fixes the pointers of a description that has reached its place in the list.
QD5_LIST_ELEMENT* settle(Description& d) {
    // Must run on the stored node, not on a temporary: a short string keeps its characters inside
    // the object, so data() changes when the object moves. List nodes stay where they are, so the
    // pointer holds until the node is removed.
    d.entry.name = d.named ? d.name.data() : nullptr;
    // The element refers to the entry in the same node, so the pointer returned to callers lives
    // as long as that description and dies with resetDescriptions.
    d.element = QD5_LIST_ELEMENT{QD5_ELEMENT_SAMPLE_DESCRIPTION, QD5_STREAM_CORE, &d.entry,
                                 static_cast<uint32_t>(sizeof d.entry)};
    return &d.element;
}

// Appends one field at the layout's running size and advances it.
void field(QD5_SAMPLE_LAYOUT* layout, uint32_t type, uint32_t subType, const char* name = nullptr,
           uint32_t size = 8) {
    if (name != nullptr) {
        QD5_UTIL_Add_Sample_Record_Information_Name(layout->size, size, type, subType, 0, 0, name);
    } else {
        QD5_UTIL_Add_Sample_Record_Information(layout->size, size, type, subType, 0, 0);
    }
    // Advancing here is what lets callers measure a group as the size after it minus the size
    // before it, and it makes each field start where the previous one ended. With size at 48, an
    // 8-byte field is recorded at offset 48 and leaves size at 56.
    layout->size += size;
}

// Five 8-byte fields, 40 bytes in all. Callers record the start and size themselves.
void latencyGroup(QD5_SAMPLE_LAYOUT* layout) {
    field(layout, QD5_TYPE_PEBS_MEMORY, 126, "PEBS Data Linear Addr");
    field(layout, QD5_TYPE_PEBS_MEMORY, 127, "PEBS Data Source");
    field(layout, QD5_TYPE_PEBS_MEMORY, 128, "PEBS Latency");
    field(layout, QD5_TYPE_PEBS_MEMORY, 116, "PEBS Stack Pointer");
    field(layout, QD5_TYPE_PEBS_MEMORY, 130, "PEBS Physical Addr");
}

// The same 18 sub-types, 107 to 124, that QD5_UTIL_Add_PEBS_Info emits in ascending order, but
// arranged differently: 111 and 112 come before 110, and 116 and 115 before 113. The position in
// this table decides the offset (the fourth entry, 111, lies 24 bytes into the group), so
// reordering it changes how records are read.
constexpr uint32_t c_registerOrder[18] = {107, 108, 109, 111, 112, 110, 116, 115, 113,
                                          114, 117, 118, 119, 120, 121, 122, 123, 124};

void registerGroup(QD5_SAMPLE_LAYOUT* layout) {
    for (uint32_t sub : c_registerOrder) {
        field(layout, QD5_TYPE_PEBS, sub);
    }
}

// Both ends are included: 702 to 733 gives 32 fields, or 256 bytes.
void range(QD5_SAMPLE_LAYOUT* layout, uint32_t first, uint32_t last) {
    for (uint32_t sub = first; sub <= last; ++sub) {
        field(layout, QD5_TYPE_PEBS, sub);
    }
}

// Lays out entries from the highest number down to 1, three 8-byte fields each, so 32 entries take
// 768 bytes and zero entries add nothing. The first two sub-type series are split after entry 16:
// k = 16 gives 58, 74 and 204, while k = 17 gives 157, 173 and 205. These match lbrSubType for
// kinds 1 to 3 with n = k - 1, so the two must change together.
void lbrEntries(QD5_SAMPLE_LAYOUT* layout, uint32_t entries) {
    for (uint32_t k = entries; k >= 1; --k) {
        field(layout, QD5_TYPE_BRANCH, k <= 16 ? k + 42 : k + 140);
        field(layout, QD5_TYPE_BRANCH, k <= 16 ? k + 58 : k + 156);
        field(layout, QD5_TYPE_BRANCH, k + 188);
    }
}

// A 16-byte head (4 + 4 + 8) is followed by 8 bytes per counter, then 16 more when the device has
// perf metrics. With 8 general and 4 fixed counters that is 16 + 64 + 32 = 112 bytes, or 128 with
// metrics. Sub-types stay distinct while general and fixed are each at most 8, since the fixed
// series starts at 747 and the metrics fields at 755.
void counterGroup(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps, uint32_t general, uint32_t fixed) {
    field(layout, QD5_TYPE_PEBS, 736, nullptr, 4);
    field(layout, QD5_TYPE_PEBS, 737, nullptr, 4);
    field(layout, QD5_TYPE_PEBS, 738);
    for (uint32_t i = 0; i < general; ++i) {
        field(layout, QD5_TYPE_PEBS, 739 + i);
    }
    for (uint32_t i = 0; i < fixed; ++i) {
        field(layout, QD5_TYPE_PEBS, 747 + i);
    }
    if (caps->num_perf_metrics > 0) {
        field(layout, QD5_TYPE_PEBS, 755);
        field(layout, QD5_TYPE_PEBS, 756);
    }
}

// Bit numbers up to 32 are asked for in this code, so capabilities has to be wider than 32 bits
// for the shift to be valid.
bool bit(const QD5_DEVICE_CAPS* caps, unsigned int n) { return ((caps->capabilities >> n) & 1u) != 0; }

// Sub-type of an LBR register of the given kind and index; 0 when unknown.
uint32_t lbrSubType(uint32_t kind, uint32_t n) {
    // The index is zero-based. Kinds 1 and 2 jump to a second series at index 16: kind 1 gives 58
    // for index 15 and 157 for index 16. The lowest sub-type of a known kind is 43, which leaves 0
    // free as the marker for an unknown one.
    switch (kind) {
    case 1: return n < 16 ? n + 43 : n + 141;
    case 2: return n < 16 ? n + 59 : n + 157;
    case 3: return n + 189;
    case 4: return n + 238;
    case 5: return n + 254;
    case 6: return n + 270;
    default: return 0;
    }
}

uint32_t usedSlots(const QD5_LBR_LIST* lbr) {
    // Clamps the reported count to the array's capacity, so loops over the slots stay inside it.
    return lbr->num_slots < std::size(lbr->slots) ? lbr->num_slots : static_cast<uint32_t>(std::size(lbr->slots));
}

void lbrEntry(QD5_SAMPLE_LAYOUT* layout, uint32_t subType) {
    // Logged before the field is added, so the offset shown is where this entry begins.
    LOGIT_A(c_levelInfo, "qd5_util_Add_LBR_Entry: off=%u, type=%u, sub_type=%u\n", layout->size, QD5_TYPE_BRANCH,
            subType);
    field(layout, QD5_TYPE_BRANCH, subType);
}

}  // namespace

std::list<Description>& descriptions() { return g_descriptions; }

void resetDescriptions() {
    g_descriptions.clear();
    // Clearing the list invalidates the cursor, so it has to be moved to end() before
    // nextDescription is called again. Element and entry pointers handed out earlier are dead from
    // here on too.
    g_cursor = g_descriptions.end();
}

// A restart returns the first entry; later calls step on by one and return null at the end. An
// exhausted cursor stays at end(), so entries appended after that are not seen until the next
// restart. The result points at the stored entry, not at a copy.
QDRW_DATA_DESC_ENTRY* nextDescription(bool restart) {
    if (restart) {
        g_cursor = g_descriptions.begin();
    } else if (g_cursor != g_descriptions.end()) {
        ++g_cursor;
    }
    return g_cursor == g_descriptions.end() ? nullptr : &g_cursor->entry;
}

}  // namespace qd5

using qd5::Description;

extern "C" {

QD5_LIST_ELEMENT* QD5_UTIL_Add_Sample_Record_Information(uint32_t offset, uint32_t size, uint32_t type,
                                                         uint32_t sub_type, uint64_t value, uint8_t flag) {
    LOGIT_A(qd5::c_levelInfo, "Add Record: type=%u, sub_type=%u, offset=%u, size=%u\n", type, sub_type, offset, size);
    auto& list = qd5::descriptions();
    list.push_back(qd5::make(offset, size, type, sub_type, value, flag, nullptr));
    // Settled only after push_back, once the description has its final address. The offset is
    // taken as given; keeping a running size is the job of field.
    return qd5::settle(list.back());
}

QD5_LIST_ELEMENT* QD5_UTIL_Add_Sample_Record_Information_Name(uint32_t offset, uint32_t size, uint32_t type,
                                                              uint32_t sub_type, uint64_t value, uint8_t flag,
                                                              const char* name) {
    LOGIT_A(qd5::c_levelInfo, "Add Record name: type=%u, sub_type=%u, offset=%u, size=%u\n", type, sub_type, offset,
            size);
    auto& list = qd5::descriptions();
    list.push_back(qd5::make(offset, size, type, sub_type, value, flag, name));
    return qd5::settle(list.back());
}

// Adds a field to the end of one interrupt-read trigger's group. The trigger_index counts, from
// zero, only triggers whose sub-type is still QD5_TRIGGER_INTREAD, so this has to run before
// QD5_UTIL_Reset_Trigger_Desc_Type rewrites them.
uint32_t QD5_UTIL_Append_To_Trigger_Sample_Record_Information(uint32_t size, uint32_t type, uint32_t sub_type,
                                                              uint64_t value, uint8_t flag, const char* name,
                                                              uint32_t trigger_index) {
    auto& list = qd5::descriptions();
    auto it = list.begin();
    uint32_t seen = 0;
    for (; it != list.end(); ++it) {
        if (it->entry.type == QD5_TYPE_TRIGGER && it->entry.sub_type == QD5_TRIGGER_INTREAD) {
            if (seen == trigger_index) {
                break;
            }
            ++seen;
        }
    }
    if (it == list.end()) {
        LOGIT_A(qd5::c_levelError, "Unable to locate trigger event descriptor when trying to append intread event.\n");
        return 0;
    }
    auto last = it;
    // A group runs from its trigger up to the next trigger or the end of the list. Fields appended
    // earlier fall inside that run, so repeated calls queue up behind each other.
    for (auto next = std::next(it); next != list.end() && next->entry.type != QD5_TYPE_TRIGGER; ++next) {
        last = next;
    }
    // The new field starts where the group's last one ends. After a legacy record, whose time
    // stamp covers bytes 40 to 47, a first 8-byte append lands at 48 and a second at 56.
    const uint32_t offset = last->entry.offset + last->entry.size;
    // Inserting into a list leaves the other nodes in place, so pointers already handed out and
    // the read cursor stay valid.
    auto placed = list.insert(std::next(last), qd5::make(offset, size, type, sub_type, value, flag, name));
    qd5::settle(*placed);
    LOGIT_A(qd5::c_levelInfo, "Append Record: type=%u, sub_type=%u, offset=%u, size=%u\n", type, sub_type, offset, size);
    return 0;
}

// Turns interrupt-read triggers into plain core triggers, in place. Afterwards
// QD5_UTIL_Append_To_Trigger_Sample_Record_Information no longer finds the converted ones.
void QD5_UTIL_Reset_Trigger_Desc_Type(void) {
    for (Description& d : qd5::descriptions()) {
        if (d.entry.type != QD5_TYPE_TRIGGER) {
            continue;
        }
        // The first uncore trigger ends the pass, so the conversion covers only the triggers
        // listed before it.
        if (d.entry.sub_type == QD5_TRIGGER_UNCORE) {
            break;
        }
        if (d.entry.sub_type == QD5_TRIGGER_INTREAD) {
            d.entry.sub_type = QD5_TRIGGER_CORE;
        }
    }
}

QDRW_DATA_DESC_ENTRY* QD5_UTIL_Get_Next_Samp_Rec_Info(uint32_t restart) { return qd5::nextDescription(restart != 0); }

// A fixed 48-byte record: trigger at 0, raw data at 8, time stamp at 40. No layout is passed in,
// so a layout whose fields are to follow this record must have its size set to 48 by the caller.
void QD5_UTIL_Initialize_Legacy_Sample_Record(uint8_t interrupt_read) {
    QD5_UTIL_Add_Sample_Record_Information(0, 8, QD5_TYPE_TRIGGER, interrupt_read ? QD5_TRIGGER_INTREAD : QD5_TRIGGER_CORE,
                                           0, 0);
    QD5_UTIL_Add_Sample_Record_Information(8, 32, QD5_TYPE_RAW, 226, 0, 0);
    QD5_UTIL_Add_Sample_Record_Information(40, 8, QD5_TYPE_TIME_STAMP, 32, 0, 0);
}

// The uncore form has 16 raw bytes instead of 32, which puts the time stamp at 24 and the end at
// 32.
void QD5_UTIL_Initialize_Uncore_Sample_Record(void) {
    QD5_UTIL_Add_Sample_Record_Information(0, 8, QD5_TYPE_TRIGGER, QD5_TRIGGER_UNCORE, 0, 0);
    QD5_UTIL_Add_Sample_Record_Information(8, 16, QD5_TYPE_RAW, 227, 0, 0);
    QD5_UTIL_Add_Sample_Record_Information(24, 8, QD5_TYPE_TIME_STAMP, 32, 0, 0);
}

void QD5_UTIL_Add_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps) {
    if (layout == nullptr || caps == nullptr) {
        return;
    }
    using namespace qd5;
    // The 18 register fields take 144 bytes, and each optional field adds 8, for at most 168.
    // Offsets of optional fields are written only when the field is present; otherwise the layout
    // keeps the value it had.
    if (bit(caps, 0)) {
        layout->pebs_start = layout->size;
        for (uint32_t sub = 107; sub <= 124; ++sub) {
            field(layout, QD5_TYPE_PEBS, sub);
        }
        if (bit(caps, 7)) {
            layout->eventing_ip_offset = layout->size;
            field(layout, QD5_TYPE_PEBS, 151, "Eventing IP");
        }
        if (bit(caps, 8)) {
            layout->hle_offset = layout->size;
            field(layout, QD5_TYPE_PEBS, 152, "HLE Cycle Count");
        }
        if (bit(caps, 11)) {
            layout->pebs_tsc_offset = layout->size;
            field(layout, QD5_TYPE_PEBS, 156, "PEBS TSC");
        }
        // Measured before the latency group is added, so pebs_size excludes it; that group has its
        // own start and size.
        layout->pebs_size = layout->size - layout->pebs_start;
    }
    // Tested independently of bit 0, so the latency group can be present without the register
    // block.
    if (bit(caps, 4)) {
        layout->latency_start = layout->size;
        latencyGroup(layout);
        layout->latency_size = layout->size - layout->latency_start;
    }
}

void QD5_UTIL_Add_Adaptive_PEBS_Latency_Info(QD5_SAMPLE_LAYOUT* layout) {
    if (layout == nullptr) {
        return;
    }
    layout->latency_start = layout->size;
    qd5::latencyGroup(layout);
    layout->latency_size = layout->size - layout->latency_start;
}

void QD5_UTIL_Add_Adaptive_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps, uint32_t enabled,
                                     uint8_t registers, uint8_t memory, uint8_t counters, uint8_t branches,
                                     const uint8_t* device_flags, uint32_t general_counters, uint32_t fixed_counters) {
    using namespace qd5;
    if (layout == nullptr || caps == nullptr || !bit(caps, 13)) {
        return;
    }
    // With no adaptive PEBS event enabled, a device that has all three capabilities still gets the
    // latency fields, but no groups and no pebs_start or pebs_size.
    if (bit(caps, 4) && bit(caps, 14) && bit(caps, 15) && enabled == 0) {
        QD5_UTIL_Add_Adaptive_PEBS_Latency_Info(layout);
        return;
    }
    if (enabled == 0) {
        return;
    }
    const uint32_t start = layout->size;
    // Runs a body that adds fields and records where they began and how many bytes they took, both
    // narrowed to 16 bits. A group that is skipped keeps whatever start and size the layout
    // already held, so the caller has to initialise those.
    auto group = [&](int g, auto&& body) {
        const uint32_t at = layout->size;
        body();
        layout->apebs_start[g] = static_cast<uint16_t>(at);
        layout->apebs_size[g] = static_cast<uint16_t>(layout->size - at);
    };
    group(QD5_GROUP_BASIC, [&] {
        // Both forms fill 8 bytes (8, or 4 + 2 + 2), so the fields after them keep the same
        // offsets and the basic group is 32 bytes either way. Null device_flags selects the split
        // form; otherwise the array needs at least two bytes.
        if (device_flags != nullptr && (device_flags[1] & 0x2) == 0) {
            field(layout, QD5_TYPE_PEBS, 700, "Record Layout", 8);
        } else {
            field(layout, QD5_TYPE_PEBS, 700, "Record Layout", 4);
            field(layout, QD5_TYPE_PEBS, 734, "Retire Latency", 2);
            field(layout, QD5_TYPE_PEBS, 735, "Record Size", 2);
        }
        layout->eventing_ip_offset = layout->size;
        field(layout, QD5_TYPE_PEBS, 151, "Eventing IP");
        layout->pebs_tsc_offset = layout->size;
        field(layout, QD5_TYPE_PEBS, 156, "PEBS TSC");
        field(layout, QD5_TYPE_PEBS, 701, "Applicable Counters");
    });
    if (bit(caps, 14)) {
        group(QD5_GROUP_MEMORY, [&] {
            // The latency fields are added at most once, either because the device has bits 4 and
            // 15 or because memory was requested. The group is 48 bytes with memory set, 40 with
            // the capabilities alone, and is recorded with size 0 when neither applies.
            if (bit(caps, 4) && bit(caps, 15)) {
                QD5_UTIL_Add_Adaptive_PEBS_Latency_Info(layout);
            } else if (memory) {
                QD5_UTIL_Add_Adaptive_PEBS_Latency_Info(layout);
            }
            if (memory) {
                layout->hle_offset = layout->size;
                field(layout, QD5_TYPE_PEBS, 152, "HLE Cycle Count");
            }
        });
    }
    if (bit(caps, 15) && registers) {
        group(QD5_GROUP_REGISTERS, [&] { registerGroup(layout); });
    }
    if (bit(caps, 16)) {
        group(QD5_GROUP_XMM, [&] { range(layout, 702, 733); });
    }
    if (bit(caps, 17) && branches) {
        group(QD5_GROUP_LBR, [&] {
            // Set inside the group, so it equals the group's start. One 8-byte field precedes the
            // entries, so 32 entries make the group 8 + 768 = 776 bytes.
            layout->branch_start = layout->size;
            field(layout, QD5_TYPE_BRANCH, 8);
            lbrEntries(layout, caps->num_lbr_entries);
        });
    }
    if (bit(caps, 21) && counters) {
        group(QD5_GROUP_COUNTERS, [&] { counterGroup(layout, caps, general_counters, fixed_counters); });
    }
    // Spans all groups added since start. Here the latency fields lie inside the PEBS range,
    // unlike in QD5_UTIL_Add_PEBS_Info.
    layout->pebs_start = start;
    layout->pebs_size = layout->size - start;
}

void QD5_UTIL_Add_Arch_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps, uint32_t enabled,
                                 uint8_t branches, uint64_t, uint32_t general_counters, uint32_t fixed_counters,
                                 uint8_t data_source) {
    using namespace qd5;
    if (layout == nullptr || caps == nullptr || !bit(caps, 22)) {
        return;
    }
    // Shared by the latency-only layout and the memory group; only the former asks for the stack
    // pointer. With data_source set these are 48 and 40 bytes, without it 24 and 16.
    auto memoryFields = [&](bool withStack) {
        field(layout, QD5_TYPE_PEBS_MEMORY, 126, "PEBS Data Linear Addr");
        if (data_source) {
            field(layout, QD5_TYPE_PEBS_MEMORY, 127, "PEBS Data Source");
            field(layout, QD5_TYPE_PEBS_MEMORY, 128, "PEBS Latency");
            layout->hle_offset = layout->size;
            field(layout, QD5_TYPE_PEBS, 152, "HLE Cycle Count");
        }
        if (withStack) {
            field(layout, QD5_TYPE_PEBS_MEMORY, 116, "PEBS Stack Pointer");
        }
        field(layout, QD5_TYPE_PEBS_MEMORY, 130, "PEBS Physical Addr");
    };
    if (enabled == 0) {
        // Without an enabled event only the latency range is recorded, and the PEBS range and
        // group arrays are left alone.
        if (bit(caps, 4)) {
            layout->latency_start = layout->size;
            memoryFields(true);
            layout->latency_size = layout->size - layout->latency_start;
        }
        return;
    }
    const uint32_t start = layout->size;
    auto group = [&](int g, auto&& body) {
        const uint32_t at = layout->size;
        body();
        layout->arch_pebs_start[g] = static_cast<uint16_t>(at);
        layout->arch_pebs_size[g] = static_cast<uint16_t>(layout->size - at);
    };
    // Five 8-byte fields, 40 bytes. Retire Latency takes a full 8 bytes here, against 2 in the
    // adaptive layout.
    group(QD5_GROUP_BASIC, [&] {
        field(layout, QD5_TYPE_PEBS, 757, "HEADER");
        layout->eventing_ip_offset = layout->size;
        field(layout, QD5_TYPE_PEBS, 151, "Eventing IP");
        field(layout, QD5_TYPE_PEBS, 701, "Applicable Counters");
        layout->pebs_tsc_offset = layout->size;
        field(layout, QD5_TYPE_PEBS, 156, "PEBS TSC");
        field(layout, QD5_TYPE_PEBS, 734, "Retire Latency");
    });
    if (bit(caps, 23)) {
        // This path does not set latency_start; the fields are located through the memory group's
        // entry in arch_pebs_start.
        group(QD5_GROUP_MEMORY, [&] { memoryFields(false); });
    }
    if (bit(caps, 24)) {
        group(QD5_GROUP_REGISTERS, [&] {
            registerGroup(layout);
            field(layout, QD5_TYPE_PEBS, 758);
        });
    }
    // Any one of the six capabilities opens the group, and field 761 is emitted once ahead of the
    // ranges. The order of the ranges is the order in the record, with bit 32 placed between 26
    // and 27. With all six present the group is 8 + 280 * 8 = 2248 bytes.
    if (bit(caps, 25) || bit(caps, 26) || bit(caps, 27) || bit(caps, 28) || bit(caps, 29) || bit(caps, 32)) {
        group(QD5_GROUP_XMM, [&] {
            field(layout, QD5_TYPE_PEBS, 761);
            if (bit(caps, 25)) range(layout, 702, 733);
            if (bit(caps, 26)) range(layout, 8192, 8223);
            if (bit(caps, 32)) range(layout, 762, 777);
            if (bit(caps, 27)) range(layout, 8224, 8231);
            if (bit(caps, 28)) range(layout, 8232, 8295);
            if (bit(caps, 29)) range(layout, 8296, 8423);
        });
    }
    if (bit(caps, 30) && branches) {
        group(QD5_GROUP_LBR, [&] {
            // Five 8-byte fields come before the entries here, so 32 entries give 40 + 768 = 808
            // bytes.
            layout->branch_start = layout->size;
            field(layout, QD5_TYPE_PEBS, 759);
            field(layout, QD5_TYPE_PEBS, 760);
            field(layout, QD5_TYPE_BRANCH, 270);
            field(layout, QD5_TYPE_BRANCH, 286);
            field(layout, QD5_TYPE_BRANCH, 302);
            lbrEntries(layout, caps->num_lbr_entries);
        });
    }
    if (bit(caps, 31)) {
        group(QD5_GROUP_COUNTERS, [&] { counterGroup(layout, caps, general_counters, fixed_counters); });
    }
    layout->pebs_start = start;
    layout->pebs_size = layout->size - start;
}

void QD5_UTIL_Add_LBR_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_LBR_LIST* lbr, uint32_t enabled) {
    if (layout == nullptr || lbr == nullptr || enabled == 0) {
        return;
    }
    layout->branch_start = layout->size;
    qd5::field(layout, QD5_TYPE_BRANCH, 8);
    // Starts at slot 1, so slot 0 is never read, and a list with one slot or none yields just the
    // leading field. Fields follow slot order.
    for (uint32_t i = 1; i < qd5::usedSlots(lbr); ++i) {
        const QD5_LBR_SLOT& s = lbr->slots[i];
        if (s.kind == 0) {
            continue;  // an unused slot
        }
        const uint32_t sub = qd5::lbrSubType(s.kind, s.index);
        // An unknown kind is logged and skipped without advancing the size, so the next recognised
        // slot closes up behind the previous field.
        if (sub == 0) {
            LOGIT_A(qd5::c_levelError, "Unable to recognize LBR entry type %d --- QD5_UTIL_Add_LBR_Info.\n", s.kind);
            continue;
        }
        qd5::field(layout, QD5_TYPE_BRANCH, sub);
    }
}

void QD5_UTIL_Add_Arch_LBR_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_LBR_LIST* lbr, uint32_t enabled) {
    if (layout == nullptr || lbr == nullptr || enabled == 0) {
        return;
    }
    layout->branch_start = layout->size;
    qd5::field(layout, QD5_TYPE_BRANCH, 8);
    const uint32_t used = qd5::usedSlots(lbr);
    // Each register kind from the last slot down to the second, then the
    // kind's control register.
    const uint16_t order[3][2] = {{1, 4}, {2, 5}, {3, 6}};
    // Makes one pass over the slots per pair, which groups the fields by kind whatever the slot
    // order. If slots 1 to 3 hold kind 1 index 0, kind 1 index 1 and kind 4 index 0, the first
    // pass emits 44, 43 and then 238.
    for (const auto& pair : order) {
        const QD5_LBR_SLOT* control = nullptr;
        // Tests before decrementing: with 4 used slots it visits 3, 2 and 1, and with 0 or 1 the
        // body does not run.
        for (uint32_t i = used; i-- > 1;) {
            const QD5_LBR_SLOT& s = lbr->slots[i];
            if (s.kind == pair[0]) {
                qd5::lbrEntry(layout, qd5::lbrSubType(s.kind, s.index));
            } else if (s.kind == pair[1] && control == nullptr) {
                // Only remembered here, because it has to follow its registers in the record. If
                // several slots match, the one with the highest slot number wins, since the scan
                // runs downwards.
                control = &s;
            }
        }
        if (control != nullptr) {
            qd5::lbrEntry(layout, qd5::lbrSubType(control->kind, control->index));
        }
    }
}

void QD5_UTIL_Add_Callstack_Info(QD5_SAMPLE_LAYOUT* layout, uint32_t depth, uint32_t enabled) {
    if (layout == nullptr || enabled == 0) {
        return;
    }
    layout->callstack_start = layout->size;
    layout->callstack_depth = depth;
    // Each frame is an 8-byte field with the same sub-type, so frames are told apart by offset
    // alone: frame i lies at callstack_start + 8 * i. A depth of 0 still records the start.
    for (uint32_t i = 0; i < depth; ++i) {
        qd5::field(layout, QD5_TYPE_BRANCH, 153);
    }
}

void QD5_UTIL_Add_P_State_Info(QD5_SAMPLE_LAYOUT* layout, uint32_t enabled) {
    if (layout == nullptr || enabled == 0) {
        return;
    }
    layout->pstate_start = layout->size;
    // MPERF comes first although its sub-type is the higher one; the order fixes the offsets at
    // pstate_start and pstate_start + 8.
    qd5::field(layout, QD5_TYPE_PSTATE, 222, "MPERF");
    qd5::field(layout, QD5_TYPE_PSTATE, 221, "APERF");
}

void QD5_UTIL_Add_Perfmetrics_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps) {
    static const char* const c_names[8] = {
        "PERF_METRICS.RETIRING",       "PERF_METRICS.BAD_SPECULATION",   "PERF_METRICS.FRONTEND_BOUND",
        "PERF_METRICS.BACKEND_BOUND",  "PERF_METRICS.HEAVY_OPERATIONS", "PERF_METRICS.BRANCH_MISPREDICTS",
        "PERF_METRICS.FETCH_LATENCY",  "PERF_METRICS.MEMORY_BOUND"};
    if (layout == nullptr || caps == nullptr || !qd5::bit(caps, 12)) {
        return;
    }
    // Capped at the eight names in the table, and the capped value is what perfmetrics_count
    // stores. Four metrics give sub-types 600 to 603 and 32 bytes.
    const uint32_t count = caps->num_perf_metrics < 8 ? caps->num_perf_metrics : 8;
    layout->perfmetrics_start = layout->size;
    layout->perfmetrics_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        qd5::field(layout, QD5_TYPE_PERF_METRICS, 600 + i, c_names[i]);
    }
}

}  // extern "C"
