// Driver log of the simulated driver. Time-stamp counters advance by a fixed
// step per entry and the initialisation time can be fixed by the profile
// (log_init_time), so dumps of a scripted session are reproducible.
#include "sim_driver_log.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "process_owned.h"
#include "sim_profile.h"

namespace kapsim {
namespace {

// Keeps the driver log in memory and serves it as one binary image. Entries go into one of two
// rings, where a full ring overwrites its oldest slot, and the rings, counters and verbosities
// share one mutex. The public functions take that mutex and then call the internal writer, which
// relies on it being held. Control records are dispatched on their first word and either change
// the verbosities, add entries or report the image size.
constexpr size_t kHeader = 400, kEntry = 128, kPadding = 5;
constexpr uint8_t kCategories = 14;

struct Ring {
    std::vector<uint8_t> slots;
    uint32_t count = 0;
    uint32_t rolling = 0;  // entries written so far
};

struct Log {
    std::mutex mutex;
    Ring primary, aux;
    uint8_t verbosity[kCategories];
    uint64_t initTime = 0;
    uint64_t tsc = 0x100000;
    uint8_t state = 2;
    uint32_t transitions = 0, operations = 0;
    Log() {
        primary.count = profile().log_primary_slots;
        aux.count = profile().log_aux_slots;
        primary.slots.assign(primary.count * kEntry, 0);
        aux.slots.assign(aux.count * kEntry, 0);
        // Never-written slots carry a tag no lap has, so readers skip them.
        for (Ring* r : {&primary, &aux}) {
            for (uint32_t i = 0; i < r->count; ++i) std::memset(&r->slots[i * kEntry + 96], 0xFE, 4);
        }
        std::memset(verbosity, 0x73, sizeof verbosity);
        const char* fixed = std::getenv("KAP_SIM_LOG_INIT_TIME");
        initTime = fixed != nullptr ? std::strtoull(fixed, nullptr, 0) : static_cast<uint64_t>(std::time(nullptr));
    }
};

Log& log() {
    static process_end::LibraryStatic<Log> s_log;
    return *s_log;
}

template <typename T>
void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The caller must hold the log's mutex. The running count gives both slot and lap: in a ring of
// 64, entry 130 goes to slot 2 (130 % 64) with lap tag 2 (130 / 64).
void write(Log& l, bool auxiliary, uint8_t category, uint8_t kind, const char* function, uint16_t line,
           const char* message) {
    Ring& r = auxiliary ? l.aux : l.primary;
    uint8_t* e = &r.slots[(r.rolling % r.count) * kEntry];
    std::memset(e, 0, kEntry);
    // The slot was just zeroed and one byte less than each field is copied, so both texts end in a
    // zero even when cut.
    std::strncpy(reinterpret_cast<char*>(e), function, 31);
    std::strncpy(reinterpret_cast<char*>(e + 32), message, 63);
    const uint16_t lap = static_cast<uint16_t>(r.rolling / r.count);
    put<uint16_t>(e + 96, lap);
    put<uint16_t>(e + 98, lap);
    e[100] = category;
    e[101] = kind;
    // One counter serves both rings, so entries of the two can be put in order by their time
    // stamps.
    l.tsc += 1000;
    put<uint64_t>(e + 104, l.tsc);
    e[114] = static_cast<uint8_t>(l.operations);
    e[115] = l.state;
    put<uint16_t>(e + 116, line);
    ++r.rolling;
}

}  // namespace

void logEntry(uint8_t category, uint8_t kind, const char* function, uint16_t line, const char* message,
              bool auxiliary) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    ++l.operations;
    write(l, auxiliary, category, kind, function, line, message);
}

void logStateChange(uint8_t before, uint8_t after) {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.state = after;
    ++l.transitions;
    // The kind byte packs both states, so a change from 2 to 3 is logged as 0x23. The new state is
    // stored before the write, so the entry itself already carries it.
    write(l, false, 4, static_cast<uint8_t>((before << 4) | (after & 0x0F)), "vnr_set_state", 101, "");
}

std::vector<uint8_t> logImage() {
    Log& l = log();
    std::lock_guard<std::mutex> lock(l.mutex);
    // With the built-in 64 and 32 slots this is 400 + 128 * 96 + 8 + 5 = 12701 bytes.
    const size_t size = kHeader + kEntry * (l.primary.count + l.aux.count) + 8 + kPadding;
    std::vector<uint8_t> image(size, 0);
    uint8_t* h = image.data();
    std::memcpy(h, "KaPdRv5", 8);
    put<uint32_t>(h + 8, static_cast<uint32_t>(size));
    put<uint32_t>(h + 12, l.primary.count);
    put<uint32_t>(h + 16, l.aux.count);
    put<uint64_t>(h + 24, l.initTime);
    put<uint32_t>(h + 32, 1);
    put<uint32_t>(h + 36, 1);
    // Index of the newest entry, counted over all laps. It is 0 for an empty ring and also after
    // the first entry.
    put<uint32_t>(h + 40, l.primary.rolling == 0 ? 0 : l.primary.rolling - 1);
    put<uint32_t>(h + 44, l.aux.rolling == 0 ? 0 : l.aux.rolling - 1);
    const uint32_t v = profile().driver_version;
    // The lowest byte comes first: 5 | 62 << 8 | 23 << 16 becomes "5.62.23 (simulated)".
    const std::string version = std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
                                std::to_string((v >> 16) & 0xFF) + " (simulated)";
    std::strncpy(reinterpret_cast<char*>(h + 48), version.c_str(), 63);
    h[112] = l.state;
    put<uint32_t>(h + 116, l.operations);
    put<uint32_t>(h + 132, l.transitions);
    h[136] = 1;
    std::memcpy(h + 144, l.verbosity, kCategories);
    std::memcpy(h + kHeader, l.primary.slots.data(), l.primary.slots.size());
    std::memcpy(h + kHeader + l.primary.slots.size(), l.aux.slots.data(), l.aux.slots.size());
    uint8_t* footer = h + size - 8 - kPadding;
    std::memcpy(footer, "5vRdPaK", 8);
    std::memset(footer + 8, 0x01, kPadding);
    return image;
}

uint32_t controlLog(uint8_t* record) {
    if (record == nullptr) return 22;
    uint32_t command = 0;
    std::memcpy(&command, record, 4);
    Log& l = log();
    // The lock is taken inside case 1 and not around the switch, because logEntry and logImage
    // lock the same non-recursive mutex and would deadlock.
    switch (command) {
    case 0: return 0;
    case 1: {
        std::lock_guard<std::mutex> lock(l.mutex);
        for (uint8_t c = 0; c < kCategories; ++c) {
            // 0xFF keeps a category as it is, so a record filled with 0xFF only reads the values
            // back.
            if (record[8 + c] != 0xFF) l.verbosity[c] = record[8 + c];
        }
        std::memcpy(record + 8, l.verbosity, kCategories);
        return 0;
    }
    case 2: {
        char text[256] = {};
        // One byte less than the buffer is copied, which keeps the text terminated.
        std::memcpy(text, record + 8, 255);
        logEntry(5, kMessage, "vnr_mark", 210, text);
        return 0;
    }
    case 3: {
        const uint32_t size = static_cast<uint32_t>(logImage().size());
        std::memcpy(record + 8, &size, 4);
        return 0;
    }
    case 4: {
        uint32_t n = 0;
        std::memcpy(&n, record + 8, 4);
        for (uint32_t i = 0; i < n && i < 100000; ++i) logEntry(6, kMessage, "vnr_benchmark", 230, "benchmark");
        return 0;
    }
    default: return 22;
    }
}

}  // namespace kapsim
