// Records of one configured message (its ids, feature switch, groups, name,
// triggers and tracepoints) and of the hardware operations it performs, as
// stored in the result file's metadata section.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/pw_set.h"
#include "system/metadata.h"

namespace pwr {

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// One operation of a message, also usable as a record of its own kind. The constructor sets name,
// operation and size; the tag and the pairs start empty and are filled by their setters or by
// reading.
class OperationMetadata : public Metadata {
public:
    OperationMetadata(std::string name, std::string operation, uint32_t size);

    void serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, unsigned int version) override;

    // Accepts any number of pairs and keeps repeated keys, but the stored count has 8 bits, so at
    // most 255 of them reach the file.
    void addValue(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }

    const std::string& getName() const { return m_name; }
    const std::string& getOperation() const { return m_operation; }
    uint32_t getSize() const { return m_size; }
    const std::string& getMsgTag() const { return m_msgTag; }
    void setMsgTag(const std::string& tag) { m_msgTag = tag; }
    const KeyValueList& getValues() const { return m_values; }

private:
    std::string m_name;
    std::string m_operation;
    uint32_t m_size;
    // Stays empty when the record was read from a version that does not store it.
    std::string m_msgTag;
    KeyValueList m_values;
};

// The record kind of hardware operations; stored and read back as a plain
// operation record.
class HWOperationMetadata : public OperationMetadata {
public:
    using OperationMetadata::OperationMetadata;
    ~HWOperationMetadata() override = default;
};

// Owns its operations through unique pointers, so the record cannot be copied, and destroying it
// destroys them as well. The constructor sets only the three ids; everything else is filled
// through the setters, the set accessors and addOperation(), or by deserialize_i().
class MsgMetadata : public Metadata {
public:
    MsgMetadata(int pluginID, int metricID, int msgID);
    MsgMetadata(const MsgMetadata&) = delete;
    MsgMetadata& operator=(const MsgMetadata&) = delete;

    int getPluginID() const override { return m_pluginId; }
    void serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, unsigned int version) override;

    int getMetricID() const { return m_metricId; }
    int getMsgID() const { return m_msgId; }
    const std::string& getSwitchName() const { return m_switchName; }
    void setSwitchName(const std::string& name) { m_switchName = name; }
    const std::string& getMsgName() const { return m_msgName; }
    void setMsgName(const std::string& name) { m_msgName = name; }
    // The non-const accessors hand out the set itself, so callers add names directly and the
    // changes are written by the next serialize_i(). The trigger and tracepoint sets work the same
    // way.
    PWSet<std::string>& groupNames() { return m_groupNames; }
    const PWSet<std::string>& groupNames() const { return m_groupNames; }
    PWSet<std::string>& triggerNames() { return m_triggerNames; }
    const PWSet<std::string>& triggerNames() const { return m_triggerNames; }
    PWSet<std::string>& tracepointNames() { return m_tracepointNames; }
    const PWSet<std::string>& tracepointNames() const { return m_tracepointNames; }

    // Takes over the operation. The pointer must not be null, since writing and printing the
    // message dereference every element without a check.
    void addOperation(std::unique_ptr<OperationMetadata> operation) { m_operations.push_back(std::move(operation)); }
    // The message keeps ownership: pointers obtained from this list are valid only as long as the
    // message lives.
    const std::vector<std::unique_ptr<OperationMetadata>>& getOperations() const { return m_operations; }

private:
    int m_pluginId;
    int m_metricId;
    int m_msgId;
    std::string m_switchName;
    PWSet<std::string> m_groupNames;
    std::string m_msgName;
    // Written in the order they were added, with a 16-bit count, so at most 65535 operations are
    // stored.
    std::vector<std::unique_ptr<OperationMetadata>> m_operations;
    PWSet<std::string> m_triggerNames;
    PWSet<std::string> m_tracepointNames;
};

std::ostream& operator<<(std::ostream& os, const OperationMetadata& op);
std::ostream& operator<<(std::ostream& os, const MsgMetadata& msg);

}  // namespace pwr
