/*
 * Packs raw values and texts into a growing byte buffer, reads them back in the same order, and
 * decodes key-value payloads. Writing and reading keep separate offsets, and no field types are
 * stored, so the reader must know the layout. A text is a 16-bit byte count followed by its bytes,
 * without a terminator. The payload parser works on the caller's memory and shares no state with
 * the buffer.
 */
#include "utils/serializer.h"

#include <cstring>

#include "base/log.h"

namespace pwr {

namespace {
constexpr size_t c_initialCapacity = 128;
constexpr size_t c_maxTextLength = 0xFFFF;
}  // namespace

Serializer::Serializer(size_t size) : m_buffer(size, '\0') {}

Serializer::Serializer(const std::vector<char>& bytes) : m_buffer(bytes) {}

void Serializer::grow_i(size_t n) {
    while (space_avail_i() < n) {
        // An empty buffer needs a starting size, since doubling zero would loop forever. Writing
        // 200 bytes into one goes through 128 to 256.
        m_buffer.resize(m_buffer.empty() ? c_initialCapacity : m_buffer.size() * 2, '\0');
    }
}

void Serializer::write_to(const void* data, size_t n) {
    if (data == nullptr || n == 0) {
        return;
    }
    grow_i(n);
    std::memcpy(m_buffer.data() + m_writeOffset, data, n);
    m_writeOffset += n;
}

size_t Serializer::read_from(void* data, size_t n) {
    // A read is all or nothing: when too few bytes remain, neither the offset nor the target
    // changes.
    if (n == 0 || data_avail_i() < n) {
        return 0;
    }
    std::memcpy(data, m_buffer.data() + m_readOffset, n);
    m_readOffset += n;
    return n;
}

void Serializer::write_to(const std::string& text) {
    // Longer texts are cut so that the count fits 16 bits and matches the bytes written; 65536
    // would otherwise wrap to 0.
    const uint16_t length = static_cast<uint16_t>(text.size() < c_maxTextLength ? text.size() : c_maxTextLength);
    write_to(&length, sizeof(length));
    write_to(text.data(), length);
}

size_t Serializer::read_from(std::string& text) {
    uint16_t length = 0;
    // Zero is returned for a stored empty text as well as for a missing length; readString tells
    // the two apart.
    if (read_from(&length, sizeof(length)) == 0 || length == 0) {
        return 0;
    }
    if (data_avail_i() < length) {
        return 0;
    }
    text.append(m_buffer.data() + m_readOffset, length);
    m_readOffset += length;
    return length;
}

bool Serializer::readString(std::string& text) {
    if (data_avail_i() < sizeof(uint16_t)) {
        return false;
    }
    uint16_t length = 0;
    // Peeks without moving the offset, because read_from reads the length again. It returns 0 when
    // the body is short, which then differs from this length.
    std::memcpy(&length, m_buffer.data() + m_readOffset, sizeof(length));
    if (length == 0) {
        m_readOffset += sizeof(length);
        return true;
    }
    return read_from(text) == length;
}

void Serializer::rewind_read(size_t n) {
    if (n > m_readOffset) {
        PW_LOG(PW_LOG_WARNING, "WARNING: trying to rewind %zu bytes, but only %zu bytes actually read!\n", n,
               static_cast<size_t>(m_readOffset));
        return;
    }
    m_readOffset -= n;
}

std::vector<char>& Serializer::get_buffer() {
    // Drops the unused tail. The caller gets the live buffer, not a copy, so later writes change
    // it.
    m_buffer.resize(m_writeOffset);
    m_buffer.shrink_to_fit();
    return m_buffer;
}

char* Serializer::read_string(const char* source, size_t n) {
    if (source == nullptr) {
        return nullptr;
    }
    // The caller releases this with delete[]. Exactly n bytes are copied, zeros included, so the
    // source must hold that many.
    char* copy = new char[n + 1];
    std::memcpy(copy, source, n);
    copy[n] = '\0';
    return copy;
}

namespace {

// Reads a u16 length at `offset`; false when fewer than 2 bytes remain.
bool readLength(const unsigned char* bytes, size_t size, size_t offset, uint16_t& length) {
    // The subtraction needs offset <= size; the parser keeps this by checking each length before
    // stepping over it.
    if (size - offset < sizeof(uint16_t)) {
        return false;
    }
    std::memcpy(&length, bytes + offset, sizeof(length));
    return true;
}

int kvWarning(const char* text) {
    PW_LOGS(PW_LOG_WARNING) << text << std::endl;
    return -1;
}

}  // namespace

int parseHXKeyValuePayload(const hx_key_value_payload* payload, size_t size,
                           std::map<std::string, std::string>& pairs) {
    if (payload == nullptr) {
        return -1;
    }
    if (size < sizeof(uint16_t)) {
        return kvWarning("hx_key_value_payload is smaller than its header...Ignoring!");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload);
    uint16_t count = 0;
    std::memcpy(&count, bytes, sizeof(count));
    if (count == 0) {
        return kvWarning("hx_key_value_payload contains no key-value pairs...Ignoring!");
    }
    size_t offset = sizeof(uint16_t);
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t keyLength = 0;
        if (!readLength(bytes, size, offset, keyLength)) {
            return kvWarning("hx_key_value_payload truncated before a key header...Ignoring!");
        }
        offset += sizeof(uint16_t);
        if (keyLength > size - offset) {
            return kvWarning("hx_key_value_payload key length exceeds payload...Ignoring!");
        }
        if (keyLength == 0) {
            return kvWarning("Received a pathValuePair with path of zero length...Ignoring!");
        }
        // Stored lengths include a final terminator byte, which is dropped: 3 yields two
        // characters and 1 yields an empty key. Zero is refused above because subtracting one
        // would wrap.
        std::string key(reinterpret_cast<const char*>(bytes + offset), keyLength - 1u);
        offset += keyLength;
        uint16_t valueLength = 0;
        if (!readLength(bytes, size, offset, valueLength)) {
            return kvWarning("hx_key_value_payload truncated before a value header...Ignoring!");
        }
        offset += sizeof(uint16_t);
        if (valueLength > size - offset) {
            return kvWarning("hx_key_value_payload value length exceeds payload...Ignoring!");
        }
        if (valueLength == 0) {
            return kvWarning("Received a pathValuePair with value of zero length...Ignoring!");
        }
        // A repeated key keeps its last value. Pairs stored before a later failure stay in the
        // map, even though -1 is returned.
        pairs[std::move(key)] = std::string(reinterpret_cast<const char*>(bytes + offset), valueLength - 1u);
        offset += valueLength;
    }
    return 0;
}

}  // namespace pwr
