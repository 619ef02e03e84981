// The .hxbin writer: messages are made by overwriting the fields of a prebuilt
// template per message type and appending it to that type's pending bytes,
// samples go to the pending samples; a flush writes the pending bytes of all
// types, in type order, and the samples last, into one file.
#include "binarywriter_plugin/binary_writer.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "binarywriter_plugin/little_endian.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "jsonwriter_plugin/json_routines.h"
#include "jsonwriter_plugin/sample_number.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "writer/continuous_file_numbers.h"
#include "writer/text_message.h"

namespace {

constexpr const char* c_extension = ".hxbin";
// Two bytes of payload length, then one byte of message type. The length counts only what follows
// these three bytes.
constexpr std::size_t c_headerSize = 3;
// The messages other than samples, by type (samples are made by the pending samples).
constexpr std::size_t c_templateSizes[pwr::bin::MetricData] = {7, 67, 9, 23};
// The longest text whose message length (text + 4) still fits the 16-bit header.
constexpr std::size_t c_maxTextLength = 65531;
// The largest length that the 16-bit header field can hold; metric metadata is cut to stay within
// it.
constexpr std::size_t c_maxPayload = 65535;
// Lives as long as the program, so a sample without a name can point at it just as others point at
// a stored name.
const std::string c_noName;

// Nothing is grown or checked here: `bytes` must already reach past offset plus the size of T. The
// type of `value` decides how many bytes are written, which is why callers cast to the exact field
// width.
template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    hxbin::putLittleEndian(bytes.data() + offset, value);
}

// Payload fields are given by their offset after the 3-byte header.
template <typename T>
void putField(std::vector<std::uint8_t>& bytes, std::size_t payloadOffset, T value) {
    put(bytes, c_headerSize + payloadOffset, value);
}

// Takes the payload length without the header. The cast keeps only the low 16 bits, so callers
// limit the length first; the longest text gives 65531 + 4 = 65535, which just fits.
void setLength(std::vector<std::uint8_t>& bytes, std::size_t payloadLength) {
    put(bytes, 0, static_cast<std::uint16_t>(payloadLength));
}

// Grows the vector by exactly the size of T, so the argument's type fixes the width of the entry.
// An unsigned short index adds two bytes.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value) {
    const std::size_t offset = bytes.size();
    bytes.resize(offset + sizeof(T));
    put(bytes, offset, value);
}

}  // namespace

BinaryWriter::Impl::PendingBytes::~PendingBytes() { giveBack_i(); }

// The old chunks go back to the cache they came from before m_cache is overwritten. Without the
// self check, assigning an object to itself would throw away its own bytes.
BinaryWriter::Impl::PendingBytes& BinaryWriter::Impl::PendingBytes::operator=(PendingBytes&& other) noexcept {
    if (this != &other) {
        giveBack_i();
        m_cache = other.m_cache;
        m_chunks = std::move(other.m_chunks);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly; the source's
        // destructor then has no chunk left to hand back.
        other.m_chunks.clear();
    }
    return *this;
}

// Only chunks of exactly the large page size are handed to the cache, the same test by which
// addChunk_i takes them from it. Smaller or larger chunks are simply dropped with the list.
void BinaryWriter::Impl::PendingBytes::giveBack_i() {
    for (Chunk& chunk : m_chunks) {
        if (chunk.capacity == hxwriters::c_largePageSize && m_cache != nullptr) {
            m_cache->giveLarge(std::move(chunk.bytes));
        }
    }
    m_chunks.clear();
}

// Capacities start at 64 KiB and double (64, 128, 256 KiB and so on) up to the large page size, so
// a type with few messages stays small. A larger `atLeast` overrides that cap for one chunk; the
// doubling of the next is capped again.
void BinaryWriter::Impl::PendingBytes::addChunk_i(std::size_t atLeast) {
    constexpr std::size_t c_firstChunk = std::size_t{64} << 10;
    std::size_t capacity =
        m_chunks.empty() ? c_firstChunk : std::min(2 * m_chunks.back().capacity, hxwriters::c_largePageSize);
    capacity = std::max(capacity, atLeast);
    hxwriters::Block bytes =
        capacity == hxwriters::c_largePageSize && m_cache != nullptr ? m_cache->takeLarge()
                                                                     : hxwriters::allocateBlock(capacity);
    m_chunks.push_back(Chunk{std::move(bytes), 0, capacity});
}

// Fills the last chunk to its end and continues in a new one, so a message may be split. With 40
// bytes free, 100 bytes go in as 40 and 60. The file still has them in one run, because the chunks
// are written in order.
void BinaryWriter::Impl::PendingBytes::append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (m_chunks.empty() || m_chunks.back().size == m_chunks.back().capacity) {
            addChunk_i(0);
        }
        Chunk& chunk = m_chunks.back();
        const std::size_t n = std::min(size, chunk.capacity - chunk.size);
        std::memcpy(chunk.bytes.get() + chunk.size, data, n);
        chunk.size += n;
        data += n;
        size -= n;
    }
}

// Unlike append, this returns one unbroken range: if the last chunk has too little room, its tail
// stays unused and a new chunk is started. The size is counted at once, so the caller must fill
// all of it before the bytes are written out.
std::uint8_t* BinaryWriter::Impl::PendingBytes::extend(std::size_t size) {
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().size < size) {
        addChunk_i(size);
    }
    Chunk& chunk = m_chunks.back();
    auto* out = reinterpret_cast<std::uint8_t*>(chunk.bytes.get() + chunk.size);
    chunk.size += size;
    return out;
}

// The pieces only point into the chunks, so this object must stay alive and unchanged until they
// are written. Each piece ends at the chunk's used size, which leaves out any tail that extend
// skipped.
void BinaryWriter::Impl::PendingBytes::addPieces(std::vector<std::pair<const char*, std::size_t>>& pieces) const {
    for (const Chunk& chunk : m_chunks) {
        if (chunk.size > 0) {
            pieces.emplace_back(chunk.bytes.get(), chunk.size);
        }
    }
}

BinaryWriter::BinaryWriter() : WriterPlugin("c3b1f91c-4a80-11e9-8261-001e67ca31ce") {
    addCapability(new pwr::WriterPluginCapability({}, "bin", "Write data in a proprietary binary format (.hxbin)",
                                                  ".hxbin", true));
}

BinaryWriter::~BinaryWriter() = default;

int BinaryWriter::init(const std::string& outputBase, bool continuous) {
    // The earlier run's state is destroyed first, so its large blocks are back in m_blocks before
    // the new state asks for any. Whatever that run had not written is lost here.
    m_impl.reset();
    m_impl = std::make_unique<Impl>(outputBase, continuous, &m_blocks);
    return 0;
}

int BinaryWriter::fini() { return m_impl ? m_impl->fini() : 0; }

// The result is the reverse of fini's: 1 means success and 0 a failed write. A call before init
// has nothing to write and also gives 1.
int BinaryWriter::flushContinuousResults(const pwr::SystemMetadata& metadata) {
    return m_impl ? m_impl->flushContinuousResults(metadata) : 1;
}

int BinaryWriter::writeMessage(const pwr::SystemMessage& message) {
    return m_impl ? m_impl->writeMessage(message) : 0;
}

int BinaryWriter::writeMessage(const pwr::Metric& metric) { return m_impl ? m_impl->writeMessage(metric) : 0; }

BinaryWriter::Impl::Impl(const std::string& outputBase, bool continuous, hxwriters::BlockCache* blocks)
    : Impl(outputBase, continuous, blocks, hxbin::PendingSamples::c_defaultBudget, hxwriters::c_largePageSize) {}

BinaryWriter::Impl::Impl(const std::string& outputBase, bool continuous, hxwriters::BlockCache* blocks,
                         std::size_t sampleBudget, std::size_t sampleBlockSize)
    : m_outputBase(outputBase),
      m_continuous(continuous),
      m_blocks(blocks),
      m_sampleBudget(sampleBudget),
      m_sampleBlockSize(sampleBlockSize),
      m_samples(blocks, sampleBudget, sampleBlockSize) {
    // One list per message type, indexed by the type's value. flushResults_i relies on this order
    // when it lays out the file.
    for (std::size_t type = 0; type < pwr::bin::MetricData; ++type) {
        m_pending.emplace_back(m_blocks);
    }
    // The type byte is set once and stays, since setLength touches bytes 0 and 1 only and putField
    // starts at byte 3. Later messages just overwrite the fields around it.
    for (std::uint32_t type = 0; type < pwr::bin::MetricData; ++type) {
        m_templates[type].assign(c_templateSizes[type], 0);
        m_templates[type][2] = static_cast<std::uint8_t>(type);
    }
}

// Only a pointer to the metadata is kept, and fini reads the time stamps and names through it, so
// the metadata must outlive the run. The remembered duration is dropped because it was converted
// with the previous clock frequency.
int BinaryWriter::Impl::writeMessage(const pwr::SystemMessage& message) {
    m_systemMetadata = &message.getSystemMetadata();
    m_entityNames.reset(*m_systemMetadata);
    m_clockFreqMHz = m_systemMetadata->clockFreqMHz;
    m_tickFactor = jsonwriter::microsPerTick(m_clockFreqMHz);
    m_haveLastDuration = false;
    return 0;
}

// Returns the text's index, storing the text on first use. Index 0 means "none" and is not handed
// out: the counter is raised before use and stops at 0xFFFF, as one more step would wrap it to 0.
// The warning flag is shared with the descriptor indices, so it is logged once for both.
unsigned short BinaryWriter::Impl::getStringStoreIdx_i(const std::string& text) {
    const auto found = m_stringIndices.find(text);
    if (found != m_stringIndices.end() && found->second != 0) {
        return found->second;
    }
    if (m_nextStringIdx == 0xFFFF) {
        if (!m_warnedIndices) {
            PW_LOG(2, "WARNING: Binary writer plugin ran out of text indices; further texts are written as none\n");
            m_warnedIndices = true;
        }
        return 0;
    }
    const unsigned short index = ++m_nextStringIdx;
    m_stringIndices[text] = index;
    createStringStoreMeta_i(text, index);
    return index;
}

// The payload is index, length and the text's bytes. "GPU" gives a payload of 4 + 3 = 7 and a
// message of 10 bytes. Only the stored bytes are cut for a long text; the index map keeps the
// whole text, so two long texts that differ only near their end still get separate indices.
void BinaryWriter::Impl::createStringStoreMeta_i(const std::string& text, unsigned short index) {
    std::size_t length = text.size();
    if (length > c_maxTextLength) {
        if (!m_warnedLongText) {
            PW_LOG(2, "WARNING: Binary writer plugin cut a text of %zu bytes to %zu bytes\n", length, c_maxTextLength);
            m_warnedLongText = true;
        }
        length = c_maxTextLength;
    }
    std::vector<std::uint8_t>& message = m_templates[pwr::bin::StringStoreMeta];
    putField(message, 0, static_cast<std::uint16_t>(index));
    putField(message, 2, static_cast<std::uint16_t>(length));
    setLength(message, length + 4);
    PendingBytes& pending = m_pending[pwr::bin::StringStoreMeta];
    pending.append(message);
    pending.append(reinterpret_cast<const std::uint8_t*>(text.data()), length);
}

// Descriptors are told apart by address, not by content: two equal ones get two indices, and each
// must stay at its address while the indices are in use. Numbering and exhaustion work as for
// texts.
unsigned short BinaryWriter::Impl::getDescriptorIdx_i(const pwr::DataDescriptor* descriptor) {
    if (descriptor == nullptr) {
        return 0;
    }
    const auto found = m_descriptorIndices.find(descriptor);
    if (found != m_descriptorIndices.end() && found->second != 0) {
        return found->second;
    }
    if (m_nextDescriptorIdx == 0xFFFF) {
        if (!m_warnedIndices) {
            PW_LOG(2, "WARNING: Binary writer plugin ran out of descriptor indices; further descriptors are written as none\n");
            m_warnedIndices = true;
        }
        return 0;
    }
    const unsigned short index = ++m_nextDescriptorIdx;
    m_descriptorIndices[descriptor] = index;
    createDescriptorMeta_i(descriptor, index);
    return index;
}

void BinaryWriter::Impl::createDescriptorMeta_i(const pwr::DataDescriptor* descriptor, unsigned short index) {
    std::string attribute;
    jsonwriter::getFirstDataAttributeAsString(descriptor, &attribute);
    // Texts first, so no message refers to a text that comes later in the file.
    const unsigned short attributeIdx = getStringStoreIdx_i(attribute);
    const unsigned short nameIdx = getStringStoreIdx_i(descriptor->getName());
    std::vector<std::uint8_t>& message = m_templates[pwr::bin::DescriptorMeta];
    putField(message, 0, static_cast<std::uint16_t>(index));
    putField(message, 2, static_cast<std::uint16_t>(attributeIdx));
    putField(message, 4, static_cast<std::uint16_t>(nameIdx));
    // Three 16-bit indices make the 6 bytes of payload.
    setLength(message, 6);
    m_pending[pwr::bin::DescriptorMeta].append(message);
}

// Runs at flush time, so the stop time and duration are those known then. The texts it names
// become pending string messages, which is why it must run before the flush takes the pending
// bytes.
void BinaryWriter::Impl::createSystemMeta_i(const pwr::SystemMetadata& metadata) {
    std::vector<std::uint8_t>& message = m_templates[pwr::bin::SystemMeta];
    putField(message, 0, static_cast<std::uint64_t>(metadata.startTsc));
    putField(message, 8, static_cast<std::uint64_t>(metadata.stopTsc));
    putField(message, 16, static_cast<float>(metadata.getCollectionDurationSec()));
    const pwr::CPUMetadata* cpu = metadata.getCPUMetadata();
    // Without CPU metadata no system message is queued. The fields set above stay in the template
    // and are overwritten by the next call.
    if (cpu == nullptr) {
        return;
    }
    // These four values are written in their own declared types. The offsets leave four bytes for
    // each, so a wider type would spill into the next field.
    putField(message, 20, cpu->hfmFreqMHz);
    putField(message, 24, cpu->lfmFreqMHz);
    putField(message, 28, cpu->baseOperatingFreqMHz);
    putField(message, 32, cpu->busFreqMHz);
    putField(message, 36, static_cast<std::uint32_t>(cpu->platformId));
    putField(message, 40, getStringStoreIdx_i(metadata.platformName));
    putField(message, 42, getStringStoreIdx_i(metadata.getFormattedCPUCodeName()));
    putField(message, 44, getStringStoreIdx_i(metadata.getCPUNativeModelName(cpu->model)));
    putField(message, 46, getStringStoreIdx_i(metadata.getFormattedPCHDeviceNamesStr(metadata.platformName)));
    putField(message, 48, getStringStoreIdx_i(metadata.hostName));
    const pwr::TopTree& topology = cpu->getCPUTopology();
    putField(message, 50, static_cast<std::uint16_t>(topology.getNumPackages()));
    putField(message, 52, static_cast<std::uint16_t>(topology.getNumModules()));
    putField(message, 54, static_cast<std::uint16_t>(topology.getNumCores()));
    putField(message, 56, static_cast<std::uint16_t>(topology.getNumThreads()));
    // Looked up before osType, so a new OS name gets the lower index. The same index goes into
    // both offset 60 and offset 62, the last field of the 64-byte payload.
    const unsigned short osName = getStringStoreIdx_i(metadata.osName);
    putField(message, 62, osName);
    putField(message, 58, getStringStoreIdx_i(metadata.osType));
    putField(message, 60, osName);
    setLength(message, 64);
    m_pending[pwr::bin::SystemMeta].append(message);
}

// Turns each element of the batch into one sample, queuing beforehand any descriptor, metric and
// text messages it refers to. An element whose number cannot be made ends the call with 1; samples
// already added from the same batch stay pending.
int BinaryWriter::Impl::writeMessage(const pwr::Metric& metric) {
    const pwr::Metric::MetricType type = metric.getMetricType();
    const pwr::Quantity* quantity = metric.getQuantity();
    const bool noDuration = jsonwriter::withoutDuration(type, quantity);
    const pwr::Metric::DataPoint& batch = metric.getData();
    const std::uint32_t tableId = metric.getMetricContainerId();
    // Declared outside the loop over the elements because `name` may point at it until the sample
    // is added.
    std::string state;
    for (const pwr::DataElement* element : batch.elements) {
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const unsigned short descriptorIdx = descriptor != nullptr ? getDescriptorIdx_i(descriptor) : 0;
        // A sampled delta is named by its state, the others by their entity.
        const std::string* name = &c_noName;
        if (type == pwr::Metric::SampledDelta) {
            if (descriptor != nullptr) {
                state = jsonwriter::getState(element, false);
                name = &state;
            }
        } else if (const pwr::EntityHandle* entity = element->getEntity(); entity != nullptr) {
            name = &m_entityNames.nameOf(*entity);
        }
        // Neighbouring elements often share a duration, so the tick conversion is repeated only
        // when the tick count changes.
        if (!noDuration && (!m_haveLastDuration || element->getDuration() != m_lastDurationTicks)) {
            m_lastDurationTicks = element->getDuration();
            m_lastDurationMicros = jsonwriter::ticksToMicros(m_lastDurationTicks, m_clockFreqMHz);
            m_haveLastDuration = true;
        }
        // Metrics without a duration use 1, both in computing the number and in the sample's
        // duration field.
        const std::uint64_t duration = noDuration ? 1 : m_lastDurationMicros;

        const jsonwriter::SampleNumber sampled =
            jsonwriter::sampleNumber(type, element->getValue(), static_cast<double>(duration), m_tickFactor);
        if (sampled.source == jsonwriter::SampleNumber::Source::NotDescriptor) {
            PW_LOG(2, "WARNING: Binary writer plugin failed to retrieve descriptor\n");
            return 1;
        }
        const double number = sampled.value;

        // A run of elements from one table skips the set lookup. For the others, insert reports
        // true only the first time a table id is seen, so its metadata is queued once.
        const bool metadataSent = m_haveLastTable && m_lastTable == tableId;
        m_haveLastTable = true;
        m_lastTable = tableId;
        if (!metadataSent && m_metricsWithMetadataSent.insert(tableId).second) {
            std::vector<std::uint8_t> message = m_templates[pwr::bin::MetricMeta];
            putField(message, 0, tableId);
            // The feature tag (the constructor's fourth argument), as in the JSON files.
            putField(message, 4, getStringStoreIdx_i(metric.getFeatureSwitchTag()));
            putField(message, 6, getStringStoreIdx_i(metric.getName()));
            putField(message, 8, getStringStoreIdx_i(jsonwriter::getTypeString(type)));
            const unsigned short quantityName = quantity != nullptr ? getStringStoreIdx_i(quantity->toQuantityString()) : 0;
            const unsigned short units =
                quantity == nullptr ? 0
                : type == pwr::Metric::SampledResidency ? getStringStoreIdx_i(jsonwriter::c_residencyUnits)
                                                        : getStringStoreIdx_i(quantity->toUnitsString());
            putField(message, 10, quantityName);
            putField(message, 12, units);
            putField(message, 14, static_cast<std::uint16_t>(quantity != nullptr ? 1 : 0));
            // Entries beyond what the 16-bit length can hold are left out.
            const auto& combos = metric.getEntityDescriptorCombinations();
            const auto& states = metric.getFiniteSetValues();
            // After the 20 fixed bytes, a combination takes 4 bytes and a state 2, and
            // combinations have priority. At most (65535 - 20) / 4 = 16378 combinations fit; they
            // use 65512 bytes, and the 3 left hold one state.
            std::size_t comboCount = std::min(combos.size(), (c_maxPayload - 20) / 4);
            std::size_t stateCount = std::min(states.size(), (c_maxPayload - 20 - 4 * comboCount) / 2);
            if (comboCount < combos.size() || stateCount < states.size()) {
                PW_LOG(2, "WARNING: Binary writer plugin left out metadata entries of %s\n", metric.getName().c_str());
            }
            std::vector<std::uint8_t> entries;
            for (std::size_t i = 0; i < comboCount; ++i) {
                const pwr::EntityHandle* comboEntity = combos[i].entity;
                append(entries, getStringStoreIdx_i(comboEntity != nullptr ? m_entityNames.nameOf(*comboEntity) : std::string()));
                append(entries, getDescriptorIdx_i(combos[i].descriptor));
            }
            for (std::size_t i = 0; i < stateCount; ++i) {
                std::string text;
                states[i].toFormattedString(text);
                append(entries, getStringStoreIdx_i(text));
            }
            // The counts after the cut are stored, so they match the entries that follow. With 10
            // combinations and 3 states the payload is 20 + 40 + 6 = 66 bytes.
            putField(message, 16, static_cast<std::uint16_t>(comboCount));
            putField(message, 18, static_cast<std::uint16_t>(stateCount));
            setLength(message, 20 + 4 * comboCount + 2 * stateCount);
            PendingBytes& pending = m_pending[pwr::bin::MetricMeta];
            pending.append(message);
            pending.append(entries);
        }

        // Compares the text itself, since `state` is reused at the same address. A repeated name
        // keeps its index without a search in the map.
        if (!m_haveLastName || *name != m_lastName) {
            m_lastNameIdx = getStringStoreIdx_i(*name);
            m_lastName = *name;
            m_haveLastName = true;
        }
        // Duration and number are narrowed to float, which holds whole numbers exactly only up to
        // 16777216; 16777217 is stored as 16777216.
        m_samples.add(batch.timestamp, static_cast<float>(duration), tableId, m_lastNameIdx, descriptorIdx,
                      static_cast<float>(number));
    }
    return 0;
}

// In continuous mode the files come from flushContinuousResults alone, so nothing is written here.
int BinaryWriter::Impl::fini() {
    if (m_continuous) {
        return 0;
    }
    return flushResults_i(m_systemMetadata, false);
}

int BinaryWriter::Impl::flushContinuousResults(const pwr::SystemMetadata& metadata) {
    return flushResults_i(&metadata, true) == 0 ? 1 : 0;
}

// Output base "run" gives "run.hxbin", or "run_3.hxbin" for continuous file number 3. The index
// maps and the set of described tables are left alone, so numbering carries on from one file to
// the next.
int BinaryWriter::Impl::flushResults_i(const pwr::SystemMetadata* metadata, bool continuous) {
    const uint64_t number = continuous ? pwr::nextContinuousFileNumber(c_extension) : 0;
    const std::string path =
        continuous ? m_outputBase + "_" + std::to_string(number) + c_extension : m_outputBase + c_extension;
    if (metadata != nullptr) {
        createSystemMeta_i(*metadata);
    }
    // The pending bytes are moved out and replaced by one empty list per type, so the writer is
    // ready for new messages whatever the write returns. `taken` must live until the write ends,
    // because the pieces point into it.
    std::vector<PendingBytes> taken;
    taken.swap(m_pending);
    for (std::size_t type = 0; type < taken.size(); ++type) {
        m_pending.emplace_back(m_blocks);
    }
    hxbin::PendingSamples samples = std::move(m_samples);
    m_samples = hxbin::PendingSamples(m_blocks, m_sampleBudget, m_sampleBlockSize);
    std::vector<std::pair<const char*, std::size_t>> pieces;
    for (const PendingBytes& pending : taken) {
        pending.addPieces(pieces);
    }
    // The samples are written only if all the metadata pieces were, so they come last in the file.
    const int result = jsonwriter::writeOutputFile(path, [&](const jsonwriter::FileSink& write) {
        return jsonwriter::writePieces(write, pieces) && samples.writeMessages(write);
    });
    if (result != 0) {
        // Kept for the next file; its own system message replaces this one.
        m_pending = std::move(taken);
        // The system message is rebuilt at each flush; keeping this one would put two into the
        // next file. The texts it queued stay, since their indices are already given out and would
        // not be queued again.
        m_pending[pwr::bin::SystemMeta] = PendingBytes(m_blocks);
        m_samples = std::move(samples);
        return result;
    }
    // The number is reported as used only after its file was written; a failed flush returns
    // before this.
    if (continuous) {
        pwr::continuousFileWritten(c_extension, number);
    }
    return 0;
}
