// Event tables of a run: event-information entries with their texts and
// register information (written as "events.txt" / "events_unc.txt"), the
// event groups with their event details, PMU-metric names, and the
// callback table that hands these functions to the event libraries.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "process_owned.h"
#include "qd5_state.h"
#include "samputil.h"

namespace qd5 {
QDRW_DATA_DESC_ENTRY* nextDescription(bool restart);
}

namespace {

constexpr unsigned int c_levelInfo = 0x20800000u;
constexpr unsigned int c_levelError = 0x80800000u;
constexpr unsigned int c_levelTrace = 0x10800000u;

// One table of events. entries has a fixed size once allocated and next is the first unused one;
// dataOffset is the file position at which the next text or register element of this table will
// land.
struct EventData {
    bool allocated = false;
    QD5_EVENTS_HEADER header{};
    std::vector<QD5_EVENT_INFO> entries;
    uint32_t next = 0;
    uint32_t dataOffset = 0;

    // The event count in the header starts at 0, whatever count is; it grows through
    // QD5_UTIL_Add_Additional_Events.
    void allocate(uint32_t count) {
        allocated = true;
        header = QD5_EVENTS_HEADER{0, 1, {}};
        entries.assign(count, QD5_EVENT_INFO{});
        next = 0;
        // Elements follow the header and the whole entry array in the file, so with 3 entries the
        // first element lies at the header size plus three entry sizes. writeEvents must keep that
        // layout.
        dataOffset = static_cast<uint32_t>(sizeof(QD5_EVENTS_HEADER) + sizeof(QD5_EVENT_INFO) * count);
    }
};

// A piece of variable data written after the entries. The elements of both streams share one list,
// and their order there is their order in the file.
struct Element {
    uint32_t kind;
    uint32_t stream;
    std::vector<uint8_t> data;
};

// The pointers in record lead to this object's own name, offsets and ids. These must not be
// resized after creation, and the object must not be copied or moved, or the pointers would go
// stale; that is why it is held by unique_ptr.
struct Detail {
    QD5_EVENT_DETAIL record{};
    std::string name;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> ids;
};

// An empty slot is a null pointer. Several functions treat the first null as the end of the group,
// so slots are to be filled from 0 without gaps.
struct Group {
    uint32_t number;
    std::vector<std::unique_ptr<Detail>> slots;
};

// Everything the functions below share. flat borrows its Detail pointers from groups, so it must
// be emptied whenever the groups are.
struct State {
    EventData core;
    EventData uncore;
    bool uncoreStream = false;
    std::vector<Element> elements;
    size_t nameCursor = 0;
    std::vector<std::unique_ptr<Group>> groups;
    bool flatPrepared = false;
    std::vector<const Detail*> flat;
    uint32_t pmuMetricCount = 0;
    bool pmuNamesAllocated = false;
    std::vector<const char*> pmuNames;
    uint32_t driverless = 0;
    uint32_t outputFormat = 0;
};

// Destroyed only by the process that made it: a forked child's exit leaves the
// tables a parent's thread may have been changing at the fork as they are.
process_end::ProcessOwned<State> s_ownedState;
// The reference is bound once. Resetting assigns a new value to the same object, so the reference
// stays good.
State& g_state = s_ownedState.get();

const char* const c_pmuMetricNames[8] = {
    "PERF_METRICS.RETIRING",      "PERF_METRICS.BAD_SPECULATION",   "PERF_METRICS.FRONTEND_BOUND",
    "PERF_METRICS.BACKEND_BOUND", "PERF_METRICS.HEAVY_OPERATIONS", "PERF_METRICS.BRANCH_MISPREDICTS",
    "PERF_METRICS.FETCH_LATENCY", "PERF_METRICS.MEMORY_BOUND"};

// Modes 0 and 2 leave the group functions idle, while the event-table functions skip mode 1. So
// mode 1 fills groups only, 0 and 2 fill event tables only, and other values fill both.
bool groupMode(uint32_t mode) { return mode != 0 && mode != 2; }

// The data set a request goes to: uncore only while the uncore stream is on.
EventData& dataFor(uint32_t uncore) { return uncore != 0 && g_state.uncoreStream ? g_state.uncore : g_state.core; }
// Must test the same condition as dataFor: the offset comes from one and the stream mark from the
// other, and a mismatch would put an element in a file whose offsets don't count it.
uint32_t streamFor(uint32_t uncore) {
    return uncore != 0 && g_state.uncoreStream ? QD5_STREAM_UNCORE : QD5_STREAM_CORE;
}

// Adds a zero-padded text element; fills its offset and length (with the terminator).
void addText(EventData& data, uint32_t stream, uint32_t kind, const char* text, uint32_t& offset, uint32_t& length) {
    const size_t len = std::strlen(text);
    // Rounds up to a multiple of 8 with at least one zero byte left over: 5 characters take 8
    // bytes, 8 characters take 16. The length reported is 6 and 9, without the padding.
    const size_t padded = len / 8 * 8 + 8;
    Element e{kind, stream, std::vector<uint8_t>(padded, 0)};
    std::memcpy(e.data.data(), text, len);
    // The offset is read before dataOffset moves on, so it names the start of this element.
    offset = data.dataOffset;
    length = static_cast<uint32_t>(len + 1);
    data.dataOffset += static_cast<uint32_t>(padded);
    g_state.elements.push_back(std::move(e));
}

// Returns the first group with the number; if a number was allocated twice, the later group is not
// reached from here.
Group* findGroup(uint32_t number) {
    for (auto& g : g_state.groups) {
        if (g->number == number) {
            return g.get();
        }
    }
    return nullptr;
}

// Group look-up from a cursor: starts at the cursor's group (or the first)
// and goes round the list once.
Group* findGroupFrom(uint32_t number, void** cursor) {
    auto& groups = g_state.groups;
    size_t start = 0;
    // The cursor is only compared with the groups and not followed, so one that matches no group
    // just makes the search start at the first.
    if (cursor != nullptr && *cursor != nullptr) {
        for (size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].get() == *cursor) {
                start = i;
                break;
            }
        }
    }
    // With three groups and a start at 2, the visits are 2, 0, 1. Reading groups in order thus
    // usually finds the next one after a step or two.
    for (size_t k = 0; k < groups.size(); ++k) {
        Group* g = groups[(start + k) % groups.size()].get();
        if (g->number == number) {
            if (cursor != nullptr) {
                *cursor = g;
            }
            return g;
        }
    }
    return nullptr;
}

// Writes header, entries and elements in the order the stored offsets assume, and returns the
// number of bytes written. A failed piece is reported and left out of the total, and writing goes
// on with the next; a null stream gives 0.
uint32_t writeEvents(FILE* stream, const EventData& data, bool uncoreFile, const char* who) {
    if (stream == nullptr) {
        return 0;
    }
    uint32_t size = 0;
    if (std::fwrite(&data.header, sizeof data.header, 1, stream) != 1) {
        std::fprintf(stderr,
                     "fwrite request to pevt                          failed for 1 element of size EVENTS_NODE --- %s.\n",
                     who);
    } else {
        size += sizeof data.header;
    }
    if (!data.entries.empty()) {
        if (std::fwrite(data.entries.data(), sizeof(QD5_EVENT_INFO), data.entries.size(), stream) != data.entries.size()) {
            std::fprintf(stderr, "fwrite request to ei_array                          failed for 1 element --- %s.\n", who);
        } else {
            size += static_cast<uint32_t>(sizeof(QD5_EVENT_INFO) * data.entries.size());
        }
    }
    for (const Element& e : g_state.elements) {
        // Without a separate uncore stream the core file takes every element. With one, each file
        // takes only elements with its own mark.
        const bool wanted = uncoreFile ? e.stream == QD5_STREAM_UNCORE
                                       : (!g_state.uncoreStream || e.stream == QD5_STREAM_CORE);
        if (!wanted || e.data.empty()) {
            continue;
        }
        if (std::fwrite(e.data.data(), e.data.size(), 1, stream) != 1) {
            std::fprintf(stderr,
                         "fwrite request to current element list                                  failed for 1 element of "
                         "size el_size in LOCAL_LIST --- %s.\n",
                         who);
        } else {
            size += static_cast<uint32_t>(e.data.size());
        }
    }
    return size;
}

}  // namespace

extern "C" {

uint32_t QD5_UTIL_Pop_Count(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }

// The uncore table is made only when there are uncore events and their stream is on; otherwise
// those events go to the core table, whose size must then allow for them.
uint32_t QD5_UTIL_Allocate_QD5_Event_Data(uint32_t core_events, uint32_t uncore_events) {
    g_state.core.allocate(core_events);
    if (uncore_events != 0 && g_state.uncoreStream) {
        g_state.uncore.allocate(uncore_events);
    }
    return 0;
}

// Starts a new set of tables. The PMU metric count and names, the driverless flag and the output
// format are not touched; only QD5_UTIL_Cleanup resets those.
uint32_t QD5_UTIL_Initialize_QD5_Data(uint32_t mode, uint32_t core_events, uint32_t uncore_events,
                                      uint32_t uncore_stream) {
    g_state.core = EventData{};
    g_state.uncore = EventData{};
    g_state.elements.clear();
    g_state.nameCursor = 0;
    g_state.groups.clear();
    g_state.flat.clear();
    g_state.flatPrepared = false;
    // Has to be set before the allocation below, which reads it to decide on the uncore table.
    g_state.uncoreStream = uncore_stream != 0;
    // Mode 1 leaves the tables without entries, which fits the event functions, since they return
    // at once in that mode.
    if (mode != 1) {
        return QD5_UTIL_Allocate_QD5_Event_Data(core_events, uncore_events);
    }
    return 0;
}

// Takes the next free entry, appends its texts as elements and records where they lie. The
// header's event count is not changed here; that is left to QD5_UTIL_Add_Additional_Events.
void QD5_UTIL_Update_QD5_Event_Info(uint32_t mode, const char* event_name, const char* first_text,
                                    const char* second_text, uint32_t event_code, uint64_t value64, uint32_t value32,
                                    uint32_t value8, uint8_t flag, uint32_t uncore) {
    if (mode == 1 || event_name == nullptr) {
        return;
    }
    EventData& data = dataFor(uncore);
    const uint32_t stream = streamFor(uncore);
    if (data.next >= data.entries.size()) {
        // More events than the library announced: refused, nothing written past the table.
        std::fprintf(stderr, "Unable to allocate memory --- QD5_UTIL_Update_QD5_Event_Info.\n");
        return;
    }
    QD5_EVENT_INFO& entry = data.entries[data.next++];
    entry = QD5_EVENT_INFO{};
    addText(data, stream, QD5_ELEMENT_EVENT_NAME, event_name, entry.name_offset, entry.name_length);
    if (second_text != nullptr) {
        addText(data, stream, QD5_ELEMENT_TEXT, second_text, entry.second_text_offset, entry.second_text_length);
    }
    if (first_text != nullptr) {
        addText(data, stream, QD5_ELEMENT_TEXT, first_text, entry.first_text_offset, entry.first_text_length);
    }
    entry.event_code = event_code;
    entry.one = 1;
    entry.value32 = value32;
    // Read after the texts were added, so it points just past them. The registers of this event
    // must therefore be added before the next event of the same table, or the offset would lead to
    // other data.
    entry.register_offset = data.dataOffset;
    entry.flags = flag != 0 ? 0x4u : 0u;
    entry.value_kind = value64 != 0 ? 2023 : 2024;
    // The sum is cut to 8 bits: 3 is stored as 4, and 255 wraps to 0.
    entry.value8_plus_one = static_cast<uint8_t>(value8 + 1);
    // Follows the argument and not the table used, so an uncore event stored in the core table
    // keeps its own class.
    entry.device_class = uncore != 0 ? 2 : 1;
    entry.value64 = value64;
}

// Appends one register record, taken from an entry of the register table, as an element of the
// stream. The entry belongs to the event added last, through that event's register_offset.
void QD5_UTIL_Add_Reg_Event_Info(uint32_t mode, const void* register_table, uint32_t index_a, uint32_t index_b,
                                 uint64_t value, uint32_t flag, uint32_t uncore, uint32_t last_argument) {
    if (mode == 1 || register_table == nullptr) {
        return;
    }
    // index_a is used only when flag and uncore are both zero; either one being set selects
    // index_b.
    const uint32_t index = flag == 0 && uncore == 0 ? index_a : index_b;
    const auto* reg = static_cast<const uint8_t*>(register_table) + size_t{index} * QD5_REGISTER_ENTRY_SIZE;
    QD5_REG_INFO info{};
    uint16_t field2;
    std::memcpy(&field2, reg + 2, 2);
    info.last_argument = last_argument;
    info.field2 = field2;
    std::memcpy(&info.field48, reg + 48, 4);
    info.value = value;
    Element e{QD5_ELEMENT_REGISTER, streamFor(uncore), std::vector<uint8_t>(sizeof info)};
    std::memcpy(e.data.data(), &info, sizeof info);
    g_state.elements.push_back(std::move(e));
    // Keeps dataOffset in step with the element just added, so that the offsets of later texts and
    // registers stay right.
    dataFor(uncore).dataOffset += sizeof info;
}

// A group for 4 events gets 5 slots, all null. The extra one leaves a null after the last event,
// where the scans stop.
void QD5_UTIL_Allocate_Event_Group_Name_Info(uint32_t mode, uint32_t event_count, uint32_t group_number) {
    if (!groupMode(mode)) {
        return;
    }
    auto g = std::make_unique<Group>();
    g->number = group_number;
    g->slots.resize(size_t{event_count} + 1);
    g_state.groups.push_back(std::move(g));
}

// Creates the detail for one slot of an existing group. Filling a slot again destroys the earlier
// detail, so this belongs before QD5_UTIL_Prepare_Event_Detail_list, which keeps pointers to the
// details.
void QD5_UTIL_Update_Event_Group_Name_Info(uint32_t mode, uint32_t group_number, uint32_t slot,
                                           const char* event_name, uint32_t device_offset, uint32_t event_offset,
                                           uint32_t creation_value, uint32_t array_length, uint32_t device_kind) {
    if (!groupMode(mode)) {
        return;
    }
    Group* g = findGroup(group_number);
    if (g == nullptr || slot >= g->slots.size()) {
        LOGIT_A(c_levelError, "QD5_UTIL_Update_Event_Group_Name_Info:can't find event group element.\n");
        return;
    }
    auto d = std::make_unique<Detail>();
    d->name = event_name != nullptr ? event_name : "";
    // Both arrays get their full length now and aren't resized later, because the record keeps raw
    // pointers to them.
    d->offsets.assign(array_length, 0);
    d->ids.assign(array_length, 0);
    QD5_EVENT_DETAIL& r = d->record;
    r.device_offset = device_offset;
    r.event_offset = event_offset;
    r.event_name = d->name.data();
    r.slot_index = slot;
    r.creation_value = creation_value;
    r.device_event_offsets = d->offsets.data();
    r.device_ids = d->ids.data();
    // The real number is kept only in driverless mode, so that mode has to be set before the
    // groups are filled.
    r.group_number = g_state.driverless != 0 ? group_number : 0;
    r.device_kind = device_kind;
    g->slots[slot] = std::move(d);
}

// Sets *scheduled to 1 if the named event is in the group. Outside the group modes *scheduled is
// left as it was, so the caller should set it beforehand.
void QD5_UTIL_Is_Event_Scheduled_for_Group(const char* event_name, uint32_t mode, uint32_t group_number,
                                           uint32_t* scheduled) {
    if (!groupMode(mode) || scheduled == nullptr) {
        return;
    }
    *scheduled = 0;
    for (auto& g : g_state.groups) {
        if (g->number != group_number) {
            // Goes on instead of stopping, so every group with this number is looked at, not just
            // the first as in findGroup.
            continue;
        }
        for (auto& d : g->slots) {
            if (d && event_name != nullptr && d->name == event_name) {
                *scheduled = 1;
                return;
            }
        }
    }
}

// Adds one device to a detail created earlier. The detail is found by name and device kind; slot
// is only logged. The single values are overwritten by each call, while device id and event offset
// are appended.
void QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details(uint32_t mode, uint32_t group_number, uint32_t slot,
                                                              const char* event_name, uint32_t value,
                                                              uint32_t device_offset, uint32_t device_id,
                                                              uint32_t value_a, uint32_t value_b,
                                                              uint32_t event_offset, uint32_t value_c,
                                                              uint32_t device_kind) {
    if (!groupMode(mode)) {
        return;
    }
    LOGIT_A(c_levelInfo, "QD5UTIL_Update: group_num=%u index=%u name=%s device_offset=%u event_offset=%u\n",
            group_number, slot, event_name != nullptr ? event_name : "", device_offset, event_offset);
    Group* g = findGroup(group_number);
    Detail* found = nullptr;
    if (g != nullptr && event_name != nullptr) {
        for (auto& d : g->slots) {
            if (d && d->name == event_name && d->record.device_kind == device_kind) {
                found = d.get();
                break;
            }
        }
    }
    if (found == nullptr) {
        LOGIT_A(c_levelError, "QD5_UTIL_Update_Event_Group_Name_Info:can't find event group element.\n");
        return;
    }
    QD5_EVENT_DETAIL& r = found->record;
    r.value = value;
    r.last_device_offset = device_offset;
    r.value_a = value_a;
    r.value_b = value_b;
    r.value_c = value_c;
    // With arrays of length 2, a third call still updates the values above but adds no device, so
    // num_devices never passes the array length.
    if (r.num_devices < found->ids.size()) {  // the arrays have the length given at creation
        found->ids[r.num_devices] = device_id;
        found->offsets[r.num_devices] = event_offset;
        ++r.num_devices;
    }
}

// This is where the header's count grows from 0. It isn't compared with the number of entries
// allocated.
void QD5_UTIL_Add_Additional_Events(uint32_t count, uint32_t uncore) { dataFor(uncore).header.event_count += count; }

// Needs QD5_UTIL_Set_Num_PMU_Metrics first: with a count of 0 nothing is done. Once the names are
// set, further calls change nothing.
void QD5_UTIL_Allocate_PMU_Metric_Names(uint32_t mode) {
    if (!groupMode(mode) || g_state.pmuMetricCount == 0 || g_state.pmuNamesAllocated) {
        return;
    }
    // The name table has 8 entries, so a larger count would read past its end.
    if (g_state.pmuMetricCount > 8) {
        std::printf("Error obtaining PMU metrics\n");
        return;
    }
    g_state.pmuNames.assign(c_pmuMetricNames, c_pmuMetricNames + g_state.pmuMetricCount);
    g_state.pmuNamesAllocated = true;
}

// Gives null both before the names are allocated and for an index past the last one.
const char* QD5_UTIL_Get_PMU_Metric_Name(uint32_t index) {
    if (!g_state.pmuNamesAllocated) {
        std::printf("PMU metrics names not available");
        return nullptr;
    }
    return index < g_state.pmuNames.size() ? g_state.pmuNames[index] : nullptr;
}

void QD5_UTIL_Set_Num_PMU_Metrics(uint32_t mode, const QD5_DEVICE_CAPS* caps) {
    if (!groupMode(mode) || caps == nullptr) {
        return;
    }
    // When bit 12 is clear the count is left alone, so a device without it doesn't wipe the count
    // set by an earlier one.
    if ((caps->capabilities >> 12) & 1u) {
        g_state.pmuMetricCount = caps->num_perf_metrics;
    }
}

uint32_t QD5_UTIL_Get_Num_PMU_Metrics(void) { return g_state.pmuMetricCount; }

// Looks at the uncore table directly. With the uncore stream off it gives 0, as those events were
// counted in the core table.
uint32_t QD5_UTIL_Get_Num_Events(uint32_t uncore) {
    return uncore != 0 ? g_state.uncore.header.event_count : g_state.core.header.event_count;
}

uint32_t QD5_UTIL_Write_Events_QD5(FILE* stream) {
    return writeEvents(stream, g_state.core, false, "QD5_UTIL_Write_Events_QD5");
}

uint32_t QD5_UTIL_Write_Events_QD5_UNC(FILE* stream) {
    return writeEvents(stream, g_state.uncore, true, "QD5_UTIL_Write_Events_QD5_UNC");
}

// Steps through the names one per call and returns null at the end; a nonzero restart begins
// again. For the elements name, text, name it returns the first and the third. Names of both
// streams come up, and the pointer lasts only as long as the element.
const char* QD5_UTIL_Get_Event_Names(uint32_t restart) {
    if (restart != 0) {
        g_state.nameCursor = 0;
    }
    while (g_state.nameCursor < g_state.elements.size()) {
        const Element& e = g_state.elements[g_state.nameCursor++];
        if (e.kind == QD5_ELEMENT_EVENT_NAME) {
            return reinterpret_cast<const char*>(e.data.data());
        }
    }
    return nullptr;
}

// Gives the slot count of the first group, including the extra slot: 5 for a group allocated for 4
// events. Other groups are not compared.
uint32_t QD5_UTIL_Get_Max_Events_From_Group(void) {
    if (g_state.groups.empty()) {
        std::printf("QD5_UTIL_Get_Max_Events_From_Group:no event group's allocated.\n");
        return 0;
    }
    return static_cast<uint32_t>(g_state.groups.front()->slots.size());
}

// Counts the filled slots before the first null. The cursor is moved to the group found, which
// speeds up the next look-up.
uint32_t QD5_UTIL_Get_Num_Active_Events_From_Group(uint32_t group_number, void** cursor) {
    if (g_state.groups.empty()) {
        std::fprintf(stderr, "QD5_UTIL_Get_Num_Active_Events_From_Group:no event group's allocated.\n");
        return 0;
    }
    Group* g = findGroupFrom(group_number, cursor);
    if (g == nullptr) {
        LOGIT_A(c_levelError, "QD5_UTIL_Get_Num_Active_Events_From_Group:can't find event group element.\n");
        return 0;
    }
    uint32_t n = 0;
    while (n < g->slots.size() && g->slots[n]) {
        ++n;
    }
    return n;
}

// Gives an upper bound for looping over group numbers, not the number of groups: groups 0 and 4
// give 5.
uint32_t QD5_UTIL_Get_Max_Num_Groups(void) {
    if (g_state.groups.empty()) {
        std::printf("QD5_UTIL_Get_Num_Groups:no event group's allocated.\n");
        return 0;
    }
    uint32_t largest = 0;
    for (auto& g : g_state.groups) {
        largest = g->number > largest ? g->number : largest;
    }
    return largest + 1;
}

// Copies one detail to the caller and returns 1, or returns 0 when the group or slot has none. The
// name and arrays in the copy still belong to the table, so they are good only until it is reset.
uint32_t QD5_UTIL_Get_Event_Details(uint32_t group_number, uint32_t slot, void** cursor, QD5_EVENT_DETAIL* out) {
    LOGIT_A(c_levelInfo, "QD5UTIL:QD5_UTIL_Get_Event_Details group_num=%u index=%u\n", group_number, slot);
    if (g_state.groups.empty()) {
        std::fprintf(stderr, "QD5_UTIL_Get_Event_Details:no event group's allocated.\n");
        return 0;
    }
    Group* g = findGroupFrom(group_number, cursor);
    if (g == nullptr) {
        std::fprintf(stderr, "QD5_UTIL_Get_Event_Details:can't find event group element.\n");
        return 0;
    }
    if (out == nullptr || slot >= g->slots.size() || !g->slots[slot]) {
        return 0;
    }
    const QD5_EVENT_DETAIL& r = g->slots[slot]->record;
    *out = QD5_EVENT_DETAIL{};
    // The group number from the cleared record is put back after the copy, so the caller doesn't
    // receive the stored one.
    const uint32_t keepGroup = out->group_number;
    *out = r;
    out->group_number = keepGroup;
    // An empty detail is handed out with null arrays, so that the zeroed placeholders aren't taken
    // for devices.
    if (r.num_devices == 0) {
        out->device_event_offsets = nullptr;
        out->device_ids = nullptr;
    }
    return 1;
}

// Builds the flat list that the find and resolve functions search; until it has run they find
// nothing. Groups are taken by number from 0 to group_count - 1, and missing numbers are skipped.
void QD5_UTIL_Prepare_Event_Detail_list(uint32_t group_count) {
    if (!g_state.flatPrepared) {
        const uint32_t slots = QD5_UTIL_Get_Max_Events_From_Group();
        g_state.flat.reserve(size_t{group_count} * slots);
        g_state.flatPrepared = true;
    }
    if (g_state.groups.empty()) {
        std::printf("QD5_UTIL_Arch_Events_From_Groups:no event group's allocated.\n");
        return;
    }
    const bool keepZeroOffsets = g_state.driverless != 0 || g_state.outputFormat == 5;
    for (uint32_t number = 0; number < group_count; ++number) {
        Group* g = findGroup(number);
        if (g == nullptr) {
            continue;
        }
        for (auto& d : g->slots) {
            if (!d) {
                break;
            }
            bool present = false;
            for (const Detail* f : g_state.flat) {
                present = present || f->name == d->name;
            }
            // Normally a name is listed once. If event A is in groups 0 and 1 with device offset
            // 0, it is listed twice when keepZeroOffsets holds, so that each group's own offsets
            // can be found; with device offset 3 it is still listed once.
            if (!present || (keepZeroOffsets && d->record.device_offset == 0)) {
                g_state.flat.push_back(d.get());
            }
        }
    }
}

// The first argument is ignored; the search goes through the flat list by the record's event name.
uint32_t QD5_UTIL_Find_Event_From_Group(const void*, const QD5_EVENT_DETAIL* record) {
    return record != nullptr && record->event_name != nullptr ? QD5_UTIL_Find_Event(record->event_name) : 0;
}

uint32_t QD5_UTIL_Find_Event(const char* event_name) {
    if (event_name == nullptr) {
        return 0;
    }
    for (const Detail* d : g_state.flat) {
        if (d->name == event_name) {
            return 1;
        }
    }
    return 0;
}

// Finds the offset of an event for one device by either of two rules, depending on the detail's
// device offset. It returns 0 on success; otherwise it returns 0xFFFFFFFF and leaves *out alone.
uint32_t QD5_UTIL_Resolve_Device_Event_Offset(const char* event_name, uint32_t device_id, uint32_t* out,
                                              int32_t group) {
    if (event_name == nullptr || out == nullptr) {
        return 0xFFFFFFFFu;
    }
    uint32_t count = 0;
    for (const Detail* d : g_state.flat) {
        const QD5_EVENT_DETAIL& r = d->record;
        for (uint32_t i = 0; i < r.num_devices; ++i) {
            if (d->ids[i] != device_id) {
                continue;
            }
            const bool nameMatches = d->name == event_name;
            // A zero device offset means the offset stored for the device is used as it stands.
            // The group must also match, but only in driverless mode and when group isn't -1.
            if (r.device_offset == 0) {
                const bool groupMatches =
                    g_state.driverless == 0 || group == -1 || r.group_number == static_cast<uint32_t>(group);
                if (nameMatches && groupMatches) {
                    *out = d->offsets[i];
                    return 0;
                }
            } else if (nameMatches) {
                *out = count;
                return 0;
            } else {
                // For other details the answer is a position among the device's events. If A, B
                // and C all have nonzero device offsets, C passes two and gives 2. Details with a
                // zero device offset aren't counted.
                ++count;
            }
        }
    }
    return 0xFFFFFFFFu;
}

// Turns a number back into a name. With counting set, n is the position among all flat entries of
// the device; otherwise it is compared with the detail's first stored offset. The name belongs to
// the table, and null means no match.
const char* QD5_UTIL_Resolve_Device_Event_Name(uint32_t n, uint32_t device_id, uint32_t counting) {
    uint32_t seen = 0;
    for (const Detail* d : g_state.flat) {
        const QD5_EVENT_DETAIL& r = d->record;
        for (uint32_t i = 0; i < r.num_devices; ++i) {
            if (d->ids[i] != device_id) {
                continue;
            }
            if (counting != 0 ? seen == n : d->offsets[0] == n) {
                return d->name.c_str();
            }
            ++seen;
        }
    }
    return nullptr;
}

// Read when details are created, when the flat list is built and when offsets are resolved, so it
// should be set before the groups are filled and not changed midway.
void QD5_UTIL_Set_Driverless_Mode(uint32_t flag) {
    g_state.driverless = flag;
    LOGIT_A(c_levelTrace, "QD5_UTIL_Set_Driverless_Mode:setting driverless_mode.\n");
}

// Only the value 5 makes a difference here: it keeps repeated names with a zero device offset in
// the flat list, so it must be set before the list is prepared.
void QD5_UTIL_Set_ORLA_Output_Format(uint32_t value) {
    g_state.outputFormat = value;
    LOGIT_A(c_levelTrace, "QD5_UTIL_Set_ORLA_Output_Format:setting ORLA output format.\n");
}

// The date and time take 17 characters and the fallback text 19, so 21 bytes hold either with its
// terminator. A smaller buffer is left untouched.
void QD5_UTIL_Get_Date(uint32_t size, char* buffer) {
    if (buffer == nullptr || size < 21) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(buffer, size, "%D %T", &local) == 0) {
        snprintf_safe(buffer, size, "%s", "invalid time locale");
    }
}

// Resets all tables and settings, including those that QD5_UTIL_Initialize_QD5_Data keeps. Names,
// details and cursors handed out earlier no longer point to anything.
void QD5_UTIL_Cleanup(void) {
    g_state = State{};
    qd5::resetDescriptions();
}

const callback_table* QD5_UTIL_Get_Callback_Table(void) {
    // The entries are matched to the fields of callback_table by position alone, so their order
    // must follow the structure. The table is static, so the pointer stays good and is the same on
    // each call.
    static const callback_table c_table = {
        QD5_UTIL_Pop_Count,
        QD5_UTIL_Allocate_QD5_Event_Data,
        QD5_UTIL_Initialize_QD5_Data,
        QD5_UTIL_Initialize_Legacy_Sample_Record,
        QD5_UTIL_Initialize_Uncore_Sample_Record,
        QD5_UTIL_Add_Sample_Record_Information,
        QD5_UTIL_Update_QD5_Event_Info,
        QD5_UTIL_Add_Reg_Event_Info,
        QD5_UTIL_Allocate_Event_Group_Name_Info,
        QD5_UTIL_Update_Event_Group_Name_Info,
        QD5_UTIL_Is_Event_Scheduled_for_Group,
        QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details,
        QD5_UTIL_Add_Sample_Record_Information_Name,
        QD5_UTIL_Add_Additional_Events,
        QD5_UTIL_Add_PEBS_Info,
        QD5_UTIL_Add_Adaptive_PEBS_Info,
        QD5_UTIL_Add_Adaptive_PEBS_Latency_Info,
        QD5_UTIL_Add_LBR_Info,
        QD5_UTIL_Add_Callstack_Info,
        QD5_UTIL_Add_P_State_Info,
        QD5_UTIL_Add_Perfmetrics_Info,
        QD5_UTIL_Allocate_PMU_Metric_Names,
        QD5_UTIL_Get_PMU_Metric_Name,
        QD5_UTIL_Append_To_Trigger_Sample_Record_Information,
        QD5_UTIL_Set_Num_PMU_Metrics,
        QD5_UTIL_Get_Num_PMU_Metrics,
        QD5_UTIL_Add_Arch_LBR_Info,
        QD5_UTIL_Add_Arch_PEBS_Info,
    };
    return &c_table;
}

}  // extern "C"
