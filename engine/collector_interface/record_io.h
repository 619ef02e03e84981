// Encoders of the record stream: the binary form ("qv-bin": a type code, then
// packed little-endian fields) and the text form ("qv-text": one line per
// record). They only append to the caller's stream and share no state.
#pragma once

#include <cstddef>
#include <sstream>

#include "record_types.h"

namespace custom_io {

// Longest string the binary form carries; longer strings are cut to this many
// bytes so the u16 length always matches the bytes that follow.
constexpr std::size_t kMaxBinaryStringBytes = 65535;

// Appends the binary form of `record`. Throws std::out_of_range when a
// rec_utc_t collector type or time scale does not fit its one-byte field
// (0 to 255), and std::bad_variant_access for a valueless variant.
void write_record(std::ostringstream& out, const RecordVariant& record);

// Appends the text form of `record`, newline included. Leaves the stream's
// formatting state as it found it.
void write_record_debug(std::ostringstream& out, const RecordVariant& record);

// The record encoder handed to the file writer: binary or text form.
void save_callback(std::ostringstream& out, const RecordVariant& record, bool binary);

}  // namespace custom_io
