// Decoder and extractor of driver-log images. An image is outside input (a
// file or a memory dump), so the header is checked against the bytes at
// hand before any ring is read: the slot counts must fit the image, every
// entry lies inside it, and texts are printed with their field widths.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kap_output_stream.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "samputil.h"
#include "utils/input_file.h"

namespace {

// Checks a binary log image, then prints it as a semicolon-separated table, or finds such an image
// inside a memory dump and writes it to a file. Decoding runs from file to buffer to sanity check,
// and only then are the header overview, the primary ring and the auxiliary ring printed. The ring
// view does no checks of its own and relies on the sanity check having passed. Extraction uses the
// same check in a quieter scanning mode on each signature it meets. Two static flags carry state
// between printed entries, so decoding must not run on two threads at once.
constexpr uint32_t kLogError = 0x81000000u;
constexpr size_t kHeader = 400, kEntry = 128, kFooter = 8, kMaxPadding = 64;
constexpr uint32_t kMaxPrimary = 16384, kMaxAux = 8192;
// Size of both scan buffers. The largest image the sanity check accepts is 400 + 128 * 24576 + 8 +
// 64 = 3,146,200 bytes, so one block of 4,194,304 bytes holds it whole. Raising the slot limits
// means checking this again.
constexpr size_t kBlock = 4u << 20;
// The terminator is part of the signature, so all 8 bytes are compared. The footer holds the same
// letters reversed.
const char kSignature[8] = {'K', 'a', 'P', 'd', 'R', 'v', '5', '\0'};
// Indexed by the category byte of an entry; callers must check that it is below 14.
const char* const kShort[14] = {"load", "init", "detct", "error", "state", "mark", "debug",
                                "flow", "alloc", "irq",  "trace", "reg",   "notif", "warn"};
const char* const kLong[14] = {"load",  "init",  "detection", "error", "state change", "mark",        "debug",
                               "flow",  "alloc", "interrupt", "trace", "register",     "notification", "warning"};
const char* const kStates[9] = {"Ninit", "rsrvd", "idle", "pausd", "stopd", "runng", "pausg", "pstop", "term"};

template <typename T>
T get(const uint8_t* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Takes raw bytes and nibbles from the image, so values past the table's nine names must be caught
// here.
const char* stateName(unsigned s) { return s <= 8 ? kStates[s] : "?????"; }

// Logs a failure and, unless `logOnly` (a scan, or a failure the user is not
// told of), says it on standard error.
void fail(bool logOnly, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fail(bool logOnly, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LOGIT_A(kLogError, "%s", text);
    if (!logOnly) std::fputs(text, stderr);
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero is refused as well,
// which keeps the ring arithmetic in Image from dividing by zero.
bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 0 when the image is sane; 208 otherwise.
unsigned int sanityCheck(const uint8_t* image, size_t available, bool scanning) {
    if (available < 128) {
        fail(scanning, "Cannot decode the driver log buffer: size is too small. Aborting.\n");
        return kap::status::BadDriverLog;
    }
    const uint32_t size = get<uint32_t>(image + 8);
    // A log file must be exactly as long as its header says. In a scan other memory follows the
    // image, so there the declared size only has to fit.
    if (!scanning && size != available) {
        fail(scanning, "The log's size (%lld bytes) is not consistent with the one declared in its header (%u bytes). Aborting.\n",
             static_cast<long long>(available), size);
        return kap::status::BadDriverLog;
    }
    if (scanning && size > available) return kap::status::BadDriverLog;
    if (std::memcmp(image, kSignature, sizeof kSignature) != 0) {
        fail(scanning, "File does not appear to be a driver log dump (wrong header signature). Aborting.\n");
        return kap::status::BadDriverLog;
    }
    size_t end = size;
    size_t padding = 0;
    // Up to 64 trailing 0x01 bytes count as padding and are stepped over to find the real end. An
    // image of 1,176 bytes followed by 24 such bytes declares 1,200 and ends up with `end` at
    // 1,176.
    while (padding < kMaxPadding && end > 0 && image[end - 1] == 0x01) {
        --end;
        ++padding;
    }
    // The length test comes first: it keeps the footer reads from running below the start of the
    // image and guarantees a full header for the reads that follow. The eighth footer byte is the
    // terminator tested through image[end - 1].
    if (end < kFooter + kHeader || image[end - 1] != '\0' || std::memcmp(image + end - kFooter, "5vRdPaK", 7) != 0) {
        fail(scanning, "File does not appear to be a driver log dump (wrong footer signature). Aborting.\n");
        return kap::status::BadDriverLog;
    }
    const uint32_t version = get<uint32_t>(image + 36);
    if (version != 1) {
        fail(scanning, "Log buffer version (%u) not supported (expected %u). Aborting.\n", version, 1u);
        return kap::status::BadDriverLog;
    }
    const uint32_t primary = get<uint32_t>(image + 12), aux = get<uint32_t>(image + 16);
    if (!powerOfTwo(primary)) {
        fail(scanning, "Log header is not sane: the number of pri log entry slots (%u) is not a power of 2. Aborting.\n", primary);
        return kap::status::BadDriverLog;
    }
    if (primary > kMaxPrimary) {
        fail(scanning, "Log header is not sane: the number of pri log entry slots(%d) exceeds the maximum number of slots(%d)\n",
             static_cast<int>(primary), static_cast<int>(kMaxPrimary));
        return kap::status::BadDriverLog;
    }
    if (!powerOfTwo(aux)) {
        fail(scanning, "Log header is not sane: the number of aux log entry slots (%u) is not a power of 2. Aborting.\n", aux);
        return kap::status::BadDriverLog;
    }
    if (aux > kMaxAux) {
        fail(scanning, "Log header is not sane: the number of aux log entry slots(%d) exceeds the maximum number of slots(%d)\n",
             static_cast<int>(aux), static_cast<int>(kMaxAux));
        return kap::status::BadDriverLog;
    }
    // The rings and the footer must fit the declared size exactly.
    if (kHeader + kEntry * (static_cast<size_t>(primary) + aux) + kFooter != end) {
        fail(scanning, "Log header is not sane: %u pri and %u aux slots do not fit the image of %u bytes. Aborting.\n",
             primary, aux, size);
        return kap::status::BadDriverLog;
    }
    return 0;
}

// A view of a checked image that does not own its bytes, so the buffer must outlive it. In both
// arrays, index 0 is the primary ring and index 1 the auxiliary one.
struct Image {
    const uint8_t* bytes;
    uint32_t slots[2];
    uint32_t rolling[2];

    explicit Image(const uint8_t* b) : bytes(b) {
        slots[0] = get<uint32_t>(b + 12);
        slots[1] = get<uint32_t>(b + 16);
        rolling[0] = get<uint32_t>(b + 40);
        rolling[1] = get<uint32_t>(b + 44);
    }
    // Maps an age to a slot: i = 0 is the slot at the rolling index and larger values go back in
    // time. With 8 slots and a rolling index of 10, r is 2, so i = 0, 1, 2 give slots 2, 1, 0 and
    // i = 3 wraps to slot 7. Adding n before subtracting keeps the unsigned value from going below
    // zero. The auxiliary ring starts right after the last primary slot.
    const uint8_t* entry(int ring, uint32_t i) const {
        const uint32_t n = slots[ring];
        const uint32_t r = rolling[ring] % n;
        const uint32_t slot = (r + n - (i % n)) % n;
        const size_t base = kHeader + (ring == 1 ? kEntry * static_cast<size_t>(slots[0]) : 0);
        return bytes + base + kEntry * slot;
    }
    // Gives the lap number that the entry at age i should carry. With 8 slots and a rolling index
    // of 10, ages 0 to 2 belong to lap 1 and ages 3 to 7 to lap 0. During lap 0 the older ages
    // expect 0 - 1, which becomes 65535 in 16 bits. Laps are thus compared modulo 65536.
    uint16_t expectedTag(int ring, uint32_t i) const {
        const uint32_t n = slots[ring];
        const uint32_t q = rolling[ring] / n, r = rolling[ring] % n;
        return static_cast<uint16_t>(i <= r ? q : q - 1);
    }
    // The lap tag is stored twice, at bytes 96 and 98, and both copies must agree with the
    // expected lap. printEntry tests them one by one to tell a gap from a damaged entry.
    bool validEntry(int ring, uint32_t i) const {
        const uint8_t* e = entry(ring, i);
        const uint16_t tag = expectedTag(ring, i);
        return get<uint16_t>(e + 96) == tag && get<uint16_t>(e + 98) == tag;
    }
};

// The name field has a fixed width of 32 bytes, and the limit stops the comparison there if no
// terminator is found.
bool sameFunction(const uint8_t* a, const uint8_t* b) { return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), 32) == 0; }

// Finds the copy of an entry in the other ring by equal time stamp (byte 104) and CPU (byte 102).
// Returns its age there, usable with entry() and findMatch(), or -1. The search is linear, so a
// full auxiliary ring can cost up to 8,192 * 16,384 comparisons.
int findClone(const Image& img, int ring, uint32_t i) {
    if (!img.validEntry(ring, i)) return -1;
    const uint8_t* e = img.entry(ring, i);
    const int other = 1 - ring;
    for (uint32_t j = 0; j < img.slots[other]; ++j) {
        if (!img.validEntry(other, j)) continue;
        const uint8_t* c = img.entry(other, j);
        if (get<uint64_t>(c + 104) == get<uint64_t>(e + 104) && get<uint16_t>(c + 102) == get<uint16_t>(e + 102)) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

// Pairs an "entering" entry with its "leaving" one, or the reverse, and returns null when there is
// none. The caller must pass an entry of kind 1 or 2 whose category is not 4, since there the kind
// byte holds states.
const uint8_t* findMatch(const Image& img, int ring, uint32_t i) {
    const uint8_t* e = img.entry(ring, i);
    const uint8_t kind = e[101];
    // Ages shrink towards the present: the end of a call is sought at smaller i, its start at
    // larger i.
    const int step = kind == 1 ? -1 : 1;
    int nesting = 0;
    // The index is signed and 64 bits wide because the downward walk ends at -1.
    for (int64_t j = static_cast<int64_t>(i) + step; j >= 0 && j < static_cast<int64_t>(img.slots[ring]); j += step) {
        // A missing or damaged entry may have been part of a pair, so the nesting count no longer
        // holds beyond it and the search gives up.
        if (!img.validEntry(ring, static_cast<uint32_t>(j))) return nullptr;
        const uint8_t* c = img.entry(ring, static_cast<uint32_t>(j));
        if (c[100] != e[100] || get<uint16_t>(c + 102) != get<uint16_t>(e + 102) || !sameFunction(c, e) || c[101] == 0) continue;
        // Recursion is handled by counting. From a "leaving" at age 0 with another "leaving" at 1
        // and "entering" at 2 and 3, age 1 raises the count, age 2 lowers it again, and age 3 is
        // the match.
        if (c[101] == kind) {
            ++nesting;
        } else if (nesting == 0) {
            return c;
        } else {
            --nesting;
        }
    }
    return nullptr;
}

// These flags fold a run of gaps, or a run of clones, into a single line. They must be reset
// before each ring, or the first marker of a ring could be swallowed.
bool s_lastWasGap = false;
bool s_lastWasClone = false;

void printEntry(const Image& img, int ring, uint32_t i) {
    const uint8_t* e = img.entry(ring, i);
    const uint16_t tag = img.expectedTag(ring, i);
    // A wrong first tag means the slot does not hold the entry of this lap, so it is shown as a
    // gap. Once the first tag is right, a wrong second one marks the entry as corrupt.
    if (get<uint16_t>(e + 96) != tag) {
        if (!s_lastWasGap) std::printf(" ... ;\n");
        s_lastWasGap = true;
        return;
    }
    s_lastWasGap = false;
    if (get<uint16_t>(e + 98) != tag) {
        std::printf("CRPTD;\n");
        return;
    }
    // An auxiliary entry that also sits in the primary ring has been printed there already, so
    // only entries found in the auxiliary ring alone are written out in full.
    if (ring == 1 && findClone(img, 1, i) >= 0) {
        if (!s_lastWasClone) std::printf(" ~~~ ;\n");
        s_lastWasClone = true;
        return;
    }
    s_lastWasClone = false;
    const uint8_t category = e[100], kind = e[101];
    std::printf("%5u;", i);
    if (category < 14) {
        std::printf("%5s;", kShort[category]);
    } else {
        std::printf("?????;");
    }
    // For a state change the kind byte packs two states, old in the high half and new in the low
    // half: 0x25 prints " idle->runng". That is 12 characters, the width of the plain column
    // below.
    if (category == 4) {
        std::printf("%5s->%5s;", stateName(kind >> 4), stateName(kind & 0x0F));
    } else {
        std::printf("%12s;", kind == 0 ? "message" : kind == 1 ? "entering" : kind == 2 ? "leaving" : "?????");
    }
    // The precision limits the read to 31 of the 32 name bytes, and to 63 of the 64 message bytes
    // on the next line, so a text without terminator cannot run into the fields behind it.
    std::printf("%31.31s@%-4u;", reinterpret_cast<const char*>(e), get<uint16_t>(e + 116));
    std::printf("%-63.63s;", reinterpret_cast<const char*>(e + 32));
    if (e[115] <= 8) {
        std::printf("%5s;", kStates[e[115]]);
    } else {
        std::printf("?????;");
    }
    std::printf("%5u;%4u;%5u;%3u;", e[114], get<uint16_t>(e + 112), get<uint16_t>(e + 118), get<uint16_t>(e + 102));
    // Category 4 is left out because its kind byte is a pair of states and could be 1 or 2 by
    // coincidence.
    if (category != 4 && (kind == 1 || kind == 2)) {
        const uint8_t* match = findMatch(img, ring, i);
        // When the primary ring has no partner, the search is repeated from the entry's copy in
        // the auxiliary ring, which holds its own sequence of entries and may still contain the
        // pair.
        if (match == nullptr && ring == 0) {
            const int clone = findClone(img, 0, i);
            if (clone >= 0) match = findMatch(img, 1, static_cast<uint32_t>(clone));
        }
        if (match != nullptr) {
            const uint64_t a = get<uint64_t>(e + 104), b = get<uint64_t>(match + 104);
            // The partner may be the earlier or the later entry, so the smaller stamp is taken
            // from the larger to keep the unsigned difference from wrapping.
            std::printf("%-8llu;", static_cast<unsigned long long>(a > b ? a - b : b - a));
        } else {
            std::printf("%-8s;", "?");
        }
    } else {
        // An empty field keeps the number of columns the same for entries that have no duration.
        std::printf("%-8s;", "");
    }
    std::printf("%llx\n", static_cast<unsigned long long>(get<uint64_t>(e + 104)));
}

// Reads header fields at fixed offsets, the last being byte 157, so the image must have passed
// sanityCheck first.
void printOverview(const uint8_t* b) {
    const std::string hashes(31, '#');
    std::printf("%s\n### KAP Driver Log Overview ###\n%s\n", hashes.c_str(), hashes.c_str());
    std::printf("Driver version:   [%.63s].\n", reinterpret_cast<const char*>(b + 48));
    std::printf("Driver status:    [active_drv_status: %s, active_drv_op: %u, active_interrupts: %u, active_notifications: %u].\n",
                stateName(b[112]), b[113], get<uint16_t>(b + 124), get<uint16_t>(b + 126));
    std::printf("Driver stats:     [nb_drv_transitions: %u, nb_drv_ops: %u, nb_interrupts: %u, nb_notifications: %u].\n",
                get<uint32_t>(b + 132), get<uint32_t>(b + 116), get<uint32_t>(b + 120), get<uint32_t>(b + 128));
    const time_t t = static_cast<time_t>(get<uint64_t>(b + 24));
    // Zeroed first, so the fields printed below have defined values even if the conversion fails.
    // The time is shown in the local time zone.
    struct tm tmv {};
    localtime_r(&t, &tmv);
    std::printf("Buffer init time: [%.4u-%.2u-%.2u %.2u:%.2u:%.2u].\n", static_cast<unsigned>(tmv.tm_year + 1900),
                static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
                static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec));
    std::printf("Buffer status:    [size: %u KB, contiguous physical memory: %u].\n", get<uint32_t>(b + 8) / 1024, b[136]);
    std::printf("                  [primary rolling index:   %9u, max_nb_pri_entries: %6u].\n", get<uint32_t>(b + 40), get<uint32_t>(b + 12));
    std::printf("                  [auxiliary rolling index: %9u, max_nb_aux_entries: %6u].\n", get<uint32_t>(b + 44), get<uint32_t>(b + 16));
    std::printf("Verbosity levels: [");
    for (int c = 0; c < 8; ++c) std::printf("%s%s: 0x%x", c == 0 ? "" : ", ", kLong[c], b[144 + c]);
    std::printf("].\n                  [");
    for (int c = 8; c < 14; ++c) std::printf("%s%s: 0x%x", c == 8 ? "" : ", ", kLong[c], b[144 + c]);
    std::printf("].\n                  [hex config: 0x");
    // Two digits per category in table order, the same form that the "0x" value of -set takes.
    for (int c = 0; c < 14; ++c) std::printf("%02x", b[144 + c]);
    std::printf("].\n%s\n\n", hashes.c_str());
}

// Loads the file from start to end. On failure it returns false and sets rc; on success rc is left
// as it was.
bool readWhole(FILE* f, std::vector<uint8_t>& out, unsigned int& rc) {
    if (std::fseek(f, 0, SEEK_END) != 0) {
        rc = kap::status::BadDriverLog;
        return false;
    }
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        rc = size < 0 ? kap::status::FileNotOpened : kap::status::BadDriverLog;
        return false;
    }
    try {
        // The extra byte gives the buffer real storage even for an empty file.
        out.assign(static_cast<size_t>(size) + 1, 0);
    } catch (const std::bad_alloc&) {
        rc = kap::status::OutOfMemory;
        return false;
    }
    // Shrinks the buffer to the bytes actually read. After a short read the length no longer
    // equals the declared size, and the sanity check refuses the image.
    out.resize(std::fread(out.data(), 1, static_cast<size_t>(size), f));
    return true;
}

}  // namespace

// Nothing is printed to standard output unless the whole image has passed the check. The buffer is
// only borrowed and must stay valid during the call.
extern "C" unsigned int KAP_DRIVER_LOG_decode_image(const uint8_t* image, size_t size) {
    const unsigned int rc = sanityCheck(image, size, false);
    if (rc != 0) return rc;
    printOverview(image);
    const Image img(image);
    const std::string hashes(32, '#');
    std::printf("%s\n########### Messages ###########\n%s\n", hashes.c_str(), hashes.c_str());
    std::printf("MsgID;Ctgry;%12s;%36s;%-63s;State;DrvOp;Ints;Notfs;Prc;Duration;TSC (0x)\n", "Compl. Info",
                "Function Name @ Line Number", "Message");
    s_lastWasGap = s_lastWasClone = false;
    // Runs from the newest entry to the oldest, so MsgID 0 is the latest one.
    for (uint32_t i = 0; i < img.slots[0]; ++i) printEntry(img, 0, i);
    std::printf("########### Auxiliary ##########\n");
    s_lastWasGap = s_lastWasClone = false;
    for (uint32_t i = 0; i < img.slots[1]; ++i) printEntry(img, 1, i);
    std::printf("%s\n", hashes.c_str());
    std::fflush(stdout);
    return 0;
}

// Failures to open or read go to the log only; the caller learns of them from the status. A null
// path is logged as "(none)".
extern "C" unsigned int KAP_DRIVER_LOG_decode_entry_point(const char* path) {
    std::string why = "(none)";
    FILE* f = path != nullptr ? pwr::openInputStream(path, &why) : nullptr;
    if (f == nullptr) {
        fail(true, "Could not open the driver log file %s.\n", why.c_str());
        return kap::status::FileNotOpened;
    }
    std::vector<uint8_t> image;
    unsigned int rc = 0;
    const bool ok = readWhole(f, image, rc);
    std::fclose(f);
    if (!ok) {
        fail(true, "Could not read the driver log file %s (status %u).\n", path, rc);
        return rc;
    }
    return KAP_DRIVER_LOG_decode_image(image.data(), image.size());
}

// Scans a dump for log images and keeps the one with the latest init time, using the number at
// byte 32 to break ties. Each better candidate overwrites the output file at once, so at the end
// the file holds the best one and no second pass is needed.
extern "C" unsigned int KAP_DRIVER_LOG_extract_entry_point(const char* dump, const char* output) {
    std::printf("Trying to identify and extract the KAP driver log from the target memory dump...\n");
    FILE* in = dump != nullptr ? pwr::openInputStream(dump) : nullptr;
    if (in == nullptr) {
        fail(false, "Could not open memory dump. Do you have permission to read the file?\n");
        return kap::status::FileNotOpened;
    }
    unsigned int rc = 0;
    long long total = 0;
    if (std::fseek(in, 0, SEEK_END) != 0 || (total = std::ftell(in)) < 0) {
        std::fclose(in);
        fail(true, "Could not find the size of the memory dump %s.\n", dump);
        return kap::status::BadDriverLog;
    }
    std::vector<uint8_t> block, candidate;
    try {
        block.resize(kBlock);
        candidate.resize(kBlock);
    } catch (const std::bad_alloc&) {
        std::fclose(in);
        fail(true, "Could not allocate the scan buffers.\n");
        return kap::status::OutOfMemory;
    }
    uint64_t bestTime = 0;
    uint32_t bestDisambiguator = 0;
    long long offset = 0;
    int lastPercent = -1;
    // Prints only when the whole percentage grows, so that small steps do not flood the terminal.
    // `force` redraws it after a line break.
    auto progress = [&](bool force) {
        const int percent = total > 0 ? static_cast<int>(offset * 100 / total) : 100;
        if (force || percent > lastPercent) {
            std::printf("\rProgress: %3d%%.", percent);
            std::fflush(stdout);
            lastPercent = percent;
        }
    };
    while (offset < total && rc == 0) {
        progress(false);
        if (std::fseek(in, offset, SEEK_SET) != 0) {
            rc = kap::status::BadDriverLog;
            break;
        }
        const size_t got = std::fread(block.data(), 1, block.size(), in);
        // Fewer than 129 bytes cannot hold an image. This test also ends the scan: after the last
        // block the offset stands 7 bytes before the end, the next read yields 7 bytes, and a step
        // of 7 - 7 = 0 would loop forever.
        if (got < 129) break;
        size_t k = 0;
        bool found = false;
        for (; k + sizeof kSignature <= got; ++k) {
            if (std::memcmp(block.data() + k, kSignature, sizeof kSignature) == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            // Consecutive blocks overlap by 7 bytes, one less than the signature, so a signature
            // split across two blocks is still seen whole in the next one.
            offset += static_cast<long long>(got) - 7;
            continue;
        }
        size_t have = 0;
        // Reads again from the signature itself, because an image that starts late in the block
        // would be cut off at the block's end. A failed seek leaves `have` at 0 and counts as a
        // near match.
        if (std::fseek(in, offset + static_cast<long long>(k), SEEK_SET) == 0) have = std::fread(candidate.data(), 1, candidate.size(), in);
        bool match = false;
        if (have > 0 && sanityCheck(candidate.data(), have, true) == 0) {
            const uint64_t t = get<uint64_t>(candidate.data() + 24);
            const uint32_t d = get<uint32_t>(candidate.data() + 32);
            // The comparison is strict, so a second copy of the same image does not rewrite the
            // file and is reported as a near match.
            if (t > bestTime || (t == bestTime && d > bestDisambiguator)) {
                FILE* out =
                    output != nullptr ? kap::openOutputStream(output, pwr::OutputCreation::Truncate, "wb") : nullptr;
                if (out == nullptr) {
                    fail(false, "Could not open output path. Do you have permission to write the file?\n");
                    rc = kap::status::FileNotOpened;
                    break;
                }
                const uint32_t size = get<uint32_t>(candidate.data() + 8);
                // The sanity check has ensured that the declared size does not exceed the bytes
                // read into the candidate, so this stays within the valid data.
                const bool written = std::fwrite(candidate.data(), 1, size, out) == size;
                std::fclose(out);
                if (!written) {
                    fail(false, "Error when dumping the potential driver log to disk.\n");
                    rc = kap::status::ShortWrite;
                    break;
                }
                // Updated only after a complete write, so these values describe what is in the
                // output file.
                bestTime = t;
                bestDisambiguator = d;
                match = true;
            }
        }
        std::printf(match ? " [match]\n" : " [near match]\n");
        progress(true);
        // Moves just one byte past the signature rather than past the image, so a newer image that
        // begins inside a false or stale one is not missed.
        offset += static_cast<long long>(k) + 1;
    }
    std::fclose(in);
    if (rc != 0) return rc;
    std::printf("\rProgress: 100%%.\n");
    // Still 0 when no image with a nonzero init time was written out.
    if (bestTime == 0) {
        fail(false, "Could not retrieve the driver log. Is the target file a full uncompressed kernel dump?\n");
        return kap::status::BadDriverLog;
    }
    std::printf("Successfully retrieved the driver log.\n");
    return 0;
}
