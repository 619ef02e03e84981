/*
 * Finds the processor topology and hands it to the CPU entry as text, from CPUID if that works and
 * otherwise from files. getCPUTopology_i chooses the source: sysfs when processor 0 has a die_id
 * file, /proc/cpuinfo when it has none. Both file readers append the same six numbers per
 * processor as the CPUID route: processor, package, core, core type, die and module. What a source
 * does not tell is written as -1, so the tree is built the same way in each case.
 */
#include "linux_topology_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "utils/file_utils.h"
#include "utils/input_file.h"
#include "cpuid_topology.h"
#include "system/platform_metadata.h"
#include "utils/path_root.h"

namespace {

const char* const c_lintopLogTag = "lintop";
const char* const c_cpuBase = "/sys/devices/system/cpu";
const char* const c_cpuinfo = "/proc/cpuinfo";

std::string errorText(int error) {
    char buffer[256] = {};
    pwr::pw_strerror(error, buffer, sizeof(buffer));
    return buffer;
}

// The first part gets no slash in front, so an absolute base stays as it is: "/a" and "b" give
// "/a/b".
std::string concatenatePaths_i(const std::vector<std::string>& parts) {
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

// Some file systems leave the entry type unknown; then stat decides, and an entry that cannot be
// examined counts as no directory.
bool isDirectory(const std::string& directory, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_DIR;
    }
    struct stat st {};
    return stat(concatenatePaths_i({directory, entry->d_name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The decimal id held by a small sysfs file; -1 (with a warning) when it cannot be read
// (a FIFO or folder in its place is refused, never waited on).
int retrieveID_i(const std::string& path) {
    const int fd = pwr::openInputFile(path);
    if (fd < 0) {
        const int error = errno;
        PW_LOG_TAG(c_lintopLogTag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s)\n", path.c_str(),
                   errorText(error).c_str());
        return -1;
    }
    char buffer[32] = {};
    // One byte is held back so that the text stays terminated for strtol.
    const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    // Taken before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    if (n < 0) {
        PW_LOG_TAG(c_lintopLogTag, pwr::PW_LOG_WARNING, "WARNING: couldn't read file %s (%s)\n", path.c_str(),
                   errorText(error).c_str());
        return -1;
    }
    char* end = nullptr;
    const long id = std::strtol(buffer, &end, 10);
    // Refuses text without digits, negative ids and values beyond 32 bits. Text after the number
    // is accepted, so "3\n" gives 3.
    if (end == buffer || id < 0 || id > INT32_MAX) {
        PW_LOG_TAG(c_lintopLogTag, pwr::PW_LOG_WARNING, "WARNING: file %s holds no id\n", path.c_str());
        return -1;
    }
    return static_cast<int>(id);
}

// A processor whose topology folder cannot be opened adds no numbers at all, whereas a missing or
// unreadable id file costs just that id, which stays -1.
void buildTopFromSYSFS_i(const std::string& directory, int processor, std::string& text) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    int package = -1;
    int core = -1;
    int die = -1;
    while (const dirent* entry = readdir(dir)) {
        if (isDirectory(directory, entry)) {
            continue;
        }
        const std::string name = entry->d_name;
        const std::string path = concatenatePaths_i({directory, name});
        // Searching backwards from position 0 tests for a prefix.
        if (name.rfind("core_id", 0) == 0) {
            core = retrieveID_i(path);
        } else if (name.rfind("physical_package_id", 0) == 0) {
            package = retrieveID_i(path);
        } else if (name.rfind("die_id", 0) == 0) {
            die = retrieveID_i(path);
        }
    }
    closedir(dir);
    // Core type and module are not read here. Processor 3 in package 0, core 1, die 0 gives "3 0 1
    // -1 0 -1 "; the trailing blank separates it from the next processor.
    text += std::to_string(processor) + " " + std::to_string(package) + " " + std::to_string(core) + " -1 " +
            std::to_string(die) + " -1 ";
}

}  // namespace

// Processors are appended in the order readdir returns them, which need not be numeric. Failure to
// open the base folder is the one error.
int getSYSFSTopology_i(std::string& text) {
    const std::string base = pwr::sysPath(c_cpuBase);
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Accepts "cpu0" and "cpu12" but not "cpufreq", whose fourth character is no digit. The
        // length test comes first so that name[3] exists.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            !std::isdigit(static_cast<unsigned char>(name[3])) || !isDirectory(base, entry)) {
            continue;
        }
        const int processor = static_cast<int>(std::strtol(name.c_str() + 3, nullptr, 10));
        buildTopFromSYSFS_i(concatenatePaths_i({base, name, "topology"}), processor, text);
    }
    closedir(dir);
    return 0;
}

int getCpuinfoTopology_i(std::string& text) {
    const std::string path = pwr::sysPath(c_cpuinfo);
    std::string content;
    if (!pwr::readInputFile(path, content)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: failed to open %s file for reading!\n", path.c_str());
        return -1;
    }
    std::istringstream in(content);
    // Each processor's block starts with its "processor" line and ends at an
    // empty line; a block without a package or core line leaves that id
    // unknown instead of taking the next block's.
    struct Block {
        int processor = -1;
        int package = -1;
        int core = -1;
    } block;
    // Writes a block once its processor is known and then resets it. A repeated empty line, or
    // text before the first processor, therefore writes nothing.
    const auto flush = [&text, &block]() {
        if (block.processor >= 0) {
            text += std::to_string(block.processor) + " " + std::to_string(block.package) + " " +
                    std::to_string(block.core) + " -1 -1 -1 ";
        }
        block = Block();
    };
    std::string line;
    while (std::getline(in, line)) {
        int value = 0;
        if (line.empty()) {
            // A blank in the sscanf formats matches any run of blanks or tabs, including none, so
            // the column width in the file does not matter.
            flush();
        } else if (std::sscanf(line.c_str(), "processor       : %d", &value) == 1) {
            flush();
            block.processor = value;
        } else if (std::sscanf(line.c_str(), "physical id     : %d", &value) == 1) {
            block.package = value;
        } else if (std::sscanf(line.c_str(), "core id         : %d", &value) == 1) {
            block.core = value;
        }
    }
    // Writes the last block when the file does not end with an empty line.
    flush();
    return 0;
}

// Returns -1 before the CPU entry is touched, so a failed discovery leaves its topology as it was.
int getCPUTopology_i(pwr::CPUMetadata& cpu, unsigned long coresPerModule) {
    std::string topology;
    std::string hgs;
    CPUIDTopology cpuid;
    if (cpuid.buildTopologyFromCPUID(topology, hgs) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING,
               "Unable to use cpuid to retrieve cpu topology, switching to use sysfs/cpuinfo files.\n");
        // The file readers append, so whatever the CPUID attempt left must go first. The feedback
        // text stays empty on this route.
        topology.clear();
        hgs.clear();
        const std::string dieId = pwr::sysPath(std::string(c_cpuBase) + "/cpu0/topology/die_id");
        // If die_id exists but the sysfs folder cannot be listed, the call fails; cpuinfo is not
        // tried as a third source.
        if (pwr::pw_fileExists(dieId.c_str())) {
            if (getSYSFSTopology_i(topology) != 0) {
                return -1;
            }
        } else if (getCpuinfoTopology_i(topology) != 0) {
            return -1;
        }
    }
    cpu.buildTopology(topology, coresPerModule);
    cpu.buildHGSFeedbackMapping(hgs);
    cpu.getCPUTopology().dumpPackages();
    return 0;
}
