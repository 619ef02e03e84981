// Run-time binding of the Level Zero loader's functions.
#include "ze_api_table.h"

#include <dlfcn.h>

namespace zemetrics {

namespace {

// Looks up Level Zero functions by name and fills a table of pointers with them.
// `BindLevelZeroLoader` first obtains a scope to search, then hands each slot to a `Binder`, which
// notes the first required name it cannot find. The table is marked usable only after all slots
// were tried and no required one was missing.
constexpr const char* kLoaderFile = "libze_loader.so.1";

// Where symbols are looked up: the process's global scope when the loader is
// already there, else the loader library itself.
void* loaderScope(std::string& problem) {
  if (dlsym(RTLD_DEFAULT, "zeInit") != nullptr) {
    return RTLD_DEFAULT;
  }
  // `RTLD_NOW` makes unresolved functions of the library fail here rather than at a later call.
  // `RTLD_LOCAL` keeps its symbols out of the global scope, so they are found through this handle,
  // which must stay open while the table is in use.
  void* handle = dlopen(kLoaderFile, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // `dlerror` clears its message when read and may return null, so it is called once and checked
    // before a string is built from it.
    const char* error = dlerror();
    problem = error != nullptr ? error : std::string(kLoaderFile) + ": cannot be opened";
  }
  return handle;
}

class Binder {
 public:
  explicit Binder(void* scope) : m_scope(scope) {}

  template <class Fn>
  void required(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(m_scope, name));
    // Later misses do not overwrite the name, and binding goes on: if `zeDeviceGet` and
    // `zetMetricGet` are both absent, the first is reported.
    if (slot == nullptr && m_missing.empty()) {
      m_missing = name;
    }
  }
  template <class Fn>
  void optional(Fn& slot, const char* name) {
    // A miss just leaves the slot null, so code that uses an optional function must test it first.
    slot = reinterpret_cast<Fn>(dlsym(m_scope, name));
  }
  const std::string& firstMissing() const { return m_missing; }

 private:
  void* m_scope;
  std::string m_missing;
};

}  // namespace

ZeApiBinding BindLevelZeroLoader() {
  ZeApiBinding binding;
  void* scope = loaderScope(binding.problem);
  if (scope == nullptr) {
    return binding;
  }
  Binder bind(scope);
  ZeApi& api = binding.api;
  bind.required(api.zeInit, "zeInit");
  bind.optional(api.zeInitDrivers, "zeInitDrivers");
  bind.required(api.zeDriverGet, "zeDriverGet");
  bind.required(api.zeDriverGetExtensionFunctionAddress, "zeDriverGetExtensionFunctionAddress");
  bind.required(api.zeDeviceGet, "zeDeviceGet");
  bind.required(api.zeDeviceGetProperties, "zeDeviceGetProperties");
  bind.required(api.zeDeviceGetGlobalTimestamps, "zeDeviceGetGlobalTimestamps");
  bind.required(api.zeContextCreate, "zeContextCreate");
  bind.required(api.zeContextDestroy, "zeContextDestroy");
  bind.required(api.zeEventPoolCreate, "zeEventPoolCreate");
  bind.required(api.zeEventPoolDestroy, "zeEventPoolDestroy");
  bind.required(api.zeEventCreate, "zeEventCreate");
  bind.required(api.zeEventDestroy, "zeEventDestroy");
  bind.required(api.zeEventHostSignal, "zeEventHostSignal");
  bind.required(api.zeEventHostSynchronize, "zeEventHostSynchronize");
  bind.required(api.zeEventHostReset, "zeEventHostReset");
  bind.required(api.zetContextActivateMetricGroups, "zetContextActivateMetricGroups");
  bind.required(api.zetMetricGroupGet, "zetMetricGroupGet");
  bind.required(api.zetMetricGroupGetProperties, "zetMetricGroupGetProperties");
  bind.required(api.zetMetricGroupCalculateMetricValues, "zetMetricGroupCalculateMetricValues");
  // When this export is absent, `globalTimestampsFunction` can still get the function from the
  // driver through `zeDriverGetExtensionFunctionAddress`.
  bind.optional(api.zetMetricGroupGetGlobalTimestampsExp, "zetMetricGroupGetGlobalTimestampsExp");
  bind.required(api.zetMetricGet, "zetMetricGet");
  bind.required(api.zetMetricGetProperties, "zetMetricGetProperties");
  bind.required(api.zetMetricStreamerOpen, "zetMetricStreamerOpen");
  bind.required(api.zetMetricStreamerClose, "zetMetricStreamerClose");
  bind.required(api.zetMetricStreamerReadData, "zetMetricStreamerReadData");
  // The returned table may be partly filled at this point, so callers must go by `usable` and not
  // by single pointers.
  if (!bind.firstMissing().empty()) {
    binding.problem = "the Level Zero loader lacks " + bind.firstMissing();
    return binding;
  }
  binding.usable = true;
  return binding;
}

}  // namespace zemetrics
