/*
 * Prints database versions and event descriptions to standard output; a description line stays in
 * stdio's buffer until endDescriptions flushes it, so that call closes a listing.
 */
#include "evdb_listing.h"

#include <cstdio>
#include "kap_status.h"

namespace evdb {

void printVersions(const std::vector<std::string>& fileNames, const std::vector<std::string>& versions) {
    // The lists run in parallel: `versions` needs an entry for each file name.
    for (size_t i = 0; i < fileNames.size(); ++i) {
        std::printf("  %-40s - %s\n", fileNames[i].c_str(), versions[i].c_str());
    }
    std::fflush(stdout);
}

void printDescription(const std::string& description) {
    if (!description.empty()) {
        std::printf("\t%s\n", description.c_str());
    }
}

unsigned int endDescriptions(bool printed, const char* name) {
    if (!printed && name == nullptr) {
        std::printf("Error: Invalid event name.\n");
    }
    std::fflush(stdout);
    return printed ? 0 : kap::status::EventNotSupported;
}

}  // namespace evdb
