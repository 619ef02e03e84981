// Test doubles for collection runs: a collector plug-in with scripted answers
// that counts every call its worker makes, writes a temp file of given records
// when it finalises and hands the same records over on the continuous road.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/hx_buffer.h"
#include "managers/collector_manager.h"
#include "managers/testing/recording_plugins.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "plugins/collection_data.h"
#include "plugins/collector_plugin.h"
#include "plugins/plugin_capability.h"
#include "resultfile/temp_section.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"

namespace hxtest {

// Smallest concrete operation: it takes any parameter without looking at it and has no metadata,
// so only its type string tells it apart.
class PlainOperation : public pwr::Operation {
public:
    explicit PlainOperation(const std::string& type) : Operation(type) {}
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
    // The copy comes from a plain `new`, so it has to be deleted by whoever ends up holding it.
    pwr::Operation* clone() const override { return new PlainOperation(*this); }
};

class ScriptedCollector : public CollectorPlugin {
public:
    // Serves operations of `type` (file and continuous road); its records carry `clockUUID`.
    ScriptedCollector(const std::string& uuid, const std::string& type, std::string clockUUID)
        : CollectorPlugin(uuid), m_type(type), clockUUID(std::move(clockUUID)) {
        // Announces the same type string that message() puts in its operation, so the two have to
        // stay equal for a message to match this collector.
        addCapability(new pwr::PluginCapability(type, "scripted " + type, true));
    }

    int configure(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                  const std::string&, const std::string&, bool, const std::vector<pwr::HXClockSource*>&,
                  const std::map<int, std::string>&, unsigned) override {
        return 1;
    }
    int startCollection() override {
        ++starts;
        // The count goes up before the hook runs, so a hook that reads `starts` already sees this
        // call. The test for an empty hook is needed because calling an empty std::function
        // throws.
        if (onStart) {
            onStart();
        }
        return startAnswer;
    }
    int stopCollection() override {
        ++stops;
        return 0;
    }
    int pollCollection() override {
        // The incremented value is kept in a local, so the hook gets the number of its own call (1
        // for the first) even if the counter moves on meanwhile.
        const int n = ++polls;
        if (onPoll) {
            onPoll(n);
        }
        return 0;
    }
    int continuousCollectionTick() override {
        const int n = ++ticks;
        if (onTick) {
            onTick(n);
        }
        return 0;
    }
    // A refused pull is counted too, but leaves both the buffer and `data` untouched. `records` is
    // not emptied, so each successful pull puts the whole list in again: two records pulled twice
    // make four puts.
    bool getContinuousResult(pwr::HXBuffer& buffer, CollectionData& data) override {
        ++pulls;
        if (!continuousAnswer) {
            return false;
        }
        for (const auto& record : records) {
            buffer.put_msg(asMsg(record), asMsg(record)->cpuidx);
        }
        fill(data);
        return true;
    }
    // Times and counts are filled in before the file is made, so a failed temp file returns -1
    // with those set and `filePath` unchanged. `finalizeAnswer` is returned last: a scripted
    // failure still leaves the file written and its path handed over.
    int finalizeCollection(CollectionData& data) override {
        ++finalizes;
        fill(data);
        data.producedSamples = records.size();
        data.droppedSamples = dropped;
        if (writeFile) {
            std::string path;
            pwr::TempPath registration;
            FILE* file = pwr::createCollectorTempFile(pwr::hx_temp_directory_path(), getUUID(), path, registration);
            if (file == nullptr) {
                return -1;
            }
            // The descriptor goes ahead of the records and states their total size, so the sum is
            // needed before the first write. Two records with payloads of 4 and 8 bytes give 2 *
            // sizeof(hx_driver_msg) + 12.
            uint64_t bytes = 0;
            for (const auto& record : records) {
                bytes += record.size();
            }
            // Nothing here sorts: the records are written in the order they have in `records`, so
            // a test has to list them in the order that the declared global sorting promises.
            pwr::writeCollectionDescriptor(file, pwr::CollectionDescriptor{bytes, pwr::SORTING_GLOBAL, clockUUID});
            for (const auto& record : records) {
                std::fwrite(record.data(), 1, record.size(), file);
            }
            // Closing writes out what stdio still buffers, so the file is complete before its path
            // is handed over.
            std::fclose(file);
            data.filePath = path;
        } else {
            data.filePath = givenFile;
        }
        return finalizeAnswer;
    }
    int doImmediateRead(const pwr::InputMsg*, Results&) override { return 0; }
    bool doesSupportLowOverhead() const override { return true; }

    // One message served by this collector, for configureCollectors.
    std::unique_ptr<pwr::InputMsg> message() const {
        auto msg = std::make_unique<pwr::InputMsg>(getUUID(), 2, 1, 0);
        msg->addOperation(new PlainOperation(m_type));
        return msg;
    }

    // The counters are atomic so that a test can read them while a worker is still calling.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> polls{0};
    std::atomic<int> ticks{0};
    std::atomic<int> pulls{0};
    std::atomic<int> finalizes{0};
    // Hooks, answers and records are plain members without a lock, so set them before the run
    // starts.
    std::function<void()> onStart;
    std::function<void(int)> onPoll;
    std::function<void(int)> onTick;
    int startAnswer = 0;
    int finalizeAnswer = 0;
    bool continuousAnswer = true;
    bool writeFile = true;
    std::string givenFile;  // the file handed over when none is written
    uint64_t dropped = 0;
    uint64_t startTimestamp = 100;
    uint64_t stopTimestamp = 900;
    uint64_t startTimeval = 1000;
    uint64_t stopTimeval = 2000;
    std::vector<std::vector<uint8_t>> records;

private:
    // Shared by the continuous and the file road, so both report the same clock and the same time
    // span.
    void fill(CollectionData& data) const {
        data.clockUUID = clockUUID;
        data.startTimestamp = startTimestamp;
        data.stopTimestamp = stopTimestamp;
        data.startTimeval = startTimeval;
        data.stopTimeval = stopTimeval;
    }

    std::string m_type;

public:
    std::string clockUUID;
};

// Registers the collectors and configures `manager` with one message for
// each; the number of worker threads prepared.
inline int configureRun(CollectorManager& manager, const std::vector<ScriptedCollector*>& collectors,
                        const pwr::SystemMetadata& system, bool lowOverhead = false) {
    // `owned` keeps the messages alive while `messages` lends their raw pointers to the manager.
    // Both vectors end with this function, so the pointers hold only during the configure call.
    std::vector<std::unique_ptr<pwr::InputMsg>> owned;
    std::vector<pwr::InputMsg*> messages;
    for (ScriptedCollector* collector : collectors) {
        manager.registerPlugin(collector);
        owned.push_back(collector->message());
        messages.push_back(owned.back().get());
    }
    std::vector<pwr::Metadata*> metadata;
    return manager.configureCollectors(messages, system, metadata, "", "", lowOverhead, {}, {}, 100);
}

}  // namespace hxtest
