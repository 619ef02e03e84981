// Reads the records of a data bundle: the interface the snapshot builder uses,
// and the implementation over the library's bundle getters.
#pragma once

#include <cstdint>

#include <qvl.h>

namespace qvmon {

// The snapshot builder picks most getters by pointer to member, so their shapes matter: the text
// getters share one signature, and the indexed number getters differ only in the type of the last
// parameter. The builder takes a result of 0 as success and any other result as no data.
class IRecordAccessor {
public:
    // Virtual because the builder destroys the implementation through a pointer to this interface.
    virtual ~IRecordAccessor() = default;
    // Comes before the indexed getters: a count of 3 leads the builder through indexes 0, 1 and 2.
    virtual qv_result_t GetCount(_qvlDataBundle* bundle, std::uint32_t* count) = 0;
    // The builder drops a record whose name is null even when the result is 0; for the other texts
    // a null just leaves the field as it was.
    virtual qv_result_t GetName(_qvlDataBundle* bundle, std::uint32_t index, const char** name) = 0;
    virtual qv_result_t GetDevice(_qvlDataBundle* bundle, std::uint32_t index, const char** device) = 0;
    virtual qv_result_t GetUnit(_qvlDataBundle* bundle, std::uint32_t index, const char** unit) = 0;
    virtual qv_result_t GetProcessName(_qvlDataBundle* bundle, std::uint32_t index, const char** process_name) = 0;
    virtual qv_result_t GetDescriptor(_qvlDataBundle* bundle, std::uint32_t index, const char** descriptor) = 0;
    // Required like the name: a failure drops the record, while a failed timestamp, duration or
    // pid only leaves its field unset.
    virtual qv_result_t GetValue(_qvlDataBundle* bundle, std::uint32_t index, double* value) = 0;
    virtual qv_result_t GetTimestamp(_qvlDataBundle* bundle, std::uint32_t index, std::uint64_t* timestamp_ns) = 0;
    virtual qv_result_t GetDuration(_qvlDataBundle* bundle, std::uint32_t index, std::uint64_t* duration_ns) = 0;
    virtual qv_result_t GetPid(_qvlDataBundle* bundle, std::uint32_t index, std::uint32_t* pid) = 0;
};

// Has no state of its own, so one instance serves any number of bundles.
class QvlRecordAccessor : public IRecordAccessor {
public:
    ~QvlRecordAccessor() override {}
    qv_result_t GetCount(_qvlDataBundle* bundle, std::uint32_t* count) override;
    qv_result_t GetName(_qvlDataBundle* bundle, std::uint32_t index, const char** name) override;
    qv_result_t GetDevice(_qvlDataBundle* bundle, std::uint32_t index, const char** device) override;
    qv_result_t GetUnit(_qvlDataBundle* bundle, std::uint32_t index, const char** unit) override;
    qv_result_t GetProcessName(_qvlDataBundle* bundle, std::uint32_t index, const char** process_name) override;
    qv_result_t GetDescriptor(_qvlDataBundle* bundle, std::uint32_t index, const char** descriptor) override;
    qv_result_t GetValue(_qvlDataBundle* bundle, std::uint32_t index, double* value) override;
    qv_result_t GetTimestamp(_qvlDataBundle* bundle, std::uint32_t index, std::uint64_t* timestamp_ns) override;
    qv_result_t GetDuration(_qvlDataBundle* bundle, std::uint32_t index, std::uint64_t* duration_ns) override;
    qv_result_t GetPid(_qvlDataBundle* bundle, std::uint32_t index, std::uint32_t* pid) override;
};

}  // namespace qvmon
