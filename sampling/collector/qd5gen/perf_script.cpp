// Perf-script converter: writes, beside the trace, a text file in the style
// of `perf script` output: one line per loaded module, then one line per
// merged sample with the selected fields (event name, instruction pointer,
// branch stack). Samples are decoded by the field descriptions of their
// descriptor; every field is checked against the record's size. The text is
// written under a staged name and published with the trace, so a script
// always belongs to the trace beside it.
#include "perf_script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>

#include "process_owned.h"
#include "qd5gen_state.h"
#include "samputil.h"
#include "utils/input_file.h"
#include "utils/output_file.h"

namespace qd5gen {

namespace {

struct QdrwEvent {  // the 48-byte event record and its names
    uint16_t value53 = 0;
    uint32_t flags = 0;
    uint64_t value56 = 0;
    std::wstring name;
    std::wstring objectName;
};

// One branch of the stack: from and to are addresses, and info packs the flags, type and cycle
// count that PerfScriptRecordParserLBR takes apart.
struct LbrEntry {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t info = 0;
};

// Everything starts at zero, so a field that the descriptor lacks, or that does not fit the
// record, reads as zero and not as the previous sample's value.
struct DecodedSample {
    bool hasHeader = false;
    // The code reads three values from it: the instruction pointer at byte 0, the process id at
    // byte 24 and the word holding the event id at byte 28.
    uint8_t header[32]{};
    bool lbrPresent = false;
    // Derived as lbrTop + 1, so a top index of 3 means four entries. A top with all bits set wraps
    // to a count of 0, which the printing code rejects.
    uint64_t lbrCount = 0;
    uint64_t lbrTop = 0;
    LbrEntry lbr[32];
};

template <typename T>
T at(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// UTF-8 copy of a wide text; *ok is false for a text that has none. Memory
// that runs out fails the generation (26) rather than leave a name out.
std::string utf8(const std::wstring& wide, bool* ok = nullptr) {
    char* converted = nullptr;
    const int code = wcs_to_utf8_malloced(wide.c_str(), &converted);
    const CText<char> text(converted);
    if (code == ENOMEM) {
        throw std::bad_alloc();
    }
    const bool good = code == 0 && text != nullptr;
    // A text that cannot be converted becomes an empty string, so a caller that must tell this
    // from an empty name has to pass ok.
    std::string out = good ? text.get() : "";
    if (ok != nullptr) {
        *ok = good;
    }
    return out;
}

// A run goes through reset, the settings, open, the module lines, the sample lines, then close.
// The staged file is the only output, and a failed write leaves the stream in a failed state that
// later writes and close all see.
class PerfScriptConverter {
public:
    uint32_t mmapCount = 0;
    uint32_t mmap2Count = 0;
    // Has a meaning only while filterOn is not zero.
    uint32_t filterPid = 0xFFFFFFFFu;
    uint32_t filterOn = 0;
    std::map<uint32_t, QdrwEvent> events;
    bool printEvent = false;
    bool printIp = false;
    bool printBrstack = false;
    bool printBranchType = false;
    std::string fileName;
    std::string stagedName;  // where the text is written until it is published
    std::unique_ptr<pwr::OutputFileBuffer> file;  // of the staged name, while it is written
    // Without a buffer the stream is in a failed state, so the writing methods return false until
    // open attaches one.
    std::ostream output{nullptr};
    // Indexed by the descriptor number in a record's first four bytes, as dataDescriptions is
    // keyed.
    std::vector<uint32_t> recordSizes;

    void SetPrintEvent(bool on) {
        printEvent = on;
        LOGIT_A(c_levelTrace, "PerfScriptConverter::PrintEvent: print_event=%d\n", on ? 1 : 0);
    }
    void SetPrintIP(bool on) {
        printIp = on;
        LOGIT_A(c_levelTrace, "PerfScriptConverter::PrintIP: print_ip=%d\n", on ? 1 : 0);
    }
    void SetPrintLBR(bool brstack, bool branchType) {
        printBrstack = brstack;
        // Once switched on, the branch type stays on until reset, even if a later call passes
        // false.
        printBranchType = printBranchType || branchType;
        LOGIT_A(c_levelTrace, "PerfScriptConverter::PrintLBR: print_lbr=%d\n", brstack ? 1 : 0);
    }

    // Opens the staged file; false with errno set when it cannot be made.
    bool open() {
        // stagedName must be set before this call.
        file = std::make_unique<pwr::OutputFileBuffer>(stagedName, pwr::OutputCreation::Truncate);
        if (!file->is_open()) {
            // The error is taken from the buffer object before it is destroyed.
            errno = file->error();
            file.reset();
            return false;
        }
        // Attaching a buffer also clears the stream's failed state, which makes output.good() true
        // again.
        output.rdbuf(file.get());
        return true;
    }

    // Writes what is buffered and closes the staged file; false with errno set
    // when any write failed.
    bool close() {
        output.flush();
        // Checked after the flush, so that a failure to write the last buffered text counts, and
        // before the buffer is detached, which would itself put the stream into a failed state.
        const bool written = output.good() && file != nullptr;
        const bool closed = file != nullptr && file->close();
        if (file != nullptr && file->error() != 0) {
            errno = file->error();
        }
        // The stream lets go of the buffer before the buffer is destroyed; otherwise it would
        // point to freed memory.
        output.rdbuf(nullptr);
        file.reset();
        return written && closed;
    }

    // Brings the object back to a state in which perfScriptSetUp can start a new run. It works
    // equally when no file was ever opened.
    void reset() {
        if (file != nullptr) {
            file->close();
        }
        output.rdbuf(nullptr);
        file.reset();
        if (!stagedName.empty()) {
            // Only the staged name is removed, and only after the file was closed above; a text
            // that already stands under fileName is not touched.
            std::remove(stagedName.c_str());
        }
        fileName.clear();
        stagedName.clear();
        events.clear();
        printEvent = printIp = printBrstack = printBranchType = false;
        filterPid = 0xFFFFFFFFu;
        filterOn = 0;
        recordSizes.clear();
    }

    bool PerfScriptRecordMMAP(const QDRW_MODULE& m, const std::string& path, bool two) {
        if (!output.good()) {
            return false;
        }
        // The offsets are positions in the raw module record: process id at 8, length at 40 and
        // load address at 48 of the head, page offset at 16 of the tail.
        const uint32_t pid = at<uint32_t>(m.head + 8);
        const uint64_t length = at<uint64_t>(m.head + 40);
        const uint64_t address = at<uint64_t>(m.head + 48);
        const uint64_t pageOffset = at<uint64_t>(m.tail + 16);
        // Process 1234 with a module /bin/a of 0x1000 bytes at 0x400000 and page offset 0 gives,
        // in the longer form, "PERF_RECORD_MMAP2 1234/0: [0x400000(0x1000) @ 0x0 00:00 0 0]: r-xp
        // /bin/a". The 0x is written by hand because showbase would leave it off a zero value.
        output << (two ? "PERF_RECORD_MMAP2" : "PERF_RECORD_MMAP") << " " << std::dec << pid << "/" << 0 << ":"
               << " " << "[" << "0x" << std::hex << address << "(" << "0x" << length << ")" << " " << "@ " << "0x"
               << pageOffset << std::dec;
        if (two) {
            output << " " << "00:00" << " " << 0 << " " << 0 << "]:" << " " << "r-xp " << path << "\n";
        } else {
            output << "]:" << " " << "x " << path << "\n";
        }
        output.flush();
        return output.good();
    }

    uint32_t AddModules(const std::vector<KeptModule>& modules) {
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddModules: Entering\n");
        uint32_t result = 0;
        for (const KeptModule& k : modules) {
            bool ok = false;
            const std::string path = utf8(k.path, &ok);
            if (!ok) {
                // A module whose path has no UTF-8 form gets no line, and the others are still
                // written.
                continue;
            }
            std::string lower = path;
            // The unsigned char parameter matters: tolower is undefined for the negative values
            // that bytes of a UTF-8 path can have as plain char.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Chooses the line form. "/usr/bin/ls" with nonzero address and length gets MMAP2; a
            // zero address or length, or a path containing "/lib/modules", ".ko" or "systemd" in
            // any letter case, gets the plain MMAP line.
            const bool user = at<uint64_t>(k.record.head + 40) != 0 && at<uint64_t>(k.record.head + 48) != 0 &&
                              lower.find("/lib/modules") == std::string::npos &&
                              lower.find(".ko") == std::string::npos && lower.find("systemd") == std::string::npos;
            if (filterOn != 0 && at<uint32_t>(k.record.head + 8) != filterPid) {
                continue;
            }
            if (user) {
                ++mmap2Count;
                if (!PerfScriptRecordMMAP(k.record, path, true)) {
                    LOGIT_A(c_levelTrace, "PerfScriptConverter::AddModules: Unable to write MMAP2 data to file\n");
                    // The loop goes on after a failed write, but the error stays in the result
                    // because no later success resets it.
                    result = QD5GEN_E_PERF_SCRIPT;
                }
            } else {
                ++mmapCount;
                if (!PerfScriptRecordMMAP(k.record, path, false)) {
                    LOGIT_A(c_levelTrace, "PerfScriptConverter::AddModules: Unable to write MMAP data to file\n");
                    result = QD5GEN_E_PERF_SCRIPT;
                }
            }
        }
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddModules: Total pids=%d mmap=%d mmap2=%d\n",
                static_cast<int>(mmapCount + mmap2Count), static_cast<int>(mmapCount), static_cast<int>(mmap2Count));
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddModules: Exiting\n");
        return result;
    }

    // Builds the line for one sample in memory and writes it in one piece. Each sample gets a
    // line, even one that has nothing to print and leaves it empty.
    bool PerfScriptRecordParserLBR(const std::string& eventName, const DecodedSample& s) {
        if (!output.good()) {
            return false;
        }
        std::ostringstream line;
        if (printEvent && !eventName.empty()) {
            line << eventName << ":    ";
        }
        // The upper limit of 32 keeps the index below inside lbr. Without a usable entry 0 neither
        // the instruction pointer nor the stack is printed, and the line holds at most the event
        // name.
        if (s.lbrPresent && s.lbrCount >= 1 && s.lbrCount <= 32 && s.lbr[0].from != 0 && s.lbr[0].to != 0 &&
            s.lbr[0].info != 0) {
            if (printIp) {
                line << std::hex << at<uint64_t>(s.header) << " " << std::dec;
            }
            if (printBrstack && (s.lbrTop & (1ull << 31)) == 0) {
                static const char* const types[] = {"COND", "IND", "UNCOND", "IND_CALL", "CALL", "RET"};
                // Runs from the highest index down to 0. The counter is signed so that it can drop
                // to -1 and end the loop.
                for (int64_t i = static_cast<int64_t>(s.lbrTop); i >= 0; --i) {
                    const LbrEntry& e = s.lbr[i];
                    // An info value of 0x8200000000000010 has bit 63 set, type 2 and a count of
                    // 16. With branch types on, a branch from 0x401000 to 0x402000 then prints as
                    // "0x401000/0x402000/M/-/-/UNCOND/16". Types above 5 have no name and print as
                    // "-".
                    const uint32_t type = static_cast<uint32_t>((e.info >> 56) & 0xF);
                    line << std::showbase << std::hex << e.from << "/" << e.to << std::noshowbase << std::dec << "/"
                         << ((e.info >> 63) & 1 ? "M" : "P") << "/" << ((e.info >> 62) & 1 ? "X" : "-") << "/"
                         << ((e.info >> 61) & 1 ? "A" : "-") << "/"
                         << (printBranchType && type <= 5 ? types[type] : "-") << "/" << (e.info & 0xFFFF) << " ";
                }
            }
        }
        line << "\n";
        // A text stream fails only when memory runs out; the line is not
        // written cut short.
        if (line.bad()) {
            throw std::bad_alloc();
        }
        output << line.str();
        return output.good();
    }

    // Walks a block of records laid end to end, each starting with its descriptor number. The
    // block carries no separate lengths: the position of a record follows from the sizes of all
    // those before it.
    uint32_t ConvertQDToSamples(const std::map<uint32_t, std::vector<QDRW_DATA_DESC_ENTRY>>& descriptions,
                                const uint8_t* block, uint64_t size, uint64_t* processed, uint64_t* records) {
        LOGIT_A(c_levelTrace, "PerfScriptConverter::ConvertQDToSamples: Entering\n");
        uint32_t result = 0;
        uint64_t done = 0;
        uint64_t count = 0;
        while (done + 4 <= size) {
            const uint8_t* record = block + done;
            const uint32_t index = at<uint32_t>(record);
            // A descriptor number outside the table gives size 0, which the next test rejects.
            const uint32_t recordSize = index < recordSizes.size() ? recordSizes[index] : 0;
            // A size below 4 could stop the loop from advancing, and one beyond the rest of the
            // block would read past its end. The walk has to stop here, since without a valid size
            // the next record cannot be found. The subtraction cannot wrap because done + 4 <=
            // size holds.
            if (recordSize < 4 || recordSize > size - done) {
                LOGIT_A(c_levelError, "PerfScriptConverter::ConvertQDToSamples: a record does not fit its block\n");
                break;
            }
            DecodedSample s;
            auto found = descriptions.find(index);
            if (found != descriptions.end()) {
                for (size_t f = 1; f < found->second.size(); ++f) {
                    const QDRW_DATA_DESC_ENTRY& d = found->second[f];
                    // Added in 64 bits so that the sum cannot wrap. A field of 8 bytes at offset
                    // 40 fits a record of 48 bytes, but in one of 44 it is passed over and its
                    // value stays zero.
                    if (uint64_t{d.offset} + d.size > recordSize) {
                        continue;
                    }
                    const uint8_t* field = record + d.offset;
                    if (d.type == 12 && d.size >= 8) {
                        s.lbrPresent = true;
                        const uint64_t v = at<uint64_t>(field);
                        const uint32_t t = d.sub_type;
                        if (t == 8) {
                            s.lbrTop = v;
                            s.lbrCount = v + 1;
                        } else if (t >= 43 && t <= 58) {
                            s.lbr[t - 43].from = v;
                        } else if (t >= 59 && t <= 74) {
                            s.lbr[t - 59].to = v;
                        } else if (t >= 157 && t <= 172) {
                            s.lbr[16 + t - 157].from = v;
                        } else if (t >= 173 && t <= 188) {
                            s.lbr[16 + t - 173].to = v;
                        } else if (t >= 189 && t <= 204) {
                            s.lbr[t - 189].info = v;
                        } else if (t >= 205 && t <= 220) {
                            s.lbr[16 + t - 205].info = v;
                        }
                    } else if (d.type == 1 && d.size >= 32) {
                        s.hasHeader = true;
                        std::memcpy(s.header, field, 32);
                    }
                }
            }
            // Advances before the filter below, so a record of another process is still stepped
            // over and counted.
            done += recordSize;
            ++count;
            // A record without a sample header names process 0, no application's.
            if (filterOn != 0 && at<uint32_t>(s.header + 24) != filterPid) {
                continue;
            }
            std::string eventName;
            if (!events.empty() && s.hasHeader) {
                // The event id sits in bits 20 to 27: a word of 0x00500000 gives 5. It is looked
                // up under the keys that perfAddEventsInfo chose.
                auto e = events.find((at<uint32_t>(s.header + 28) >> 20) & 0xFF);
                if (e != events.end()) {
                    bool ok = false;
                    eventName = utf8(e->second.name, &ok);
                    // A missing or unconvertible name does not drop the sample; its line is
                    // written without the event.
                    if (!ok) {
                        LOGIT_A(c_levelTrace, "PerfScriptConverter::ConvertQDToSamples: couldn't get the event name\n");
                    }
                }
            }
            if (!PerfScriptRecordParserLBR(eventName, s)) {
                LOGIT_A(c_levelTrace, "PerfScriptConverter::ConvertQDToSamples: Unable to write LBR data to file\n");
                // Later records are still walked after a failed write, so processed and records
                // cover the block, but the error is what the caller gets.
                result = QD5GEN_E_PERF_SCRIPT;
            }
        }
        *processed = done;
        *records = count;
        LOGIT_A(c_levelTrace, "PerfScriptConverter::ConvertQDToSamples: Exiting\n");
        return result;
    }

    uint32_t AddPerfRecordSample(const uint8_t* block, uint64_t size,
                                 const std::map<uint32_t, std::vector<QDRW_DATA_DESC_ENTRY>>& descriptions) {
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddPerfRecordSample: Entering\n");
        uint64_t processed = 0;
        uint64_t records = 0;
        const uint32_t code = ConvertQDToSamples(descriptions, block, size, &processed, &records);
        if (code != 0) {
            return code;
        }
        uint32_t result = 0;
        if (processed > size) {
            LOGIT_A(c_levelTrace,
                    "PerfScriptConverter::AddPerfRecordSample: processed_bytes(%llu) are more than data_size(%llu)\n",
                    static_cast<unsigned long long>(processed), static_cast<unsigned long long>(size));
            result = QD5GEN_E_PERF_SCRIPT;
        }
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddPerfRecordSample: total_bytes=%llu processed_bytes=%llu\n",
                static_cast<unsigned long long>(processed), static_cast<unsigned long long>(processed));
        LOGIT_A(c_levelTrace, "PerfScriptConverter::AddPerfRecordSample: Exiting\n");
        return result;
    }
};

PerfScriptConverter& converter() {
    static process_end::LibraryStatic<PerfScriptConverter> s_converter;
    return s_converter.get();
}

// Filled entry by entry while the event file is read. The converter gets its copy only when the
// whole file was read without error.
std::map<uint32_t, QdrwEvent>& eventMap() {
    static process_end::LibraryStatic<std::map<uint32_t, QdrwEvent>> s_events;
    return s_events.get();
}

}  // namespace

// Field descriptions by descriptor number, shared with the code that fills them. perfAddSamples
// decodes with whatever is here at the time of the call, so they must be in place before the first
// block arrives.
std::map<uint32_t, std::vector<QDRW_DATA_DESC_ENTRY>>& dataDescriptions() {
    static process_end::LibraryStatic<std::map<uint32_t, std::vector<QDRW_DATA_DESC_ENTRY>>> s_descriptions;
    return s_descriptions.get();
}

// The modules for perfAddModules to write, in the order in which they were added.
std::vector<KeptModule>& keptModules() {
    static process_end::LibraryStatic<std::vector<KeptModule>> s_modules;
    return s_modules.get();
}

// Must come before the other calls of a run. In particular, its reset empties the converter's
// event names, so perfAddEventsInfo has to run after it.
uint32_t perfScriptSetUp(const __OPTIONS* options, const DRV_FEATURE_INFO_NODE_S* features,
                         const std::vector<uint32_t>& recordSizes) {
    PerfScriptConverter& c = converter();
    c.reset();
    c.recordSizes = recordSizes;
    std::string name = std::string(options->params.output_file != nullptr ? options->params.output_file : "") +
                       ".perf.data.script";
    const size_t qd7 = name.find(".qd7");
    if (qd7 != std::string::npos) {
        // An output file "r001.qd7" first gives "r001.qd7.perf.data.script"; taking out the four
        // characters leaves "r001.perf.data.script", and the staged name adds an underscore to
        // that.
        name.erase(qd7, 4);
    }
    if (!state().appPids.empty()) {
        // Only the first process id is used; with an empty list the filter stays off and samples
        // of all processes are written.
        c.filterPid = static_cast<uint32_t>(state().appPids.front());
        c.filterOn = 1;
    }
    c.fileName = name;
    c.stagedName = name + "_";
    std::remove(c.stagedName.c_str());
    if (!c.open()) {
        LOGIT_A(c_levelTrace, "PerfScriptConverter::OpenFile: Error opening file%s\n", name.c_str());
        LOGIT_A(c_levelTrace, "PerfScriptConverter::CreateParserPerfScriptFile: Error creating file %s\n", name.c_str());
        LOGIT_A(c_levelTrace, "qd5gen_Generate_Perf_Script_Data: Error creating perf script data file error=%d\n",
                static_cast<int>(QD5GEN_E_PERF_SCRIPT));
        return QD5GEN_E_PERF_SCRIPT;
    }
    // Decides whether brstack prints branch types. Without the feature information the answer is
    // no, and the type column shows "-".
    const bool archLbr = features != nullptr && features->cpuid != nullptr && features->cpuid[0].words[KAP_CPUID_LBRS] != 0;
    std::stringstream words(options->params.perf_script_options != nullptr ? options->params.perf_script_options : "");
    std::string word;
    // Words are split at commas and compared exactly, without trimming: "event,ip" switches on two
    // fields, while in "event, ip" the second word starts with a space and is only logged as not
    // handled.
    while (std::getline(words, word, ',')) {
        if (word == "event") {
            c.SetPrintEvent(true);
        } else if (word == "ip") {
            c.SetPrintIP(true);
        } else if (word == "brstack") {
            c.SetPrintLBR(true, archLbr);
        } else {
            LOGIT_A(c_levelTrace, "qd5gen_Generate_Perf_Script_Data: perf-script option=%s not handled\n", word.c_str());
        }
    }
    // Memory that ran out ends the words early: no option is dropped unsaid.
    if (words.bad()) {
        throw std::bad_alloc();
    }
    return 0;
}

// Reads a file of a 16-byte header whose first word is the number of entries, then entries of 64
// bytes. Offsets inside an entry point to its texts and register records further on.
uint32_t perfAddEventsInfo(const std::string& eventFile) {
    const char* p = "qd5gen_Perf_Add_Events_Info: ";
    LOGIT_A(c_levelTrace, "%sevents=%d event_info=%d event_reg_set=%d\n", p, 16, 64, 24);
    const File file(pwr::openInputStream(eventFile));
    std::FILE* in = file.get();
    if (in == nullptr) {
        LOGIT_A(c_levelTrace, "%sError opening events file %s\n", p, eventFile.c_str());
        return QD5GEN_E_PERF_SCRIPT;
    }
    uint8_t header[16];
    if (std::fread(header, 1, sizeof header, in) != sizeof header) {
        LOGIT_A(c_levelTrace, "%sError reading EVENTS_NODE\n", p);
        return QD5GEN_E_PERF_SCRIPT;
    }
    const long end = std::fseek(in, 0, SEEK_END) == 0 ? std::ftell(in) : -1;
    if (end < 0) {
        LOGIT_A(c_levelTrace, "%sFailed to read event info: error=%d\n", p, errno);
        return QD5GEN_E_PERF_SCRIPT;
    }
    // Offsets and lengths from the file are compared with this size before they are used.
    const auto fileSize = static_cast<uint64_t>(end);
    auto& events = eventMap();
    events.clear();
    const uint32_t count = at<uint32_t>(header);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t entry[64];
        // Each entry is sought anew because reading the texts and registers of the one before
        // moved the file position. Entry 2 starts at 16 + 64 * 2 = 144.
        if (std::fseek(in, 16 + 64 * static_cast<long>(i), SEEK_SET) != 0) {
            LOGIT_A(c_levelTrace, "%sFailed to read event info: error=%d\n", p, errno);
            return QD5GEN_E_PERF_SCRIPT;
        }
        if (std::fread(entry, 1, sizeof entry, in) != sizeof entry) {
            LOGIT_A(c_levelTrace, "%sError reading EVENTS_INFO_NODE\n", p);
            return QD5GEN_E_PERF_SCRIPT;
        }
        // The event's register records lie where its entry says (the entries
        // come first, then the texts and register records of every event).
        const uint64_t registers = uint64_t{at<uint32_t>(entry + 32)} * 24;
        if (uint64_t{at<uint32_t>(entry + 36)} + registers > fileSize) {
            LOGIT_A(c_levelTrace, "%sError reading EVENT_REG_SET_EX_NODE\n", p);
            return QD5GEN_E_PERF_SCRIPT;
        }
        // Reads one text into out; a length of 0 succeeds and leaves out empty. strict decides
        // what a short read means: failure for the event name, but for the object name the bytes
        // are used as they are.
        auto text = [&](uint32_t offset, uint32_t length, const char* seekError, const char* readError, bool strict,
                        std::wstring& out) -> bool {
            if (length == 0) {
                return true;
            }
            if (uint64_t{offset} > fileSize) {
                LOGIT_A(c_levelTrace, "%s%s", p, seekError);
                return false;
            }
            // A length past the file's end reads what is there, as a short read
            // does, without taking memory for bytes the file does not hold.
            const uint64_t available = fileSize - offset;
            // With a file of 1000 bytes, offset 990 and length 20, 10 bytes are available and
            // read. The text still counts as short, because its length exceeds what is available.
            std::string bytes(static_cast<size_t>(std::min<uint64_t>(length, available)), '\0');
            const bool read = std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0 &&
                              std::fread(&bytes[0], 1, bytes.size(), in) == bytes.size();
            if (!read || length > available) {
                LOGIT_A(c_levelTrace, "%s%s", p, readError);
                if (strict) {
                    return false;
                }
            }
            if (length <= available) {
                // The length includes the terminator, so the last byte is forced to zero in case
                // the file holds something else there. For a shortened text this index would lie
                // outside the string, hence the test.
                bytes[length - 1] = '\0';
            }
            out = widen(bytes.c_str());
            return true;
        };
        QdrwEvent e;
        if (!text(at<uint32_t>(entry), at<uint32_t>(entry + 4), "Failed to read event name: error=0\n",
                  "Error reading dwEventNameLength\n", true, e.name)) {
            return QD5GEN_E_PERF_SCRIPT;
        }
        LOGIT_A(c_levelTrace, "%sPopulated QDRW_EVENT.event_name[%u] = \"%s\"\n", p, i, utf8(e.name).c_str());
        if (!text(at<uint32_t>(entry + 8), at<uint32_t>(entry + 12), "Failed to read event arch name: error=0\n",
                  "Error reading dwEventObjectNameLength\n", false, e.objectName)) {
            return QD5GEN_E_PERF_SCRIPT;
        }
        e.value53 = entry[53];
        const uint32_t kind = at<uint32_t>(entry + 44);
        // Each condition sets a bit of its own. A kind of 2024, a byte 54 of 1 and the 4 bit set
        // in byte 40 give 2 + 4 + 16 = 22.
        e.flags = (kind == 2023 ? 1u : 0u) | (kind == 2024 ? 2u : 0u) | (entry[54] == 1 ? 4u : 0u) |
                  (entry[54] == 2 ? 8u : 0u) | ((entry[40] & 4) != 0 ? 16u : 0u);
        e.value56 = at<uint64_t>(entry + 56);
        // Samples name their event by its id, and the entries follow the
        // order in which the events were placed on the counters, which need
        // not be the order of the ids: an event is filed under the id its
        // first register record carries, and only an entry without register
        // records under its place in the list.
        uint32_t key = i;
        // The size check above already made sure that at least one whole record of 24 bytes lies
        // within the file; only the first is read.
        if (registers != 0) {
            uint8_t record[24];
            if (std::fseek(in, static_cast<long>(at<uint32_t>(entry + 36)), SEEK_SET) != 0 ||
                std::fread(record, 1, sizeof record, in) != sizeof record) {
                LOGIT_A(c_levelTrace, "%sError reading EVENT_REG_SET_EX_NODE\n", p);
                return QD5GEN_E_PERF_SCRIPT;
            }
            key = at<uint32_t>(record + 4);
        }
        // If two entries carry the same id, the first one stays and the later one is ignored.
        events.emplace(key, std::move(e));
    }
    // Reached only when every entry was read, so after a failure the converter does not work with
    // half a list.
    converter().events = events;
    return 0;
}

// perfScriptSetUp must have opened the staged file, otherwise every module line fails.
uint32_t perfAddModules() { return converter().AddModules(keptModules()); }

void perfAddSamples(const void* block, uint64_t bytes, uint32_t /*unused*/) {
    LOGIT_A(c_levelTrace, "qd5gen_Perf_Add_Samples: Calling Perf Script to record samples (size=%llu)\n",
            static_cast<unsigned long long>(bytes));
    // The result is not passed on here. A failed write stays recorded in the stream's state, and
    // perfScriptComplete reports it.
    converter().AddPerfRecordSample(static_cast<const uint8_t*>(block), bytes, dataDescriptions());
}

// Ends the writing but does not rename anything. After a failure the staged file may still exist;
// perfScriptCleanUp removes it.
uint32_t perfScriptComplete() {
    PerfScriptConverter& c = converter();
    // Cleared so that a value left by an earlier call is not shown as the reason; if the close
    // leaves it at 0, the general text is printed.
    errno = 0;
    if (!c.close()) {
        // Saved at once, because the log call below may change errno.
        const int e = errno;
        LOGIT_A(c_levelError, "PerfScriptConverter: %s could not be completed\n", c.stagedName.c_str());
        std::fprintf(stderr, "Unable to write %s: %s\n", c.stagedName.c_str(),
                     e != 0 ? std::strerror(e) : "a write to it failed");
        return QD5GEN_E_PERF_SCRIPT;
    }
    return 0;
}

// A reference into the converter: perfScriptCleanUp and the next perfScriptSetUp change the string
// behind it, so a caller that needs the name for longer must copy it.
const std::string& perfScriptName() { return converter().fileName; }
const std::string& perfScriptStagedName() { return converter().stagedName; }

// Run this after the staged file has been dealt with, since reset removes whatever still bears
// that name. It also empties the shared tables, so the next run has to fill them again.
void perfScriptCleanUp() {
    converter().reset();
    eventMap().clear();
    dataDescriptions().clear();
    keptModules().clear();
}

}  // namespace qd5gen
