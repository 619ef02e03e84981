/*
 * Builds the lists of input and output configuration files and checks that the input ones can be
 * opened. Names are appended to the caller's vectors, which are not cleared here, and a path that
 * is not a directory is added unchecked. A missing file therefore shows up only in the opening
 * test.
 */
#include <unistd.h>

#include "base/log.h"
#include "controller/controller.h"
#include "controller/dir_listing.h"
#include "managers/metric_manager.h"
#include "plugins/metric_plugin.h"
#include "utils/file_utils.h"
#include "utils/input_file.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;

namespace {

// Every ".txt" file below a directory, or the path itself when it is not a directory.
int getConfigfileNames_i(std::vector<std::string>& files, const std::string& path) {
    if (!pwr::isDir(path)) {
        files.push_back(path);
        return 0;
    }
    if (pwr::getFilesInDir_i(files, path, true, ".txt") != 0) {
        PW_LOGS(PW_LOG_ERROR) << "couldn't extract files from dir " << path << std::endl;
        return -1;
    }
    return 0;
}

}  // namespace

int Controller::getConfigFiles(std::vector<std::string>& outputConfigs, std::vector<std::string>& configs,
                               std::vector<std::string>& paths) const {
    // The default is written into the caller's own vector, so an empty list comes back holding the
    // path that was used.
    if (paths.empty()) {
        paths.push_back(m_baseDirectory + "configs/");
    }
    for (const std::string& path : paths) {
        if (getConfigfileNames_i(configs, path) != 0) {
            PW_LOG(PW_LOG_FATAL, "FATAL: couldn't expand path %s\n", path.c_str());
            return -1;
        }
    }
    // Without a manager, as before init() or after destroy(), the plug-ins' files are left out.
    // Otherwise they follow the files found through the paths.
    if (m_metricManager != nullptr) {
        for (const auto& entry : m_metricManager->getPlugins()) {
            const auto* plugin = static_cast<const MetricPlugin*>(entry.second);
            if (plugin != nullptr && !plugin->getConfigFilePath().empty()) {
                configs.push_back(plugin->getConfigFilePath());
            }
        }
    }
    const std::string outputPath = m_baseDirectory + "output_configs/";
    if (getConfigfileNames_i(outputConfigs, outputPath) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: couldn't expand path %s\n", outputPath.c_str());
        return -1;
    }
    return 0;
}

int Controller::validateConfigFiles(std::vector<std::string>& configs) const {
    std::string missing;
    std::string why;
    if (configs.empty()) {
        // When the list is empty nothing is opened, so the reason stays empty and just the first
        // message is printed.
        missing = m_baseDirectory + "configs/HalvorixConfig.txt";
    } else {
        // Stops at the first file that does not open, so later ones go untested. The descriptor is
        // closed at once because only the ability to open matters.
        for (const std::string& config : configs) {
            const int fd = pwr::openInputFile(config, &why);
            if (fd < 0) {
                missing = config;
                break;
            }
            close(fd);
        }
    }
    if (missing.empty()) {
        return 0;
    }
    PW_LOG(PW_LOG_ERROR,
           "ERROR: Cannot find/open file %s. This is required for collections. Please check your install.\n",
           missing.c_str());
    if (!why.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: %s\n", why.c_str());
    }
    return -1;
}
