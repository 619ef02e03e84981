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

class WriterMessage {
public:
    WriterMessage();
    virtual ~WriterMessage() = default;
    virtual std::uint8_t getMessageType() const = 0;

    std::uint32_t getId() const { return m_id; }
    int addParentMessage(std::uint32_t id);
    bool isChildOf(std::uint32_t id) const;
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
    std::uint8_t getMessageType() const override { return 1; }
    void addUniqueId(const UniqueId* id) { m_ids.push_back(id); }
    const std::vector<const UniqueId*>& getIds() const { return m_ids; }

private:
    std::vector<const UniqueId*> m_ids;
};

}  // namespace pwr
