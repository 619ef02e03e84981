/*
 * Writes a record as its tag and then its body, and reads one back by making an object of the
 * tagged kind and letting its deserialize_i fill it from the same stream. A failed read returns
 * null and leaves the stream wherever it stopped, so a caller cannot simply carry on with the next
 * record.
 */
#include "system/metadata.h"

#include <iostream>

#include "base/log_mute.h"

#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/record_io.h"
#include "system/system_metadata.h"

namespace pwr {

void Metadata::serialize(Serializer& s) const {
    writeValue(s, static_cast<uint32_t>(m_type));
    serialize_i(s);
}

std::unique_ptr<Metadata> Metadata::deserialize(Serializer& s, unsigned int version) {
    uint32_t tag = 0;
    if (!readValue(s, tag)) {
        return nullptr;
    }
    std::unique_ptr<Metadata> record;
    switch (tag) {
        // The -1 ids only stand in until deserialize_i reads the real ones.
        case METADATA_MSG: record = std::make_unique<MsgMetadata>(-1, -1, -1); break;
        case METADATA_METRIC: record = std::make_unique<MetricMetadata>(-1, -1); break;
        case METADATA_SYSTEM: record = std::make_unique<SystemMetadata>(); break;
        case METADATA_OPERATION: record = std::make_unique<OperationMetadata>("", "", 0); break;
        case METADATA_COLLECTOR: record = std::make_unique<CollectorMetadata>(); break;
        default:
            if (!logMuted()) {
                std::cerr << "ERROR: unsupported Metadata Data Type " << static_cast<int32_t>(tag) << std::endl;
            }
            return nullptr;
    }
    if (record->deserialize_i(s, version) != 0) {
        return nullptr;
    }
    return record;
}

}  // namespace pwr
