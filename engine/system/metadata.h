// Self-describing records of the result file's metadata section: a u32 type
// tag followed by the record's body. The base writes the tag and, when
// reading, builds the record kind that the tag names.
#pragma once

#include <cstdint>
#include <memory>

namespace pwr {

class Serializer;

enum MetadataType : uint32_t {
    METADATA_MSG = 0,
    METADATA_METRIC = 1,
    METADATA_SYSTEM = 2,
    METADATA_OPERATION = 3,
    METADATA_COLLECTOR = 4,
};

// Packed engine versions (major << 16 | minor << 8 | patch) at which record
// layouts changed.
constexpr unsigned c_versionOperationTag = 0x20200;    // 2.2.0
constexpr unsigned c_versionMsgTriggers = 0x20301;     // 2.3.1
constexpr unsigned c_versionOperationPairs = 0x7E80300;  // 2024.3.0

class Metadata {
public:
    explicit Metadata(MetadataType type) : m_type(type) {}
    virtual ~Metadata() = default;

    virtual int getPluginID() const { return -1; }
    virtual void serialize_i(Serializer& s) const = 0;
    virtual int deserialize_i(Serializer& s, unsigned int version) = 0;

    MetadataType getType() const { return m_type; }

    void serialize(Serializer& s) const;
    // One record, or null at the end of the data or for a record that cannot
    // be read.
    static std::unique_ptr<Metadata> deserialize(Serializer& s, unsigned int version);

protected:
    Metadata(const Metadata&) = default;
    Metadata& operator=(const Metadata&) = default;

private:
    MetadataType m_type;
};

}  // namespace pwr
