// Driver-log dump and the verbosity table of the driver-log control record.
// The dump writes at most the bytes the driver handed over, whatever the
// image's header claims.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kap_output_stream.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "samputil.h"

namespace {

// Prints the per-category verbosity bytes of a control record as a table, and saves the driver's
// log to a file. The dump reuses the control record for a size query, takes the size from the
// record's data bytes, and fetches the log into a buffer of that size. Only then is the output
// file opened and written. Both functions rely on the record layout of a 32-bit command at byte 0
// and data from byte 8.
constexpr uint32_t kLogError = 0x81000000u, kLogInfo = 0x11000000u;
const char* const kCategories[14] = {"load",  "init",  "detection", "error",    "state change", "mark",        "debug",
                                     "flow",  "alloc", "interrupt", "trace",    "register",     "notification", "warning"};

// Prints one table cell: 6 + 1 + 5 = 12 characters when wide, 3 + 1 + 2 = 6 otherwise, matching
// the header widths. The values 0xFE and 0xFF are tested before the bits because they stand for
// the whole byte and mark each column with 't' or '?'.
void cell(uint8_t v, unsigned bit, bool wide) {
    const char mark = v == 0xFE ? 't' : v == 0xFF ? '?' : ((v >> bit) & 1u) != 0 ? 'x' : ' ';
    if (wide) {
        std::printf("%6s%1c%5s | ", "", mark, "");
    } else {
        std::printf("%3s%1c%2s | ", "", mark, "");
    }
}

}  // namespace

extern "C" unsigned int KAP_DRIVER_LOG_print_configuration(const uint8_t* record, int32_t silent) {
    // The log gets all categories before the silent test, so silent mode drops only the table.
    for (int c = 0; c < 14; ++c) {
        LOGIT_A(kLogInfo, "KAP_DRIVER_LOG_print_configuration: Verbosity for category '%s': 0x%02x.\n", kCategories[c],
                record[8 + c]);
    }
    if (silent != 0) {
        LOGIT_A(kLogInfo, "KAP_DRIVER_LOG_print_configuration: Silent mode is on, skipping regular output.");
        return 0;
    }
    // The width is that of a row: 17 for the category, 3 * 15 for the contexts, 4 * 9 for the
    // channels and 8 for the bitset make 106.
    const std::string line(106, '_');
    std::printf("%s\n", line.c_str());
    std::printf("|              |                  Contexts                  |             Channels              | Bitset |\n");
    std::printf("| Category     | ");
    for (const char* t : {"Notification", "  Interrupt ", "   Regular  "}) std::printf("%12s | ", t);
    for (const char* t : {"Tracek", "Printk", "Auxlog", "Memlog"}) std::printf("%6s | ", t);
    std::printf("  0x   |\n%s\n", line.c_str());
    for (int c = 0; c < 14; ++c) {
        const uint8_t v = record[8 + c];
        std::printf("| %-12s | ", kCategories[c]);
        // Bits are passed in the order of the column titles, 6 down to 0. A value of 0x73 has bits
        // 6, 5, 4, 1 and 0 set, which marks the three contexts plus Auxlog and Memlog. Bit 7 has
        // no column and shows only in the hex value.
        for (unsigned bit : {6u, 5u, 4u}) cell(v, bit, true);
        for (unsigned bit : {3u, 2u, 1u, 0u}) cell(v, bit, false);
        if (v == 0xFE) {
            std::printf("   t   |");
        } else if (v == 0xFF) {
            std::printf("   ?   |");
        } else {
            std::printf("  %02x   |", v);
        }
        std::printf("\n");
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

namespace kap {

// Needs a control record and an output path, and overwrites the record's command, so a command
// stored there earlier is lost.
unsigned int dumpDriverLog() {
    __dlsa_sampling_params& p = p_options->params;
    auto* record = static_cast<uint8_t*>(p.driver_log_control);
    if (record == nullptr || p.driver_log_output == nullptr) return kap::status::InvalidArgument;
    const uint32_t query = 3;
    std::memcpy(record, &query, 4);
    unsigned int rc = kap_Control_Driver_Log(0);
    if (rc != 0) {
        LOGIT_A(kLogError, "kap_Dump_Driver_Log: Error: Could not query driver log size.\n");
        return rc;
    }
    uint32_t size = 0;
    // The query leaves its answer in the first four data bytes, which held other data before the
    // call. It must therefore be read after the call has succeeded.
    std::memcpy(&size, record + 8, 4);
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        LOGIT_A(kLogError, "kap_Dump_Driver_Log: Error: Could not allocate driver log buffer (%u bytes).\n", size);
        std::fprintf(stderr, "Memory allocation failure.\n");
        return kap::status::OutOfMemory;
    }
    // The callback table or this entry may be absent, so both are tested before the call goes
    // through it.
    if (veneer_callback == nullptr || veneer_callback[Get_Driver_Log] == nullptr) {
        LOGIT_A(kLogError, "kap_Control_Driver_Log: VENEER_Get_Driver_Log could not be found.\n");
        return kap::status::EntryPointMissing;
    }
    rc = vcall<Get_Driver_Log>(buffer.data(), size);
    if (rc != 0) {
        LOGIT_A(kLogError, "kap_Dump_Driver_Log: Error: Could not retrieve driver log.\n");
        std::fprintf(stderr, "Could not retrieve the driver's log.\n");
        return rc;
    }
    FILE* out = p.driver_log_output != nullptr
                    ? kap::openOutputStream(p.driver_log_output, pwr::OutputCreation::Truncate, "wb")
                    : nullptr;
    if (out == nullptr) {
        LOGIT_A(kLogError, "kap_Dump_Driver_Log: Error: Unable to open '%s'.\n", p.driver_log_output);
        std::fprintf(stderr, "Unable to open '%s'.\n", p.driver_log_output);
        return kap::status::FileNotOpened;
    }
    uint32_t declared = 0, primary = 0, aux = 0;
    // The last of the three fields ends at byte 20. With a shorter buffer they all stay 0, and
    // nothing is written to the file.
    if (size >= 20) {
        std::memcpy(&declared, buffer.data() + 8, 4);
        std::memcpy(&primary, buffer.data() + 12, 4);
        std::memcpy(&aux, buffer.data() + 16, 4);
    }
    // The smaller size wins: a header declaring 5,000 bytes in a buffer of 4,096 writes 4,096, and
    // one declaring 3,000 writes 3,000.
    const size_t bytes = declared < size ? declared : size;
    const size_t written = std::fwrite(buffer.data(), 1, bytes, out);
    // Closed before the comparison so that the failure path does not leak the stream.
    std::fclose(out);
    if (written != bytes) {
        LOGIT_A(kLogError, "kap_Dump_Driver_Log: Error: could not complete write to '%s'.\n", p.driver_log_output);
        std::fprintf(stderr, "Error: could not complete write to '%s'.\n", p.driver_log_output);
        return kap::status::ShortWrite;
    }
    // The record counts are repeated from the image header as they stand; the image is not checked
    // here, as that is left to the decoder.
    LOGIT_A(kLogInfo, "kap_Dump_Driver_Log: Dumped driver log to '%s'. [%d bytes / %u pri records / %u aux records].\n",
            p.driver_log_output, static_cast<int>(bytes), primary, aux);
    std::printf("Dumped the driver's log to '%s'. [%d bytes / %u pri records / %u aux records].\n", p.driver_log_output,
                static_cast<int>(bytes), primary, aux);
    return 0;
}

}  // namespace kap
