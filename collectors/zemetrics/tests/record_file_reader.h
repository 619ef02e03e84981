// Reads a binary record file back for the tests: metric descriptions
// (type 9) and metric records (type 8), fields little-endian, strings as a
// u16 length and their bytes. Any other content fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvl_data_bundle.h"

namespace zemetrics::testing {

// Turns a whole record file into vectors that a test can compare field by field. The file is
// loaded into memory first, then a cursor walks it from front to back: one type byte picks the
// layout, and the fields are taken in the order they stand in the file. Descriptions and metrics
// land in separate vectors, so typeOrder keeps how they were interleaved. Damage is a non-fatal
// test failure that ends the walk, and the caller still gets what was read.
struct RecordFile {
  std::vector<char> typeOrder;  // 'D' description, 'M' metric, in file order
  std::vector<MetricDescriptionRecord> descriptions;
  std::vector<MetricRecord> metrics;
};

class ByteCursor {
 public:
  // Keeps only a reference, so the bytes must outlive the cursor.
  explicit ByteCursor(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
  bool done() const { return m_at >= m_bytes.size(); }
  template <class T>
  T take() {
    T value{};
    if (m_at + sizeof(T) > m_bytes.size()) {
      ADD_FAILURE() << "record file ends inside a field at byte " << m_at;
      // Moving to the end makes done() true, so the reading loop stops after a cut-off field; the
      // field itself reads as zero.
      m_at = m_bytes.size();
      return value;
    }
    // Fields follow each other without padding, so the position may be misaligned for T; copying
    // the bytes avoids a misaligned read.
    std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
    m_at += sizeof(T);
    return value;
  }
  std::string text() {
    const uint16_t n = take<uint16_t>();
    if (m_at + n > m_bytes.size()) {
      ADD_FAILURE() << "record file ends inside a string";
      m_at = m_bytes.size();
      return {};
    }
    std::string value(reinterpret_cast<const char*>(m_bytes.data() + m_at), n);
    m_at += n;
    return value;
  }

 private:
  const std::vector<uint8_t>& m_bytes;
  size_t m_at = 0;
};

inline RecordFile ReadRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RecordFile file;
  ByteCursor cursor(bytes);
  while (!cursor.done()) {
    const uint8_t type = cursor.take<uint8_t>();
    if (type == 9) {
      MetricDescriptionRecord d;
      d.id = cursor.take<uint64_t>();
      d.name = cursor.text();
      d.device = cursor.text();
      d.descriptor = cursor.text();
      d.unit = cursor.text();
      d.processName = cursor.text();
      d.pid = cursor.take<uint32_t>();
      d.cpuId = cursor.take<uint32_t>();
      file.descriptions.push_back(d);
      file.typeOrder.push_back('D');
    } else if (type == 8) {
      MetricRecord m;
      m.id = cursor.take<uint64_t>();
      m.timestamp = cursor.take<uint64_t>();
      m.duration = cursor.take<uint64_t>();
      m.value = cursor.take<double>();
      file.metrics.push_back(m);
      file.typeOrder.push_back('M');
    } else {
      ADD_FAILURE() << "unexpected record type " << int(type) << " in " << path;
      // An unknown type has no known length, so the next record cannot be found.
      break;
    }
  }
  return file;
}

}  // namespace zemetrics::testing
