// Handles made from descriptions: table columns (fields), states and events.
// Events are de-duplicated by their description; fields and states are not.
#pragma once

#include "data/attribute_values.h"
#include "data/data_handle.h"
#include "data/description.h"

namespace pwr {

class Field : public DataHandle, public ExpectedAttributeManager {
public:
    explicit Field(const Description& description);
    static Field* create(const Description& description);
};

class State : public DataHandle, public AttributeValueManager {
public:
    explicit State(const StateDescription& description);
    static State* create(const StateDescription& description);
    // Replaces the attribute's value when it has one, else adds the pair.
    int addAttributeValue(const Attribute* attribute, const Data& value);
};

class Event : public DataHandle, public AttributeValueManager {
public:
    explicit Event(const EventDescription& description);
    // The registered event equal to the description, created on first use.
    static Event* create(const EventDescription& description);
    bool equal(const EventDescription& description) const;
};

}  // namespace pwr
