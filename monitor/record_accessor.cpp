/*
 * Forwards each read to one library getter and hands its result code back unchanged, so the
 * decision what a failure means stays with the snapshot builder. Bundle, index and output pointer
 * are passed on unchecked: the caller has to keep the index below the count it got from GetCount.
 */
#include "record_accessor.h"

namespace qvmon {

// Takes no index; the snapshot builder calls it once per bundle and lets its loop run below the
// result.
qv_result_t QvlRecordAccessor::GetCount(_qvlDataBundle* bundle, std::uint32_t* count) {
    return qvlDataBundleGetCount(bundle, count);
}

// Only a pointer comes back and nothing is copied here, which is why the snapshot builder puts the
// text into a std::string right away.
qv_result_t QvlRecordAccessor::GetName(_qvlDataBundle* bundle, std::uint32_t index, const char** name) {
    return qvlRecordGetName(bundle, index, name);
}

qv_result_t QvlRecordAccessor::GetDevice(_qvlDataBundle* bundle, std::uint32_t index, const char** device) {
    return qvlRecordGetDevice(bundle, index, device);
}

qv_result_t QvlRecordAccessor::GetUnit(_qvlDataBundle* bundle, std::uint32_t index, const char** unit) {
    return qvlRecordGetUnit(bundle, index, unit);
}

qv_result_t QvlRecordAccessor::GetProcessName(_qvlDataBundle* bundle, std::uint32_t index,
                                              const char** process_name) {
    return qvlRecordGetProcessName(bundle, index, process_name);
}

qv_result_t QvlRecordAccessor::GetDescriptor(_qvlDataBundle* bundle, std::uint32_t index, const char** descriptor) {
    return qvlRecordGetDescriptor(bundle, index, descriptor);
}

qv_result_t QvlRecordAccessor::GetValue(_qvlDataBundle* bundle, std::uint32_t index, double* value) {
    return qvlRecordGetValue(bundle, index, value);
}

qv_result_t QvlRecordAccessor::GetTimestamp(_qvlDataBundle* bundle, std::uint32_t index,
                                            std::uint64_t* timestamp_ns) {
    return qvlRecordGetTimestamp(bundle, index, timestamp_ns);
}

qv_result_t QvlRecordAccessor::GetDuration(_qvlDataBundle* bundle, std::uint32_t index,
                                           std::uint64_t* duration_ns) {
    return qvlRecordGetDuration(bundle, index, duration_ns);
}

qv_result_t QvlRecordAccessor::GetPid(_qvlDataBundle* bundle, std::uint32_t index, std::uint32_t* pid) {
    return qvlRecordGetPid(bundle, index, pid);
}

}  // namespace qvmon
