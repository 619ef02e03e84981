// Test-side handle on a copy of the test collector plug-in: opens the file in
// the test executable's collectors directory and calls its control functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// Directory of the running test executable.
std::string ExecutableDirectory();
// <executable dir>/collectors/<name>/lib<name>.so
std::string CollectorFile(const std::string& name);

class TestCollectorHandle {
public:
    explicit TestCollectorHandle(const std::string& name);
    ~TestCollectorHandle();
    TestCollectorHandle(const TestCollectorHandle&) = delete;
    TestCollectorHandle& operator=(const TestCollectorHandle&) = delete;

    void Reset() const;
    void SetResult(const std::string& slot, int32_t code) const;
    void SetThrow(const std::string& slot, int32_t kind) const;
    void SetIdentifierName(const std::string& name) const;
    void AddCapability(const std::string& name, const std::string& description = "",
                       const std::string& units = "") const;
    std::string CallLog() const;
    std::string LastConfiguration() const;
    int32_t Register(uint32_t index, const std::string& name, const std::string& device, const std::string& unit,
                     uint32_t pid) const;
    // 1: delivered and stamped; 0: delivered unstamped; -1: no callback.
    int32_t Emit(const std::vector<double>& values, uint64_t timestampNs) const;
    int32_t MaxConcurrentCalls() const;
    // Any exported symbol of the plug-in.
    void* Symbol(const char* name) const;

private:
    void* m_handle = nullptr;
};

}  // namespace qvtest
