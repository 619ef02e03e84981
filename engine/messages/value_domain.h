// Distinct values in first-seen order with an O(log n) membership test, and
// the ordered value list of a summary table built from a metric's finite set.
#pragma once

#include <set>
#include <vector>

#include "data/data.h"

namespace pwr {

class ObservedValues {
public:
    // Appends the value unless an equal one is there; true when appended.
    bool add(const Data& value) {
        if (!m_seen.insert(value).second) {
            return false;
        }
        m_order.push_back(value);
        return true;
    }
    const std::vector<Data>& inOrder() const { return m_order; }
    const std::set<Data>& sorted() const { return m_seen; }

private:
    std::vector<Data> m_order;
    std::set<Data> m_seen;
};

// The finite set in its order, then the observed values outside it in first-seen
// order; without a finite set, the observed values in ascending order.
inline std::vector<Data> valueList(const std::vector<Data>& finiteSet, const ObservedValues* observed) {
    if (finiteSet.empty()) {
        return observed ? std::vector<Data>(observed->sorted().begin(), observed->sorted().end()) : std::vector<Data>();
    }
    std::vector<Data> list(finiteSet);
    if (observed != nullptr) {
        const std::set<Data> declared(finiteSet.begin(), finiteSet.end());
        for (const Data& value : observed->inOrder()) {
            if (declared.count(value) == 0) {
                list.push_back(value);
            }
        }
    }
    return list;
}

}  // namespace pwr
