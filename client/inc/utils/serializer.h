// Growable little-endian byte buffer in which the engine encodes its metadata
// records for the result file and decodes them again: fixed-size values as
// their machine bytes, texts as a 16-bit length followed by the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pwr {

class Serializer {
public:
    explicit Serializer(size_t size = 0);
    explicit Serializer(const std::vector<char>& bytes);

    void write_to(const void* data, size_t n);
    size_t read_from(void* data, size_t n);

    // A text: u16 length, then its bytes. Texts longer than 65,535 bytes keep their first 65,535.
    void write_to(const std::string& text);
    // Appends the stored text to `text`; 0 for a stored empty text or a short record.
    size_t read_from(std::string& text);
    // Like read_from, but a stored empty text is a successful read.
    bool readString(std::string& text);

    void rewind_read(size_t n);

    size_t size() const { return m_writeOffset; }
    // How many bytes the reads so far have taken.
    size_t readOffset() const { return static_cast<size_t>(m_readOffset); }
    bool empty() const { return m_writeOffset == 0; }
    std::vector<char>& get_buffer();

    // A new[]-allocated, NUL-terminated copy of the first n bytes of source; null for null.
    static char* read_string(const char* source, size_t n);

private:
    void grow_i(size_t n);
    size_t space_avail_i() const { return m_buffer.size() - m_writeOffset; }
    size_t data_avail_i() const { return m_buffer.size() - m_readOffset; }

    std::vector<char> m_buffer;
    uint64_t m_writeOffset = 0;
    uint64_t m_readOffset = 0;
};

// Header of the key/value text payload of file-read records:
// u16 N, then N pairs {u16 K, key + NUL, u16 V, value + NUL}.
#pragma pack(push, 1)
struct hx_key_value_payload {
    uint16_t numPairs;
};
#pragma pack(pop)

// Decodes a payload into `pairs` (a repeated key keeps the later value);
// 0 when all pairs were decoded, -1 otherwise (pairs decoded so far stay).
int parseHXKeyValuePayload(const hx_key_value_payload* payload, size_t size,
                           std::map<std::string, std::string>& pairs);

}  // namespace pwr
