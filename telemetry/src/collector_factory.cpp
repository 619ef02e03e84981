// Loads the supported collector plug-ins and reports those that fail.
#include "collector_factory.h"

#include <filesystem>
#include <iostream>

namespace qv::core {

const std::vector<std::string> kSupportedCollectors = {"halvorix", "zemetrics", "orla"};

namespace {

// Whether the plug-in file of `name` is absent (its path cannot be built, too).
bool IsNotInstalled(const std::string& name) {
    try {
        std::error_code error;
        return !std::filesystem::exists(CollectorPluginLoader::BuildCollectorPath(name), error);
    } catch (...) {
        return false;
    }
}

// A plug-in that is simply not installed stays silent.
void ReportCollectorLoadFailure(const std::string& name, const std::string& reason) {
    if (IsNotInstalled(name)) {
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
