// Loads the supported collector plug-ins and reports those that fail.
#include "collector_factory.h"

#include <filesystem>
#include <iostream>

namespace qv::core {

const std::vector<std::string> kSupportedCollectors = {"halvorix", "zemetrics", "orla"};

namespace {

// A plug-in that is simply not installed stays silent.
void ReportCollectorLoadFailure(const std::string& name, const std::string& reason) {
    bool silent = false;
    try {
        std::error_code error;
        silent = !std::filesystem::exists(CollectorPluginLoader::BuildCollectorPath(name), error);
    } catch (...) {
        silent = false;
    }
    if (silent) {
        return;
    }
    std::cerr << "Failed to load " << name;
    if (!reason.empty()) {
        std::cerr << ": " << reason;
    }
    std::cerr << std::endl;
}

}  // namespace

std::vector<std::unique_ptr<Collector>> DefaultCollectorFactory::CreateAll() {
    std::vector<std::unique_ptr<Collector>> collectors;
    for (const std::string& name : kSupportedCollectors) {
        std::unique_ptr<Collector> collector;
        try {
            collector = std::make_unique<Collector>(name);
        } catch (const std::exception& e) {
            ReportCollectorLoadFailure(name, e.what());
            continue;
        } catch (...) {
            ReportCollectorLoadFailure(name, std::string());
            continue;
        }
        if (collector->GetCollectorAPIHandle() == nullptr) {
            ReportCollectorLoadFailure(name, "no API handle");
            continue;
        }
        collectors.push_back(std::move(collector));
    }
    return collectors;
}

}  // namespace qv::core
