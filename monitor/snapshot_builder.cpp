/*
 * Walks a bundle by index and reads each record field by field through the accessor. Name and
 * value come first and decide whether the record is kept. The remaining fields are optional and go
 * through two helpers that take the getter as a member pointer, so a failed read leaves the
 * snapshot's initial value in place.
 */
#include "snapshot_builder.h"

#include <string>

namespace qvmon {

namespace {

using TextGetter = qv_result_t (IRecordAccessor::*)(_qvlDataBundle*, std::uint32_t, const char**);

template <typename T>
using NumberGetter = qv_result_t (IRecordAccessor::*)(_qvlDataBundle*, std::uint32_t, T*);

// The assignment copies the characters, so the snapshot does not depend on the getter's pointer
// afterwards.
void ReadText(IRecordAccessor& accessor, TextGetter getter, _qvlDataBundle* bundle, std::uint32_t index,
              std::string& field) {
    const char* text = nullptr;
    if ((accessor.*getter)(bundle, index, &text) == 0 && text != nullptr) {
        field = text;
    }
}

template <typename T>
void ReadNumber(IRecordAccessor& accessor, NumberGetter<T> getter, _qvlDataBundle* bundle, std::uint32_t index,
                T& field) {
    // Reading into a local keeps the field intact even if a getter writes something and then
    // fails.
    T number = 0;
    if ((accessor.*getter)(bundle, index, &number) == 0) {
        field = number;
    }
}

}  // namespace

SnapshotBuilder::SnapshotBuilder(std::unique_ptr<IRecordAccessor> accessor) : accessor_(std::move(accessor)) {}

std::vector<MetricSnapshot> SnapshotBuilder::BuildFromBundle(_qvlDataBundle* bundle) {
    std::vector<MetricSnapshot> result;
    // A null bundle, a failed count and a bundle without usable records all give the same empty
    // vector.
    if (bundle == nullptr) {
        return result;
    }
    std::uint32_t count = 0;
    if (accessor_->GetCount(bundle, &count) != 0) {
        return result;
    }
    // The count is an upper bound: 5 records of which 2 have no name give 3 snapshots, still in
    // bundle order.
    result.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        MetricSnapshot snapshot;
        if (BuildOne(bundle, index, snapshot)) {
            result.push_back(std::move(snapshot));
        }
    }
    return result;
}

// After false the snapshot may be half filled, for example with a name but no value, so the caller
// has to discard it.
bool SnapshotBuilder::BuildOne(_qvlDataBundle* bundle, std::uint32_t index, MetricSnapshot& snapshot) {
    const char* name = nullptr;
    if (accessor_->GetName(bundle, index, &name) != 0 || name == nullptr) {
        return false;
    }
    snapshot.name = name;
    if (accessor_->GetValue(bundle, index, &snapshot.value) != 0) {
        return false;
    }
    IRecordAccessor& accessor = *accessor_;
    ReadText(accessor, &IRecordAccessor::GetDevice, bundle, index, snapshot.entity);
    ReadText(accessor, &IRecordAccessor::GetUnit, bundle, index, snapshot.unit);
    ReadText(accessor, &IRecordAccessor::GetProcessName, bundle, index, snapshot.process_name);
    ReadText(accessor, &IRecordAccessor::GetDescriptor, bundle, index, snapshot.descriptor);
    ReadNumber(accessor, &IRecordAccessor::GetTimestamp, bundle, index, snapshot.timestamp_ns);
    ReadNumber(accessor, &IRecordAccessor::GetDuration, bundle, index, snapshot.duration_ns);
    ReadNumber(accessor, &IRecordAccessor::GetPid, bundle, index, snapshot.pid);
    return true;
}

}  // namespace qvmon
