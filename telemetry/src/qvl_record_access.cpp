// The bundle getters of the C interface: they read a stamped bundle of the
// current session and resolve metric ids through the bundle's registry. They
// take no session lock.
#include <cstring>

#include "metric_description_registry.h"
#include "qvl.h"
#include "session_generation.h"

namespace {

using qv::core::MetricDescriptionRegistry;

// An exported getter first checks the bundle and its arguments, then takes a field of the stored
// record, looks up the record's id in the registry, or calls the sample accessor's function for
// the wanted slot. The bundle's kind decides which way is open, and a getter meant for the other
// kind answers 24; name and process id work for both kinds. Text is handed out as a pointer
// without copying. The output is written only on success, except that result 25 comes with a
// default value.
constexpr qv_result_t kOk = 0;
constexpr qv_result_t kInvalid = 2;
constexpr qv_result_t kWrongKind = 24;
constexpr qv_result_t kNotRegistered = 25;

constexpr const char* kEmptyText = "";

// The enumerators index the local getters array in ReadSampleWord, so both must keep the same
// order: kCpu is 4 and picks cpuNumber.
enum SampleGetter { kIp = 0, kTsc, kTid, kPidSlot, kCpu, kName, kSampleAfter };

// Null is tested before any field is read. A bundle stamped at generation 5 is refused once the
// counter is bumped to 6. The check reads the bundle itself, so its memory must still exist.
bool IsCurrent(const _qvlDataBundle* bundle) {
    return bundle != nullptr && std::memcmp(bundle->magic, "BDVQ", sizeof(bundle->magic)) == 0 &&
           bundle->generation == qv::CurrentSessionGeneration();
}

// Common checks in order: stamp, generation, index, output pointer.
bool Accessible(const _qvlDataBundle* bundle, uint32_t index, const void* out) {
    // The order matters: count is read only after IsCurrent has ruled out null. With a count of 0,
    // every index is refused.
    return IsCurrent(bundle) && index < bundle->count && out != nullptr;
}

// A null registry or one of another type gives null, just like an unknown id. The index must
// already be checked against records.size().
const MetricDescriptionRecord* Describe(const _qvlDataBundle* bundle, uint32_t index) {
    const auto* registry = dynamic_cast<const MetricDescriptionRegistry*>(bundle->registry);
    return registry == nullptr ? nullptr : registry->Find(bundle->records[index].id);
}

template <typename Out, typename Read>
qv_result_t ReadMetric(_qvlDataBundle* bundle, uint32_t index, Out* out, Read read) {
    if (!Accessible(bundle, index, out)) return kInvalid;
    if (bundle->kind != kQvlBundleKindMetrics) return kWrongKind;
    // The earlier check used count, but the access is to records, which has its own size, so that
    // size is checked too.
    if (index >= bundle->records.size()) return kInvalid;
    *out = read(bundle->records[index]);
    return kOk;
}

// Reads neither stamp nor output pointer; callers must run Accessible first.
template <typename Out, typename Field>
qv_result_t ReadDescription(_qvlDataBundle* bundle, uint32_t index, Out* out, Out missing, Field field) {
    if (bundle->kind != kQvlBundleKindMetrics) return kWrongKind;
    if (index >= bundle->records.size()) return kInvalid;
    const MetricDescriptionRecord* description = Describe(bundle, index);
    // The metric exists but has no description: the caller gets the default along with 25, so the
    // output is defined even here.
    if (description == nullptr) {
        *out = missing;
        return kNotRegistered;
    }
    *out = field(*description);
    return kOk;
}

qv_result_t ReadText(_qvlDataBundle* bundle, uint32_t index, const char** out,
                     const std::string MetricDescriptionRecord::*member) {
    if (!Accessible(bundle, index, out)) return kInvalid;
    // The pointer leads into the registry's own string and is good only while that string stays
    // alive and unchanged.
    return ReadDescription(bundle, index, out, kEmptyText,
                           [member](const MetricDescriptionRecord& d) { return (d.*member).c_str(); });
}

// Returns false and leaves the word untouched if the accessor, its table or the wanted function is
// null.
bool ReadSampleWord(const _qvlDataBundle* bundle, uint32_t index, SampleGetter slot, uint64_t* word) {
    const _qvlSampleAccessor* accessor = bundle->sampleAccessor;
    if (accessor == nullptr || accessor->getters == nullptr) return false;
    // Putting the functions in an array lets one call serve every slot; contextB is passed ahead
    // of contextA.
    const qvlSampleGetterFn getters[] = {
        accessor->getters->instructionPointer, accessor->getters->timestampCounter, accessor->getters->threadId,
        accessor->getters->processId, accessor->getters->cpuNumber, accessor->getters->name,
        accessor->getters->sampleAfterValue};
    if (getters[slot] == nullptr) return false;
    *word = getters[slot](accessor->contextB, accessor->contextA, index);
    return true;
}

// Every sample value arrives as a 64-bit word and is narrowed to the output type, so a 32-bit
// output keeps the low half: 0x100000007 becomes 7.
template <typename Out>
qv_result_t ReadSample(_qvlDataBundle* bundle, uint32_t index, Out* out, SampleGetter slot) {
    if (!Accessible(bundle, index, out)) return kInvalid;
    if (bundle->kind != kQvlBundleKindSamples) return kWrongKind;
    uint64_t word = 0;
    // A slot without a function gives 2, the same result as a bad index.
    if (!ReadSampleWord(bundle, index, slot, &word)) return kInvalid;
    *out = static_cast<Out>(word);
    return kOk;
}

}  // namespace

extern "C" {

// The kind is not looked at, so this works for metrics and samples, and an empty bundle succeeds
// with 0.
qv_result_t qvlDataBundleGetCount(_qvlDataBundle* bundle, uint32_t* count) {
    if (!IsCurrent(bundle) || count == nullptr) return kInvalid;
    *count = bundle->count;
    return kOk;
}

qv_result_t qvlRecordGetName(_qvlDataBundle* bundle, uint32_t index, const char** name) {
    if (!Accessible(bundle, index, name)) return kInvalid;
    if (bundle->kind == kQvlBundleKindSamples) {
        // For samples the word holds the address of the text. A word of 0 comes out as a null name
        // with result 0.
        uint64_t word = 0;
        if (!ReadSampleWord(bundle, index, kName, &word)) return kInvalid;
        *name = reinterpret_cast<const char*>(static_cast<uintptr_t>(word));
        return kOk;
    }
    return ReadText(bundle, index, name, &MetricDescriptionRecord::name);
}

qv_result_t qvlRecordGetDevice(_qvlDataBundle* bundle, uint32_t index, const char** device) {
    return ReadText(bundle, index, device, &MetricDescriptionRecord::device);
}

qv_result_t qvlRecordGetDescriptor(_qvlDataBundle* bundle, uint32_t index, const char** descriptor) {
    return ReadText(bundle, index, descriptor, &MetricDescriptionRecord::descriptor);
}

qv_result_t qvlRecordGetUnit(_qvlDataBundle* bundle, uint32_t index, const char** unit) {
    return ReadText(bundle, index, unit, &MetricDescriptionRecord::unit);
}

qv_result_t qvlRecordGetProcessName(_qvlDataBundle* bundle, uint32_t index, const char** process_name) {
    return ReadText(bundle, index, process_name, &MetricDescriptionRecord::processName);
}

qv_result_t qvlRecordGetValue(_qvlDataBundle* bundle, uint32_t index, double* value) {
    return ReadMetric(bundle, index, value, [](const MetricRecord& r) { return r.value; });
}

qv_result_t qvlRecordGetTimestamp(_qvlDataBundle* bundle, uint32_t index, uint64_t* timestamp_ns) {
    return ReadMetric(bundle, index, timestamp_ns, [](const MetricRecord& r) { return r.timestamp; });
}

qv_result_t qvlRecordGetDuration(_qvlDataBundle* bundle, uint32_t index, uint64_t* duration_ns) {
    return ReadMetric(bundle, index, duration_ns, [](const MetricRecord& r) { return r.duration; });
}

// A sample asks its accessor; a metric takes the process id from its description, and an
// unregistered metric gives 0 with result 25.
qv_result_t qvlRecordGetPid(_qvlDataBundle* bundle, uint32_t index, uint32_t* pid) {
    if (!Accessible(bundle, index, pid)) return kInvalid;
    if (bundle->kind == kQvlBundleKindSamples) {
        return ReadSample(bundle, index, pid, kPidSlot);
    }
    // The default must be unsigned, because a plain 0 would make the template deduce two different
    // types for Out.
    return ReadDescription(bundle, index, pid, 0u, [](const MetricDescriptionRecord& d) { return d.pid; });
}

// On a metrics bundle this gives 24, but a null output gives 2, since the arguments are checked
// before the kind.
qv_result_t qvlRecordGetIp(_qvlDataBundle* bundle, uint32_t index, uint64_t* ip) {
    return ReadSample(bundle, index, ip, kIp);
}

qv_result_t qvlRecordGetTsc(_qvlDataBundle* bundle, uint32_t index, uint64_t* tsc) {
    return ReadSample(bundle, index, tsc, kTsc);
}

qv_result_t qvlRecordGetTid(_qvlDataBundle* bundle, uint32_t index, uint32_t* tid) {
    return ReadSample(bundle, index, tid, kTid);
}

qv_result_t qvlRecordGetCpu(_qvlDataBundle* bundle, uint32_t index, uint32_t* cpu) {
    return ReadSample(bundle, index, cpu, kCpu);
}

qv_result_t qvlRecordGetSampleAfterValue(_qvlDataBundle* bundle, uint32_t index, uint64_t* sample_after_value) {
    return ReadSample(bundle, index, sample_after_value, kSampleAfter);
}

}  // extern "C"
