// Event listings of a core event library (names, descriptions, database
// versions) and the analysis-type files that name groups of events.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core_state.h"
#include "evdb_listing.h"
#include "evdb_text.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"
#include "utils/input_file.h"

using namespace perf4;

namespace {

// Used by both listings so that they leave out the same events: offcore ones, while the setup says
// the matrix can't be reached.
bool hiddenOffcore(const CoreEvent& e) { return e.offcore != 0 && setupBit(DRV_SETUP_MATRIX_INACCESSIBLE); }

// Non-comment lines of the analysis-type file: the first word of an
// analysis-type line, or the tab and first word of an event line.
struct AtypeLine {
    // True for a line that began with a tab. Such lines belong to the nearest analysis-type line
    // above them.
    bool event;
    std::string text;
};

// Builds the file path from the device's descriptor. When bit 0 of the platform flags is set, the
// name is cut at its first underscore, so "abc_def" becomes "abc"; a name without one is kept
// whole. A missing descriptor gives an empty platform name.
std::string atypePath(const char* dir, const KAP_DEVICE_INFO* device) {
    std::string platform = device != nullptr && device->descriptor != nullptr ? device->descriptor : "";
    if (device != nullptr && (device->platform_flags & 1u) != 0) {
        platform = platform.substr(0, platform.find('_'));
    }
    return evdb::dbPath(dir, platform.c_str(), "_atype.txt");
}

// 0, 44 (no file) or 26.
uint32_t readAtypes(const std::string& path, std::vector<AtypeLine>* lines) {
    // An empty path is treated like a file that can't be opened, so callers have one case to
    // handle.
    std::FILE* file = path.empty() ? nullptr : pwr::openInputStream(path);
    if (file == nullptr) {
        return kap::status::FileNotOpened;
    }
    std::string line;
    while (evdb::readLine(file, &line)) {
        // A line of 99 characters is still accepted. A longer one is logged and dropped, and
        // reading goes on with the next.
        if (line.size() > 99) {
            LOGIT_A(0x42000000, "%s: line longer than 99 characters skipped\n", path.c_str());
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only a tab in the very first column makes an event line; a line indented with spaces
        // counts as an analysis type.
        const bool event = line[0] == '\t';
        const std::string body = event ? line.substr(1) : line;
        const size_t start = body.find_first_not_of("\n\r' ");
        if (start == std::string::npos) {
            continue;
        }
        // Takes the text up to the next blank, quote or line end, so a tab followed by 'EV.A' x
        // yields EV.A without its quotes. If no such character follows, the word runs to the end
        // of the line.
        const std::string word = body.substr(start, body.find_first_of("\n\r' ", start) - start);
        lines->push_back({event, word});
    }
    std::fclose(file);
    return 0;
}

}  // namespace

extern "C" {

// The filters are cumulative: an event is printed only if it passes each one that applies. The
// precise and latency filters need settings, so without them just the status and offcore checks
// remain.
unsigned int DLL_Show_Event_List(const char* dir, unsigned int all, unsigned int /*device*/, const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const __dlsa_sampling_params* p = sp_local;
    for (const CoreEvent& e : state().events) {
        // On the big-core build, events with status bit 0 are left out unless the caller asks for
        // all.
        if (!c_smallCore && (e.status & 1u) != 0 && all == 0) {
            continue;
        }
        if (p != nullptr && p->precise_events != 0 && e.precise == 0) {
            continue;
        }
        if (p != nullptr && p->latency_events != 0 && e.latency == 0) {
            continue;
        }
        if (hiddenOffcore(e)) {
            continue;
        }
        std::printf("%s\n", e.name.c_str());
        std::fflush(stdout);
    }
    return 0;
}

// A null name describes every visible event; otherwise the name must match exactly. Whether
// something was printed is passed on at the end to choose the return status.
unsigned int DLL_Show_Event_Plus_Description(const char* dir, const char* name, unsigned int /*device*/,
                                             const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const bool eventMonitor = sp_local != nullptr && sp_local->output_mode == 1;
    bool printed = false;
    for (const CoreEvent& e : state().events) {
        if ((name != nullptr && e.name != name) || hiddenOffcore(e)) {
            continue;
        }
        printed = true;
        std::printf("%s\n", e.name.c_str());
        // Sampling intervals and the PEBS default are left out in event-monitor mode.
        if (!eventMonitor) {
            const unsigned long long sav = static_cast<unsigned long long>(e.sav);
            // The lower limit is a percentage of the default: a limit of 10 with a default of
            // 2000003 gives 200000 after integer division. A limit of 0 means none is set, and the
            // minimum is then 2.
            const unsigned long long minimum = e.savLowerLimit != 0 ? e.savLowerLimit * sav / 100 : 2;
            std::printf("\tSAV MINIMUM=%llu:DEFAULT=%llu\n", minimum, sav);
            const char* pebs = e.pebsDefault == 0 ? "NA" : e.pebsDefault == 1 ? "NO" : e.pebsDefault == 2 ? "YES" : "UNEXPECTED";
            std::printf("\tPEBS DEFAULT=%s\n", pebs);
        }
        if (!c_smallCore && e.experimental != 0) {
            std::printf("\tEVENT_STATUS=%s\n", "experimental");
        }
        evdb::printDescription(e.description);
    }
    return evdb::endDescriptions(printed, name);
}

unsigned int DLL_Show_Event_DB_Version(const char* dir, unsigned int /*device*/, const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    evdb::printVersions(state().fileNames, state().versions);
    return 0;
}

// Appends the events of a requested analysis type to the settings' event list. The array must come
// from malloc or be null, because it is grown with realloc, and the names added are owned copies.
unsigned int DLL_Get_Events_for_Atype(const char* dir, __dlsa_sampling_params* params, uint32_t* found,
                                      const KAP_DEVICE_INFO* device) {
    if (params == nullptr) {
        return kap::status::InvalidArgument;
    }
    std::vector<AtypeLine> lines;
    const uint32_t rc = readAtypes(atypePath(dir, device), &lines);
    if (rc != 0) {
        return rc;
    }
    for (uint32_t g = 0; g < params->num_atype_groups; ++g) {
        const char* wanted = params->atype_groups != nullptr ? params->atype_groups[g] : nullptr;
        // The line count serves as the mark for not found, since no valid index can equal it.
        size_t at = lines.size();
        for (size_t i = 0; wanted != nullptr && i < lines.size(); ++i) {
            if (!lines[i].event && lines[i].text == wanted) {
                at = i;
                break;
            }
        }
        if (at == lines.size()) {
            continue;
        }
        if (found != nullptr) {
            // Only hits are written, so the caller must clear the array beforehand.
            found[g] = 1;
        }
        // The group's events run up to the next analysis-type line or the end of the file.
        for (size_t i = at + 1; i < lines.size() && lines[i].event; ++i) {
            const size_t n = params->num_events;
            auto* grown = static_cast<KAP_EVENT_ENTRY*>(std::realloc(params->events, (n + 2) * sizeof(KAP_EVENT_ENTRY)));
            if (grown == nullptr) {
                LOGIT_A(0x82000000, "%s:%d Realloc failed\n", __FILE__, __LINE__);
                return kap::status::OutOfMemory;
            }
            // Stored straight away, because realloc may have moved the array and the old pointer
            // would then be invalid.
            params->events = grown;
            std::memset(&grown[n], 0, 2 * sizeof grown[n]);  // the new entry and the list's end
            grown[n].name = ownedCopy(lines[i].text);
            if (grown[n].name == nullptr) {
                return kap::status::OutOfMemory;
            }
            // Raised only after the name has been copied. If the copy fails, the count still
            // covers complete entries and the zeroed entry behind them ends the list.
            params->num_events = static_cast<uint32_t>(n + 1);
        }
        // Expansion stops after the first requested type that the file contains; later requests
        // are neither expanded nor marked.
        break;
    }
    return 0;
}

// Prints the requested analysis types in file order, not in the order of the request, then names
// the requests that matched nothing. Without a request, all types are shown.
unsigned int DLL_Show_Atype_Events(const char* dir, const __dlsa_sampling_params* params,
                                   const KAP_DEVICE_INFO* device) {
    const std::string path = atypePath(dir, device);
    LOGIT_A(0x22000000, "atypefilename=%s\n", path.c_str());
    std::vector<AtypeLine> lines;
    const uint32_t rc = readAtypes(path, &lines);
    if (rc == kap::status::FileNotOpened) {
        std::printf("atype file not found\n");
        return kap::status::FileNotOpened;
    }
    if (rc != 0) {
        return rc;
    }
    const uint32_t requested = params != nullptr && params->atype_groups != nullptr ? params->num_atype_groups : 0;
    std::vector<bool> found(requested, false);
    bool showing = false;
    for (const AtypeLine& line : lines) {
        if (!line.event) {
            // Decided anew at each analysis-type line and kept for the event lines below it. The
            // inner loop doesn't stop at a match, so a type requested twice is marked found in
            // both places.
            showing = requested == 0;
            for (uint32_t g = 0; g < requested; ++g) {
                if (params->atype_groups[g] != nullptr && line.text == params->atype_groups[g]) {
                    found[g] = true;
                    showing = true;
                }
            }
            if (showing) {
                std::printf("atype: %s \n", line.text.c_str());
                if (params != nullptr && params->atypelist_config != 0) {
                    std::printf("Config_File: %s \n", path.c_str());
                }
            }
        } else if (showing && params != nullptr && params->atypelist_details != 0) {
            std::printf("\t%s\n", line.text.c_str());
        }
    }
    std::printf("\n");
    for (uint32_t g = 0; g < requested; ++g) {
        if (!found[g]) {
            std::printf("Invalid atype: %s \n", params->atype_groups[g] != nullptr ? params->atype_groups[g] : "");
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // extern "C"
