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
    // on standard error and never escape. A plug-in that is not installed is
    // skipped without a word.
    std::vector<std::unique_ptr<Collector>> CreateAll() override;
};

}  // namespace qv::core
