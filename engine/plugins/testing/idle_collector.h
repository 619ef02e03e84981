// A collector that takes part in no collection: configuration, start, stop,
// poll and finalise succeed and do nothing. Test doubles derive from it and
// add only the reads, writes or answers they fake.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "plugins/collector_plugin.h"

class IdleCollector : public CollectorPlugin {
public:
    using CollectorPlugin::CollectorPlugin;

    int configure(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                  const std::string&, const std::string&, bool, const std::vector<pwr::HXClockSource*>&,
                  const std::map<int, std::string>&, unsigned) override {
        return 0;
    }
    int startCollection() override { return 0; }
    int stopCollection() override { return 0; }
    int pollCollection() override { return 0; }
    int finalizeCollection(CollectionData&) override { return 0; }
};
