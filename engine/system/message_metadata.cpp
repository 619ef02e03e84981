/*
 * Writes and reads message records together with the operation records nested inside them. A
 * message stores its ids, names and groups first, then a count and its operations, and last its
 * trigger and tracepoint names. The fields have no markers, so the write and read methods must
 * keep the same order. Reading also depends on the version: fields that an older version lacks are
 * not looked for, and the record still counts as read. A message reads its operations through
 * Metadata::deserialize, which passes the same version on.
 */
#include "system/message_metadata.h"

#include "base/log.h"
#include "system/record_io.h"

namespace pwr {

namespace {

void writeSet(Serializer& s, const PWSet<std::string>& set, const char* what) {
    const uint16_t count = clampCount16(set.size(), what);
    writeValue(s, count);
    uint16_t written = 0;
    for (const auto& name : set) {
        // Stops a set larger than the count from writing more names than announced. With a count
        // of 2 and three names, the first two see 0 and 1 and are written, while the third sees 2
        // and ends the loop.
        if (written++ == count) {
            break;
        }
        s.write_to(name);
    }
}

// Returns false at the first name that cannot be read; names inserted before that stay in the set.
bool readSet(Serializer& s, PWSet<std::string>& set) {
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        std::string name;
        if (!readText(s, name)) {
            return false;
        }
        set.insert(name);
    }
    return true;
}

}  // namespace

OperationMetadata::OperationMetadata(std::string name, std::string operation, uint32_t size)
    : Metadata(METADATA_OPERATION), m_name(std::move(name)), m_operation(std::move(operation)), m_size(size) {}

void OperationMetadata::serialize_i(Serializer& s) const {
    s.write_to(m_name);
    s.write_to(m_operation);
    writeValue(s, m_size);
    s.write_to(m_msgTag);
    // This count has 8 bits, unlike the 16-bit counts elsewhere here, so an operation stores at
    // most 255 pairs. The loop follows the clamped count to stay in step with it.
    const uint8_t count = clampCount8(m_values.size(), "operation metadata values");
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        s.write_to(m_values[i].first);
        s.write_to(m_values[i].second);
    }
}

int OperationMetadata::deserialize_i(Serializer& s, unsigned int version) {
    if (!readText(s, m_name) || !readText(s, m_operation) || !readValue(s, m_size)) {
        return -1;
    }
    // Such a record ends after the size, so reading on would take bytes belonging to whatever
    // follows it.
    if (version < c_versionOperationTag) {
        return 0;
    }
    // The tag may be missing as well as empty; the pair count after it says whether the record is cut.
    readText(s, m_msgTag);
    if (version < c_versionOperationPairs) {
        return 0;
    }
    uint8_t count = 0;
    // A missing count is tolerated and the name, operation and size already read are kept, whereas
    // a pair that breaks off further down makes the whole record fail.
    if (!readValue(s, count)) {
        PW_LOG(2, "WARNING: Unable to read values size from operation metadata!\n");
        return 0;
    }
    for (uint8_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!readText(s, key)) {
            PW_LOG(2, "WARNING: ERROR reading key while deserializing operation metadata message!\n");
            return -1;
        }
        if (!readText(s, value)) {
            PW_LOG(2, "WARNING: ERROR reading value while deserializing operation metadata message!\n");
            return -1;
        }
        m_values.emplace_back(std::move(key), std::move(value));
    }
    return 0;
}

MsgMetadata::MsgMetadata(int pluginID, int metricID, int msgID)
    : Metadata(METADATA_MSG), m_pluginId(pluginID), m_metricId(metricID), m_msgId(msgID) {}

void MsgMetadata::serialize_i(Serializer& s) const {
    writeValue(s, static_cast<int32_t>(m_pluginId));
    writeValue(s, static_cast<int32_t>(m_metricId));
    writeValue(s, static_cast<int32_t>(m_msgId));
    s.write_to(m_switchName);
    writeSet(s, m_groupNames, "message group names");
    s.write_to(m_msgName);
    const uint16_t count = clampCount16(m_operations.size(), "message operations");
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        // Goes through serialize() and not serialize_i(), as the counterpart of
        // Metadata::deserialize, which has to find out the record's kind when reading.
        m_operations[i]->serialize(s);
    }
    writeSet(s, m_triggerNames, "message trigger names");
    writeSet(s, m_tracepointNames, "message tracepoint names");
}

int MsgMetadata::deserialize_i(Serializer& s, unsigned int version) {
    // All three ids are read before any is stored, so a record cut within them leaves the object's
    // ids unchanged.
    int32_t ids[3];
    for (int32_t& id : ids) {
        if (!readValue(s, id)) {
            return -1;
        }
    }
    m_pluginId = ids[0];
    m_metricId = ids[1];
    m_msgId = ids[2];
    uint16_t count = 0;
    if (!readText(s, m_switchName) || !readSet(s, m_groupNames) || !readText(s, m_msgName) ||
        !readValue(s, count)) {
        return -1;
    }
    // An operation that cannot be read leaves the reader at an unknown place
    // in the data, so the whole message is refused rather than misread. A whole
    // record of another kind is passed over: its place holds no operation.
    for (uint16_t i = 0; i < count; ++i) {
        std::unique_ptr<Metadata> record = Metadata::deserialize(s, version);
        if (record == nullptr) {
            return -1;
        }
        if (record->getType() == METADATA_OPERATION) {
            // The type check above makes the cast valid, and release() passes ownership straight
            // to the new element. Since other kinds are dropped, m_operations may end up shorter
            // than count.
            m_operations.emplace_back(static_cast<OperationMetadata*>(record.release()));
        }
    }
    // Older records end after the operations; the trigger and tracepoint sets are then left as
    // they were.
    if (version < c_versionMsgTriggers) {
        return 0;
    }
    // The triggers must be read first, as serialize_i writes them first; if that fails, the
    // tracepoints are not attempted.
    return readSet(s, m_triggerNames) && readSet(s, m_tracepointNames) ? 0 : -1;
}

std::ostream& operator<<(std::ostream& os, const OperationMetadata& op) {
    os << "Operation Meta: Name = " << op.getName() << ", Operation = " << op.getOperation()
       << ", Size = " << op.getSize();
    // Left out when empty, which covers both a record stored with an empty tag and one from a
    // version without tags.
    if (!op.getMsgTag().empty()) {
        os << ", Org msg tag = " << op.getMsgTag();
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const MsgMetadata& msg) {
    os << "Msg Metadata Plugin ID: " << msg.getPluginID() << std::endl;
    os << "Msg Metadata Metric ID: " << msg.getMetricID() << std::endl;
    os << "Msg Metadata MSG ID: " << msg.getMsgID() << std::endl;
    os << "Msg Metadata Switch name: " << msg.getSwitchName() << std::endl;
    os << "Msg Metadata group names: ";
    for (const auto& name : msg.groupNames()) {
        os << name << " ";
    }
    os << std::endl;
    os << "Msg Metadata Msg name: " << msg.getMsgName() << std::endl;
    for (const auto& op : msg.getOperations()) {
        os << "\t" << *op;
        // The operator for a single operation does not print its pairs, so they are added here on
        // the same line.
        for (const auto& [key, value] : op->getValues()) {
            os << ", " << key << " = " << value;
        }
        os << std::endl;
    }
    os << "Msg Metadata triggers: ";
    for (const auto& name : msg.triggerNames()) {
        os << "\t" << name;
    }
    os << std::endl;
    return os;
}

}  // namespace pwr
