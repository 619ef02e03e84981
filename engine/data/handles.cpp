/*
 * Creates fields, states and events and hands them to the registry, which then owns them; callers
 * get a plain pointer that they must not delete. Fields and states are new on each create call,
 * while an event is first looked up by its description. An object made with a constructor alone is
 * not registered by the code here.
 */
#include "data/handles.h"

#include <memory>

#include "data/description.h"
#include "data/description_key.h"
#include "data/id_manager.h"

namespace pwr {

Field::Field(const Description& description)
    : DataHandle(description, HANDLE_FIELD), ExpectedAttributeManager(description) {}

Field* Field::create(const Description& description) {
    IdManager& registry = IdManager::instance();
    auto field = std::make_unique<Field>(description);
    // Taken before release(), which empties the unique_ptr.
    Field* created = field.get();
    registry.addId(field.release());
    return created;
}

State::State(const StateDescription& description)
    : DataHandle(description, HANDLE_STATE), AttributeValueManager(description) {}

State* State::create(const StateDescription& description) {
    IdManager& registry = IdManager::instance();
    auto state = std::make_unique<State>(description);
    State* created = state.get();
    registry.addId(state.release());
    return created;
}

// The base keeps each pair in both a lookup map and a list. A replacement must reach both, or
// readers of one would still see the old value; the pair keeps its place in the list.
int State::addAttributeValue(const Attribute* attribute, const Data& value) {
    const auto it = m_lookup.find(attribute);
    if (it == m_lookup.end()) {
        return AttributeValueManager::addAttributeValue(attribute, value);
    }
    it->second = value;
    for (auto& pair : m_list) {
        if (pair.first == attribute) {
            pair.second = value;
        }
    }
    return 0;
}

Event::Event(const EventDescription& description)
    : DataHandle(description, HANDLE_EVENT), AttributeValueManager(description) {}

Event* Event::create(const EventDescription& description) {
    IdManager& registry = IdManager::instance();
    // Searching first keeps one event per description, as addEvent itself does not check for
    // duplicates.
    if (Event* existing = registry.findEvent(description)) {
        return existing;
    }
    auto event = std::make_unique<Event>(description);
    Event* created = event.get();
    registry.addEvent(description, event.release());
    return created;
}

bool Event::equal(const EventDescription& description) const {
    return matchesDescription(getName(), *this, description.getName(), description);
}

}  // namespace pwr
