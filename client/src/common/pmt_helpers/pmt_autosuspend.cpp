// Runtime-suspend delay of the PCI devices behind the telemetry endpoints
// "/sys/class/vexiq_pmt/telem<N>": set to 1 ms and put back afterwards.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "utils/input_file.h"
#include "utils/path_root.h"
#include "utils/pmt_helpers.h"

namespace pwr {

namespace {

constexpr const char* c_tag = "pmt-helper";
constexpr int c_maxEndpoints = 256;
constexpr size_t c_maxLinkLength = 1024;

// Endpoint index -> auto-suspend delay (ms) before it was changed; changed as
// collections start and end: a forked child's exit leaves the parent's as it is
// (collector_interface/process_owned.h).
process_end::ProcessOwned<std::map<int, int>> s_delayStorage;
std::map<int, int>& s_pmtOriginalAutoSuspendDelayMap = s_delayStorage.get();

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File openFile(const std::string& path, const char* mode) {
    return File(std::fopen(path.c_str(), mode), &std::fclose);
}

std::string delayPath(const std::string& sourcePath) {
    return sysPath(sourcePath + "/power/autosuspend_delay_ms");
}

bool writeDelay(const std::string& path, int value) {
    File file = openFile(path, "w");
    if (!file) {
        return false;
    }
    const bool written = std::fprintf(file.get(), "%d", value) > 0;
    return std::fclose(file.release()) == 0 && written;
}

// Walks the endpoints as both operations do: an endpoint without a source
// device is skipped; a delay file that cannot be opened skips index 0 and ends
// the walk at any later index. `visit` gets the index, the path and the file
// opened for reading.
template <typename Visit>
void walkEndpoints(Visit visit) {
    for (int index = 0; index < c_maxEndpoints; ++index) {
        const std::string source = pmtGetSourcePath(index);
        if (source.empty()) {
            continue;
        }
        const std::string path = delayPath(source);
        File file(openInputStream(path), &std::fclose);
        if (!file) {
            if (index == 0) {
                continue;
            }
            return;
        }
        visit(index, path, file);
    }
}

}  // namespace

std::string pmtGetSourcePath(int endpointIndex) {
    const std::string link = sysPath("/sys/class/vexiq_pmt/telem" + std::to_string(endpointIndex));
    char target[c_maxLinkLength];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    if (length <= 0) {
        return std::string();
    }
    std::string path(target, static_cast<size_t>(length));
    for (int cut = 0; cut < 3; ++cut) {
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    size_t start = 0;
    while (path.compare(start, 3, "../") == 0) {
        start += 3;
    }
    return "/sys/" + path.substr(start);
}

void pmtSetAutoSuspendDelay() {
    walkEndpoints([](int index, const std::string& path, File& file) {
        int original = 0;
        if (std::fscanf(file.get(), "%d", &original) != 1) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                       "WARNING: couldn't read autosuspend_delay_ms in %s, PMT endpoint unusable\n", path.c_str());
            return;
        }
        file.reset();
        s_pmtOriginalAutoSuspendDelayMap[index] = original;
        if (!writeDelay(path, 1)) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Could not write value %d to autosuspend_delay_ms for file %s\n",
                       1, path.c_str());
        }
    });
}

void pmtRestoreAutoSuspendDelay() {
    if (s_pmtOriginalAutoSuspendDelayMap.empty()) {
        return;
    }
    walkEndpoints([](int index, const std::string& path, File& file) {
        const auto saved = s_pmtOriginalAutoSuspendDelayMap.find(index);
        if (saved == s_pmtOriginalAutoSuspendDelayMap.end()) {
            return;
        }
        file.reset();
        if (!writeDelay(path, saved->second)) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                       "WARNING: Could not restore autosuspend_delay_ms to original value of %d for file %s\n",
                       saved->second, path.c_str());
        }
    });
    s_pmtOriginalAutoSuspendDelayMap.clear();
}

}  // namespace pwr
