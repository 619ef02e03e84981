// Opens a test collector copy and binds its control functions.
#include "test_collector_handle.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include "test_collector/test_collector_control.h"

namespace qvtest {

std::string ExecutableDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string CollectorFile(const std::string& name) {
    return ExecutableDirectory() + "/collectors/" + name + "/lib" + name + ".so";
}

TestCollectorHandle::TestCollectorHandle(const std::string& name)
    : m_handle(dlopen(CollectorFile(name).c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    if (m_handle == nullptr) {
        throw std::runtime_error(dlerror());
    }
}

TestCollectorHandle::~TestCollectorHandle() {
    dlclose(m_handle);
}

void* TestCollectorHandle::Symbol(const char* name) const {
    void* symbol = dlsym(m_handle, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("missing control symbol ") + name);
    }
    return symbol;
}

template <typename Fn>
static Fn Bind(const TestCollectorHandle& handle, const char* name) {
    return reinterpret_cast<Fn>(handle.Symbol(name));
}

void TestCollectorHandle::Reset() const {
    Bind<qvtestResetFn>(*this, "qvtestReset")();
}

void TestCollectorHandle::SetResult(const std::string& slot, int32_t code) const {
    Bind<qvtestSetResultFn>(*this, "qvtestSetResult")(slot.c_str(), code);
}

void TestCollectorHandle::SetThrow(const std::string& slot, int32_t kind) const {
    Bind<qvtestSetThrowFn>(*this, "qvtestSetThrow")(slot.c_str(), kind);
}

void TestCollectorHandle::SetIdentifierName(const std::string& name) const {
    Bind<qvtestSetIdentifierNameFn>(*this, "qvtestSetIdentifierName")(name.c_str());
}

void TestCollectorHandle::AddCapability(const std::string& name, const std::string& description,
                                        const std::string& units) const {
    Bind<qvtestAddCapabilityFn>(*this, "qvtestAddCapability")(name.c_str(), description.c_str(), units.c_str());
}

std::string TestCollectorHandle::CallLog() const {
    return Bind<qvtestCallLogFn>(*this, "qvtestCallLog")();
}

std::string TestCollectorHandle::LastConfiguration() const {
    return Bind<qvtestLastConfigurationFn>(*this, "qvtestLastConfiguration")();
}

int32_t TestCollectorHandle::Register(uint32_t index, const std::string& name, const std::string& device,
                                      const std::string& unit, uint32_t pid) const {
    return Bind<qvtestRegisterFn>(*this, "qvtestRegister")(index, name.c_str(), device.c_str(), unit.c_str(), pid);
}

int32_t TestCollectorHandle::Emit(const std::vector<double>& values, uint64_t timestampNs) const {
    return Bind<qvtestEmitFn>(*this, "qvtestEmit")(static_cast<uint32_t>(values.size()), values.data(),
                                                    timestampNs);
}

int32_t TestCollectorHandle::MaxConcurrentCalls() const {
    return Bind<qvtestMaxConcurrentCallsFn>(*this, "qvtestMaxConcurrentCalls")();
}

}  // namespace qvtest
