// Containers of attribute values: the values that tell a state, event or data
// descriptor apart from its siblings, the attributes a table field expects,
// and the per-sample attribute values attached to one measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "data/data.h"

namespace pwr {

class Attribute;
class Description;

class AttributeValueManager {
public:
    using Pair = std::pair<const Attribute*, Data>;
    using const_iterator = std::vector<Pair>::const_iterator;

    AttributeValueManager() = default;
    AttributeValueManager(const AttributeValueManager&) = default;
    AttributeValueManager& operator=(const AttributeValueManager&) = default;
    virtual ~AttributeValueManager() = default;

    // Keeps the first value of an attribute in the lookup and lists every pair.
    int addAttributeValue(const Attribute* attribute, const Data& value);
    std::size_t getAttributeCount() const;
    const Data* getAttributeValue(const Attribute* attribute) const;
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }

protected:
    std::map<const Attribute*, Data> m_lookup;
    std::vector<Pair> m_list;
};

class ExpectedAttributeManager {
public:
    using const_iterator = std::vector<const Attribute*>::const_iterator;

    ExpectedAttributeManager() = default;
    // Copies the expected list of a field description; empty for other descriptions.
    explicit ExpectedAttributeManager(const Description& description);
    virtual ~ExpectedAttributeManager() = default;

    const_iterator begin() const { return m_expected.begin(); }
    const_iterator end() const { return m_expected.end(); }
    std::size_t getAttributeCount() const { return m_expected.size(); }

protected:
    std::vector<const Attribute*> m_expected;
};

class DynamicAttributeValueManager {
public:
    using const_iterator = std::map<std::uint64_t, Data>::const_iterator;

    virtual ~DynamicAttributeValueManager() = default;

    int setAttributeValue(const Attribute* attribute, const Data& value);
    const Data* getAttributeValue(const Attribute* attribute) const;
    std::size_t getAttributeCount() const { return m_values.size(); }
    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }

private:
    std::map<std::uint64_t, Data> m_values;
};

}  // namespace pwr
