// Makers of the session manager's collectors: the default one loads the
// plug-in files of the supported collectors in their fixed order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector.h"

namespace qv::core {

// Plug-in names in load order; every fan-out follows this order.
extern const std::vector<std::string> kSupportedCollectors;

class CollectorFactory {
public:
    virtual ~CollectorFactory() = default;
    virtual std::vector<std::unique_ptr<Collector>> CreateAll() = 0;
};

class DefaultCollectorFactory : public CollectorFactory {
public:
    // One collector per supported name that loaded; failures are reported
    // on standard error and never escape, and so is where the plug-ins were
    // looked for when none is installed.
    std::vector<std::unique_ptr<Collector>> CreateAll() override;

private:
    static void ReportNoCollectorInstalled();
};

}  // namespace qv::core
