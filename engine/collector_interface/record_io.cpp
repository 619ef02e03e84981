/*
 * Turns one record into packed bytes or a line of text and appends it to the caller's string
 * stream. std::visit picks the encode_i or line_i overload for the alternative the variant holds,
 * and that overload feeds the fields, in an order fixed per type, to a BinarySink or a TextLine.
 * Both helpers live for one record and collect small pieces in a 256-byte buffer. Their
 * destructors write nothing, so the entry points must end with flush() or finish(). A new record
 * type needs a type code and an overload of both functions.
 */
#include "record_io.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace custom_io {
namespace {

// The general case has no definition, so a variant alternative without a QV_RECORD_CODE line below
// fails to compile in write_record.
template <class T>
struct TypeCode;
#define QV_RECORD_CODE(type, code) \
  template <>                      \
  struct TypeCode<type> {          \
    static constexpr uint8_t value = code; \
  };
// The code is the first byte of every binary record, so changing one changes the stream format.
// Codes are independent of the order in the variant and leave gaps at 4, 15, 17 and 19. Nothing
// here checks that two types have different codes.
QV_RECORD_CODE(rec_header_t, 0)
QV_RECORD_CODE(rec_system_t, 1)
QV_RECORD_CODE(rec_task_trace_t, 2)
QV_RECORD_CODE(rec_device_trace_t, 21)
QV_RECORD_CODE(rec_region_trace_t, 3)
QV_RECORD_CODE(rec_string_id_t, 5)
QV_RECORD_CODE(rec_domain_id_t, 6)
QV_RECORD_CODE(rec_metadata_t, 7)
QV_RECORD_CODE(rec_utc_t, 10)
QV_RECORD_CODE(rec_etw_process_t, 11)
QV_RECORD_CODE(rec_etw_thread_t, 12)
QV_RECORD_CODE(rec_etw_thread_cswitch_t, 13)
QV_RECORD_CODE(rec_application_t, 14)
QV_RECORD_CODE(rec_caller_symbol_t, 16)
QV_RECORD_CODE(rec_caller_module_t, 18)
QV_RECORD_CODE(rec_device_trace_npu_graph_t, 20)
QV_RECORD_CODE(rec_callstack_frame_t, 22)
QV_RECORD_CODE(MetricRecord, 8)
QV_RECORD_CODE(MetricDescriptionRecord, 9)
#undef QV_RECORD_CODE

// Packs fields little-endian into a small stack buffer and hands the bytes
// to the stream in as few writes as possible.
class BinarySink {
 public:
  explicit BinarySink(std::ostringstream& out) : m_out(out) {}
  // Does not flush: bytes still in the buffer are dropped when an encoder throws, which keeps a
  // refused record out of the stream.
  ~BinarySink() = default;
  BinarySink(const BinarySink&) = delete;
  BinarySink& operator=(const BinarySink&) = delete;

  // The width written is sizeof(T) of the argument's own type, so changing a field's type in the
  // record struct changes the binary layout too.
  template <class T>
  BinarySink& put(T value) {
    static_assert(std::is_arithmetic_v<T>, "numeric fields only");
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (sizeof(T) > 1) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      // Reverses the copied bytes on big-endian hosts, so 0x0102 goes out as 02 01 on both kinds
      // of machine.
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
#endif
    }
    return raw(bytes, sizeof(T));
  }

  BinarySink& str(const std::string& text) {
    // Cutting before the cast keeps the length honest: a 65536-byte string gives 65535 here, where
    // a plain cast to u16 would give 0 with 65536 bytes behind it.
    const std::size_t length = text.size() < kMaxBinaryStringBytes ? text.size() : kMaxBinaryStringBytes;
    put(static_cast<uint16_t>(length));
    return raw(text.data(), length);
  }

  BinarySink& raw(const void* data, std::size_t size) {
    // A piece that exactly fills the buffer still fits. With 250 bytes held, 6 more are stored,
    // while 8 more flush the 250 first and then start again at offset 0.
    if (m_used + size > sizeof m_buffer) {
      flush();
      // Larger than the whole buffer, so it goes straight to the stream. The flush above has
      // already sent the earlier bytes, which keeps the fields in order.
      if (size > sizeof m_buffer) {
        m_out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return *this;
      }
    }
    std::memcpy(m_buffer + m_used, data, size);
    m_used += size;
    return *this;
  }

  void flush() {
    if (m_used > 0) m_out.write(m_buffer, static_cast<std::streamsize>(m_used));
    // Resetting the count makes a second flush write nothing.
    m_used = 0;
  }

 private:
  std::ostringstream& m_out;
  char m_buffer[256];
  // Only the first m_used bytes of m_buffer hold data; the rest is uninitialised.
  std::size_t m_used = 0;
};

// Narrows to one byte, or throws with the field name and value in the message. Without the check
// 300 would be stored as 44, which a reader could not tell from a real 44.
uint8_t utcByte_i(int32_t value, const char* field) {
  if (value < 0 || value > 255) {
    throw std::out_of_range(std::string("rec_utc_t ") + field + " " + std::to_string(value) +
                            " does not fit its one-byte field");
  }
  return static_cast<uint8_t>(value);
}

void encode_i(BinarySink& s, const rec_header_t& r) { s.raw(r.f1, sizeof r.f1).put(r.f2); }
void encode_i(BinarySink& s, const rec_system_t& r) {
  s.put(r.f1).put(r.f2).put(r.f3).put(r.f4).put(r.f5).put(r.f6).put(r.f7);
}
// f2 is written between f12 and f13, not in its declared place. The payload is 9 * 8 + 2 * 4 + 2 *
// 8 = 96 bytes.
void encode_i(BinarySink& s, const rec_task_trace_t& r) {
  s.put(r.f1).put(r.f3).put(r.f4).put(r.f5).put(r.f6).put(r.f7).put(r.f8).put(r.f9).put(r.f10);
  s.put(r.f11).put(r.f12).put(r.f2).put(r.f13);
}
void encode_i(BinarySink& s, const rec_device_trace_t& r) {
  s.put(r.f1).put(r.f2).put(r.f3).put(r.f4).put(r.f5).put(r.f6).put(r.f7).put(r.f8).put(r.f9);
  s.put(r.f10).put(r.f11).put(r.f12).put(r.f13);
}
// Writing field by field leaves out the padding a compiler may put after the 32-bit f8, so the
// payload is 7 * 8 + 4 + 8 = 68 bytes.
void encode_i(BinarySink& s, const rec_region_trace_t& r) {
  s.put(r.f1).put(r.f2).put(r.f3).put(r.f4).put(r.f5).put(r.f6).put(r.f7).put(r.f8).put(r.f9);
}
void encode_i(BinarySink& s, const rec_string_id_t& r) { s.put(r.id).str(r.text); }
void encode_i(BinarySink& s, const rec_domain_id_t& r) { s.put(r.id).str(r.name); }
void encode_i(BinarySink& s, const rec_metadata_t& r) {
  s.put(r.f1).put(r.f2).put(r.f3).put(r.f4).str(r.f5);
}
void encode_i(BinarySink& s, const rec_utc_t& r) {
  // Both values are checked before anything of this record's payload is put. At that point only
  // the type code is pending in the sink, so a throw leaves the stream unchanged.
  const uint8_t collectorType = utcByte_i(r.collectorType, "collector type");
  const uint8_t timeScale = utcByte_i(r.timeScale, "time scale");
  s.put(collectorType).put(timeScale).str(r.name).str(r.version);
  s.put(r.collectorId).put(r.frequencyHz).put(r.referenceTimeNs).put(r.deviceId);
}
void encode_i(BinarySink& s, const rec_etw_process_t& r) {
  s.put(r.processId).put(r.parentProcessId).put(r.startTimestamp).put(r.endTimestamp).put(r.exitCode);
  s.str(r.commandLine).str(r.imageFileName);
}
void encode_i(BinarySink& s, const rec_etw_thread_t& r) {
  s.put(r.processId).put(r.threadId).put(r.startTimestamp).put(r.endTimestamp);
}
void encode_i(BinarySink& s, const rec_etw_thread_cswitch_t& r) {
  // The priorities are int8_t and take one byte each, so -1 is written as 0xFF.
  s.put(r.newThreadId).put(r.oldThreadId).put(r.newPriority).put(r.oldPriority).put(r.timestamp);
}
void encode_i(BinarySink& s, const rec_application_t& r) {
  // The strings sit between the numbers, so a reader has to use each u16 length to find the fields
  // that follow.
  s.str(r.collector).put(r.collectorProcessId).str(r.workloadCommandLine);
  s.put(r.workloadProcessId).put(r.workloadLaunchTimestamp);
}
void encode_i(BinarySink& s, const rec_caller_symbol_t& r) { s.put(r.callerIp).put(r.symbolId); }
void encode_i(BinarySink& s, const rec_caller_module_t& r) { s.put(r.callerIp).put(r.moduleId); }
// f3 comes after endTimestamp and f4 is left out. The payload is 14 * 8 + 2 * 4 + 1 = 121 bytes.
void encode_i(BinarySink& s, const rec_device_trace_npu_graph_t& r) {
  s.put(r.taskNameId).put(r.f2).put(r.taskId).put(r.f6).put(r.f7).put(r.f8).put(r.f9).put(r.f10);
  s.put(r.beginTimestamp).put(r.endTimestamp).put(r.f3).put(r.f13).put(r.f14).put(r.f15);
  s.put(r.f16).put(r.f17).put(r.isLayer);
}
void encode_i(BinarySink& s, const rec_callstack_frame_t& r) {
  s.put(r.instanceId).put(r.frameIndex).put(r.f3).put(r.callerIp);
}
void encode_i(BinarySink& s, const MetricRecord& r) { s.put(r.id).put(r.timestamp).put(r.duration).put(r.value); }
void encode_i(BinarySink& s, const MetricDescriptionRecord& r) {
  s.put(r.id).str(r.name).str(r.device).str(r.descriptor).str(r.unit).str(r.processName);
  s.put(r.pid).put(r.cpuId);
}

// Builds one text line in a stack buffer (long strings go straight to the
// stream); numbers are formatted without any stream state.
class TextLine {
 public:
  explicit TextLine(std::ostringstream& out) : m_out(out) {}
  TextLine(const TextLine&) = delete;
  TextLine& operator=(const TextLine&) = delete;

  // Measures with strlen, so the argument must be NUL-terminated. The fixed header text may not
  // be, and takes the std::string overload instead.
  TextLine& text(const char* s) { return append(s, std::strlen(s)); }
  TextLine& text(const std::string& s) { return append(s.data(), s.size()); }
  template <class T>
  TextLine& num(T value, int base = 10) {
    static_assert(std::is_integral_v<T>, "integers only");
    // The longest 64-bit value in base 10 takes 20 characters, sign included, and in base 16 it
    // takes 16, so to_chars has room for both bases used here.
    char digits[24];
    // i8 priorities and the u8 flag print as numbers, not characters.
    using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
    const auto result = std::to_chars(digits, digits + sizeof digits, static_cast<Wide>(value), base);
    return append(digits, static_cast<std::size_t>(result.ptr - digits));
  }
  TextLine& hex(uint64_t value) { return num(value, 16); }
  TextLine& real(double value) {
    char digits[32];
    // Formats like printf's %g with six significant digits and ignores the locale: 1234567 becomes
    // 1.23457e+06 and 0.25 stays 0.25.
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    return append(digits, static_cast<std::size_t>(result.ptr - digits));
  }
  // Joins unsigned fields with ", ".
  template <class... T>
  TextLine& joined(T... values) {
    // The fold below runs left to right. The first value only clears this flag and each later one
    // writes the separator first, so 1, 2, 3 gives "1, 2, 3" with no trailing comma.
    bool first = true;
    ((first ? void(first = false) : void(text(", ")), num(values)), ...);
    return *this;
  }
  // Must be the last call on a line: it adds the newline and sends whatever the buffer still
  // holds.
  void finish() {
    append("\n", 1);
    flush();
  }

 private:
  TextLine& append(const char* data, std::size_t size) {
    // Same rule as BinarySink::raw: pending text leaves first, so a long command line written
    // directly still lands after its label.
    if (m_used + size > sizeof m_buffer) {
      flush();
      if (size > sizeof m_buffer) {
        m_out.write(data, static_cast<std::streamsize>(size));
        return *this;
      }
    }
    std::memcpy(m_buffer + m_used, data, size);
    m_used += size;
    return *this;
  }
  void flush() {
    if (m_used > 0) m_out.write(m_buffer, static_cast<std::streamsize>(m_used));
    m_used = 0;
  }

  std::ostringstream& m_out;
  char m_buffer[256];
  std::size_t m_used = 0;
};

void line_i(TextLine& t, const rec_header_t& r) {
  // strnlen stops at the first NUL or after 8 bytes, so a header text that fills the whole array
  // is never read past its end.
  t.text(std::string(r.f1, strnlen(r.f1, sizeof r.f1))).text(", ").hex(r.f2);
}
void line_i(TextLine& t, const rec_system_t& r) {
  t.joined(r.f1, r.f2, r.f3, r.f4, r.f5).text(", ").real(r.f6).text(", ").num(r.f7);
}
// The column order differs from both the declaration and the binary form, and f4 and f8 are not
// printed.
void line_i(TextLine& t, const rec_task_trace_t& r) {
  t.joined(r.f1, r.f7, r.f5, r.f6, r.f3, r.f9, r.f10, r.f11, r.f12, r.f2, r.f13);
}
// Prints nine of the thirteen fields; f4, f6, f8 and f13 appear only in the binary form.
void line_i(TextLine& t, const rec_device_trace_t& r) {
  t.joined(r.f1, r.f2, r.f3, r.f5, r.f7, r.f9, r.f10, r.f11, r.f12);
}
// f4 and f5 come before f2, and f3 is not printed.
void line_i(TextLine& t, const rec_region_trace_t& r) {
  t.joined(r.f1, r.f4, r.f5, r.f2, r.f6, r.f7, r.f8, r.f9);
}
void line_i(TextLine& t, const rec_string_id_t& r) { t.num(r.id).text(", ").text(r.text); }
void line_i(TextLine& t, const rec_domain_id_t& r) { t.num(r.id).text(", ").text(r.name); }
// Only f4 and the string are printed; f1 to f3 are in the binary form alone.
void line_i(TextLine& t, const rec_metadata_t& r) { t.num(r.f4).text(", ").text(r.f5); }
void line_i(TextLine& t, const rec_utc_t& r) {
  t.text("Collector Type: ").num(r.collectorType).text(", Time Scale: ").num(r.timeScale);
  t.text(", Name: ").text(r.name).text(", Version: ").text(r.version);
  t.text(", Collector ID: ").num(r.collectorId).text(", Frequency (Hz): ").num(r.frequencyHz);
  t.text(", Reference Time (ns): ").num(r.referenceTimeNs).text(", Device ID: ").num(r.deviceId);
}
void line_i(TextLine& t, const rec_etw_process_t& r) {
  t.text("ETW Process: PID ").num(r.processId).text(", ParentPID: ").num(r.parentProcessId);
  t.text(", StartTS: ").num(r.startTimestamp).text(", EndTS: ").num(r.endTimestamp);
  t.text(", ExitCode: ").num(r.exitCode).text(", CommandLine: ").text(r.commandLine);
  t.text(", ImageFileName: ").text(r.imageFileName);
}
void line_i(TextLine& t, const rec_etw_thread_t& r) {
  t.text("ETW Thread: PID ").num(r.processId).text(", TID: ").num(r.threadId);
  t.text(", StartTS: ").num(r.startTimestamp).text(", EndTS: ").num(r.endTimestamp);
}
void line_i(TextLine& t, const rec_etw_thread_cswitch_t& r) {
  t.text("ETW CSwitch: NewTID ").num(r.newThreadId).text(", OldTID: ").num(r.oldThreadId);
  t.text(", NewPri: ").num(r.newPriority).text(", OldPri: ").num(r.oldPriority);
  t.text(", TS: ").num(r.timestamp);
}
void line_i(TextLine& t, const rec_application_t& r) {
  t.text("Application: Collector[").text(r.collector).text("], Collector PID: ").num(r.collectorProcessId);
  t.text(", Workload Command Line: ").text(r.workloadCommandLine);
  t.text(", Workload PID: ").num(r.workloadProcessId);
  t.text(", Workload Launch Timestamp: ").num(r.workloadLaunchTimestamp);
}
void line_i(TextLine& t, const rec_caller_symbol_t& r) {
  t.text("CallerSymbol: CallerIP[0x").hex(r.callerIp).text("], SymbolID[").num(r.symbolId).text("]");
}
void line_i(TextLine& t, const rec_caller_module_t& r) {
  t.text("CallerModule: CallerIP[0x").hex(r.callerIp).text("], ModuleID[").num(r.moduleId).text("]");
}
// A short summary of five fields; the numbered ones are found only in the binary form.
void line_i(TextLine& t, const rec_device_trace_npu_graph_t& r) {
  t.text("NpuGraph: TaskID[").num(r.taskId).text("], BeginTS[").num(r.beginTimestamp);
  t.text("], EndTS[").num(r.endTimestamp).text("], IsLayer[").num(r.isLayer);
  t.text("], TaskNameID[").num(r.taskNameId).text("]");
}
void line_i(TextLine& t, const rec_callstack_frame_t& r) {
  t.text("CallstackFrame: InstanceID[").num(r.instanceId).text("], FrameIndex[").num(r.frameIndex);
  t.text("], CallerIP[0x").hex(r.callerIp).text("]");
}
// Splits the 64-bit id into its upper and lower halves: (1 << 32) | 3 prints as collector 1,
// metric 3.
void metricIdPrefix_i(TextLine& t, uint64_t id) {
  t.text("Collector ID: ").num(static_cast<uint32_t>(id >> 32));
  t.text(", Metric ID: ").num(static_cast<uint32_t>(id & 0xFFFFFFFFu));
}
void line_i(TextLine& t, const MetricRecord& r) {
  metricIdPrefix_i(t, r.id);
  t.text(", Timestamp: ").num(r.timestamp).text(", Duration: ").num(r.duration);
  t.text(", Value: ").real(r.value);
}
void line_i(TextLine& t, const MetricDescriptionRecord& r) {
  metricIdPrefix_i(t, r.id);
  t.text(", MetricName: ").text(r.name).text(", Device: ").text(r.device);
  t.text(", Descriptor: ").text(r.descriptor).text(", MetricUnit: ").text(r.unit);
  t.text(", PID: ").num(r.pid).text(", ProcessName: ").text(r.processName);
  t.text(", CpuID: ").num(r.cpuId);
}

}  // namespace

void write_record(std::ostringstream& out, const RecordVariant& record) {
  std::visit(
      [&out](const auto& r) {
        BinarySink sink(out);
        // decay_t strips the const reference from r, because TypeCode is specialised on the plain
        // record types.
        sink.put(TypeCode<std::decay_t<decltype(r)>>::value);
        encode_i(sink, r);
        // Sends the last buffered bytes. Without it a short record would never reach the stream.
        sink.flush();
      },
      record);
}

void write_record_debug(std::ostringstream& out, const RecordVariant& record) {
  std::visit(
      [&out](const auto& r) {
        TextLine line(out);
        // Values are formatted with to_chars and handed over with write(), so hex fields never set
        // a flag on the stream.
        line_i(line, r);
        line.finish();
      },
      record);
}

// Both forms append, so the caller decides whether records of different forms share a stream.
void save_callback(std::ostringstream& out, const RecordVariant& record, bool binary) {
  if (binary) {
    write_record(out, record);
  } else {
    write_record_debug(out, record);
  }
}

}  // namespace custom_io
