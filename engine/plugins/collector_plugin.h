// Base of the collector plug-ins: they gather raw records during a collection
// and perform immediate reads and writes of operations and messages. Each
// carries the prototype operations it can perform.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin.h"

namespace pwr {
class EntityHandle;
class HXBuffer;
class HXClockSource;
class InputMsg;
class Metadata;
class Operation;
}  // namespace pwr
struct CollectionData;

class CollectorPlugin : public Plugin {
public:
    using Results = std::vector<std::pair<std::string, std::string>>;

    explicit CollectorPlugin(const std::string& uuid) : Plugin(uuid) {}
    // Deletes the prototype operations, last first.
    ~CollectorPlugin() override;

    // 1 the collector will collect, 0 nothing to collect, -1 failure.
    virtual int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                          std::vector<pwr::Metadata*>& metadataOut, const std::string& first, const std::string& second,
                          bool lowOverheadMode, const std::vector<pwr::HXClockSource*>& clocks,
                          const std::map<int, std::string>& idNames, unsigned intervalMs) = 0;
    virtual int startCollection() = 0;
    virtual int stopCollection() = 0;
    virtual int pollCollection() = 0;
    virtual int continuousCollectionTick();
    virtual bool getContinuousResult(pwr::HXBuffer& buffer, CollectionData& data);
    virtual int finalizeCollection(CollectionData& data) = 0;
    virtual bool canCollectMessage(const pwr::InputMsg* message);
    // Stores the bytes read in the operation's value buffer; -1 when not supported.
    virtual int doImmediateRead(pwr::Operation* operation, const std::string& cpu);
    virtual int doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle* entity);
    // Performs every operation of the message, one (key, value text) pair per value read.
    virtual int doImmediateRead(const pwr::InputMsg* message, Results& results) = 0;
    // Writes "VALUE" under "VALUE-MASK" (the whole register without a mask); -1 when not supported.
    virtual int doImmediateWrite(pwr::Operation* operation, const std::string& cpu);
    virtual int doImmediateWrite(const pwr::InputMsg* message);
    virtual bool doesSupportLowOverhead() const;

    const std::vector<pwr::Operation*>& getOperations() const { return m_operations; }

protected:
    // Takes ownership of a prototype operation.
    void addOperation(pwr::Operation* operation) { m_operations.push_back(operation); }

private:
    std::vector<pwr::Operation*> m_operations;
};
