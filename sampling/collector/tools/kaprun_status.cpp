#include "kaprun_status.h"

#include <string>

#include "kap_print.h"
#include "kap_status.h"

namespace {

// The event a request-level event status is about: the first listed event
// that failed with that very status, else every event the request lists.
std::string eventArgument(const __dlsa_sampling_params& params, unsigned int status) {
    std::string list;
    for (const KAP_EVENT_ENTRY* entry = params.events; entry != nullptr && entry->name != nullptr; ++entry) {
        if (entry->error_code == status) return entry->name;
        list += (list.empty() ? "" : ",") + std::string(entry->name);
    }
    return list.empty() ? "(default events)" : list;
}

}  // namespace

void kaprunPrintStatus(const __OPTIONS& options, unsigned int status, std::FILE* stream) {
    const unsigned int mode = options.params.output_mode;
    switch (status) {
    case kap::status::DriverRequestFailed:  // names the request
        KAP_Print_Error(mode, stream, status, options.request);
        break;
    case kap::status::UnknownEvent:
    case kap::status::EventNotSupported:
    case 179:
    case kap::status::EventNotInThisMode:
    case kap::status::EventNeedsFeature:
    case kap::status::EventNotCountableTogether:  // name an event, or a list of events
        KAP_Print_Error(mode, stream, status, eventArgument(options.params, status).c_str());
        break;
    case kap::status::DriverNotOpened:  // a remote target that did not answer is not a local driver
        if (options.params.target_ip != nullptr) {
            if (mode != KAP_OUTPUT_MODE_SILENT) {
                std::fprintf(stream, "ERROR: The remote target %s cannot be reached.\n", options.params.target_ip);
            }
            break;
        }
        [[fallthrough]];
    default:
        KAP_Print_Error(mode, stream, status);
        break;
    }
}

void kaprunPrintUsage(std::FILE* stream) {
    std::fputs("Usage: kaprun <command> [options]; commands include -start, -stop, -pause, -resume, -cancel, -mark, "
               "-flush, -dry-run, -el, -pmu-types, -platform-info, -version\n",
               stream);
}
