// The "bin" output format: every metric sample of a collection as compact
// length-prefixed typed messages ("<base>.hxbin", or "<base>_<n>.hxbin" per
// flush in continuous mode). Texts and descriptors are stored once and named
// elsewhere by 16-bit indices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/writer_plugin.h"
#include "binarywriter_plugin/pending_samples.h"
#include "entity/topology_entity_names.h"
#include "writer_plugins/bulk_memory.h"

namespace pwr {
class AttributeValueManager;
class Data;
class DataDescriptor;
class DataElement;

namespace bin {

enum MsgType : std::uint32_t {
    StringStoreMeta = 0,
    SystemMeta = 1,
    DescriptorMeta = 2,
    MetricMeta = 3,
    MetricData = 4,
};

}  // namespace bin
}  // namespace pwr

class BinaryWriter : public WriterPlugin {
public:
    class Impl;

    BinaryWriter();
    ~BinaryWriter() override;

    // Starts afresh for `outputBase`: new indices; continuous files go on with the process's numbers.
    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int flushContinuousResults(const pwr::SystemMetadata& metadata) override;
    using WriterPlugin::writeMessage;
    int writeMessage(const pwr::SystemMessage& message) override;
    // 0, or 1 when a sampled value names a descriptor that is none.
    int writeMessage(const pwr::Metric& metric) override;

private:
    static constexpr std::size_t c_keptBlockBytes = 64u << 20;

    // Declared first, so it outlives the buffers of m_impl that give their blocks back to it.
    hxwriters::BlockCache m_blocks{c_keptBlockBytes};
    std::unique_ptr<Impl> m_impl;
};

class BinaryWriter::Impl {
public:
    // Bytes of one message type in chunks, so they grow without being moved. The
    // chunks double from 64 KiB to 2 MiB: a type with few messages takes little
    // memory, one with many fills large pages.
    class PendingBytes {
    public:
        // Blocks of 2 MiB come from the cache, when there is one, and go back to it.
        explicit PendingBytes(hxwriters::BlockCache* cache) : m_cache(cache) {}
        ~PendingBytes();
        PendingBytes(PendingBytes&&) noexcept = default;
        PendingBytes& operator=(PendingBytes&& other) noexcept;
        PendingBytes(const PendingBytes&) = delete;
        PendingBytes& operator=(const PendingBytes&) = delete;

        void append(const std::uint8_t* data, std::size_t size);
        void append(const std::vector<std::uint8_t>& bytes) { append(bytes.data(), bytes.size()); }
        // `size` contiguous bytes at the end, to be filled by the caller.
        std::uint8_t* extend(std::size_t size);
        void addPieces(std::vector<std::pair<const char*, std::size_t>>& pieces) const;

    private:
        struct Chunk {
            hxwriters::Block bytes;
            std::size_t size = 0;
            std::size_t capacity = 0;
        };
        void addChunk_i(std::size_t atLeast);
        void giveBack_i();

        hxwriters::BlockCache* m_cache;
        std::vector<Chunk> m_chunks;
    };

    // Without a block cache every buffer takes fresh memory.
    Impl(const std::string& outputBase, bool continuous, hxwriters::BlockCache* blocks = nullptr);
    // With the pending samples' memory budget and block size given (small ones let them spill).
    Impl(const std::string& outputBase, bool continuous, hxwriters::BlockCache* blocks, std::size_t sampleBudget,
         std::size_t sampleBlockSize);

    int writeMessage(const pwr::SystemMessage& message);
    int writeMessage(const pwr::Metric& metric);
    int fini();
    int flushContinuousResults(const pwr::SystemMetadata& metadata);

    unsigned short getStringStoreIdx_i(const std::string& text);
    unsigned short getDescriptorIdx_i(const pwr::DataDescriptor* descriptor);
    void createStringStoreMeta_i(const std::string& text, unsigned short index);
    void createDescriptorMeta_i(const pwr::DataDescriptor* descriptor, unsigned short index);
    void createSystemMeta_i(const pwr::SystemMetadata& metadata);
    // 0 when the file was written.
    int flushResults_i(const pwr::SystemMetadata* metadata, bool continuous);

private:
    std::string m_outputBase;
    bool m_continuous;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    halvorix::TopologyEntityNames m_entityNames;  // tells apart the cores of each package
    float m_clockFreqMHz = 0.0f;
    double m_tickFactor = 0.0;
    unsigned short m_nextStringIdx = 0;
    std::map<std::string, unsigned short> m_stringIndices;
    unsigned short m_nextDescriptorIdx = 0;
    std::map<const pwr::DataDescriptor*, unsigned short> m_descriptorIndices;
    std::vector<std::uint8_t> m_templates[pwr::bin::MetricData];
    hxwriters::BlockCache* m_blocks;
    // Pending bytes by message type, written in this order, then the samples.
    std::vector<PendingBytes> m_pending;
    std::size_t m_sampleBudget;
    std::size_t m_sampleBlockSize;
    hxbin::PendingSamples m_samples;
    std::set<std::uint32_t> m_metricsWithMetadataSent;
    // The last sample's duration in ticks and in microseconds, its table (its metadata
    // is sent) and its name with its text index, as consecutive samples mostly share them.
    bool m_haveLastDuration = false;
    std::uint64_t m_lastDurationTicks = 0;
    std::uint64_t m_lastDurationMicros = 0;
    bool m_haveLastTable = false;
    std::uint32_t m_lastTable = 0;
    bool m_haveLastName = false;
    std::string m_lastName;
    unsigned short m_lastNameIdx = 0;
    bool m_warnedLongText = false;
    bool m_warnedIndices = false;
};
