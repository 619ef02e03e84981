// The collector of CONSTANT operations: key=value pairs written in the
// configuration that a collection records as if they had been measured. Each
// message's pairs are encoded once at configuration and written again, with the
// time of the pass, at collection start, every poll and collection stop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/collector_plugin.h"

class CONSTANTCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "60951310-9822-11e4-bd06-0800200c9a66";
    static constexpr const char* c_tempName = "HXConstantCollector";

    class Impl;

    CONSTANTCollector();
    ~CONSTANTCollector() override;

    // 1 records are ready to write, 0 no message carries pairs, -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    int startCollection() override;
    int stopCollection() override;
    int pollCollection() override;
    int finalizeCollection(CollectionData& data) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    // Appends the pairs of every operation of the message, in order.
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    bool canCollectMessage(const pwr::InputMsg* message) override;
    bool doesSupportLowOverhead() const override;

private:
    std::unique_ptr<Impl> m_impl;
};
