// Writer messages: small value objects pushed through the writer stream to the
// writer plug-ins. Every message takes its id from one process-wide counter.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace pwr {

class UniqueId;

// Next message id; 1 at load, shared by all messages and metric containers.
extern std::uint32_t g_nextTableId;

// Message types, the value getMessageType answers and the stream dispatches on.
enum WriterMessageType : std::uint8_t {
    MESSAGE_TABLE = 0,
    MESSAGE_ID = 1,
    MESSAGE_TEXT = 2,
    MESSAGE_SYSTEM = 3,
    MESSAGE_METRIC_CONTAINER_INFO = 4,
    MESSAGE_HEADER_TEXT = 5,
};

// The class of table a writer accepts; every table message is of class 0.
using TableClass = int;

class WriterMessage {
public:
    WriterMessage();
    WriterMessage(const WriterMessage&) = default;
    WriterMessage& operator=(const WriterMessage&) = delete;
    virtual ~WriterMessage() = default;
    virtual std::uint8_t getMessageType() const = 0;

    std::uint32_t getId() const { return m_id; }
    int addParentMessage(std::uint32_t id);
    bool isChildOf(std::uint32_t id) const;
    const std::set<std::uint32_t>& getParentMessages() const { return m_parents; }
    std::uint32_t getMetricContainerId() const { return m_metricContainerId; }
    void setMetricContainerId(std::uint32_t id) { m_metricContainerId = id; }

private:
    std::uint32_t m_id;
    std::set<std::uint32_t> m_parents;
    std::uint32_t m_metricContainerId = 0;
};

// A batch of identity objects announced to the writers; holds the objects, not copies.
class IdMessage : public WriterMessage {
public:
    std::uint8_t getMessageType() const override { return MESSAGE_ID; }
    void addUniqueId(const UniqueId* id) { m_ids.push_back(id); }
    const std::vector<const UniqueId*>& getIds() const { return m_ids; }

private:
    std::vector<const UniqueId*> m_ids;
};

}  // namespace pwr
