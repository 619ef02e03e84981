// The single registry of identity objects: owns everything made through the
// create functions, finds objects by id, de-duplicates descriptors and events
// by key, holds the predefined attributes and announces ids to the writers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/identity_types.h"

class WriterStream;

namespace pwr {

class UniqueId;
class DataHandle;
class Attribute;
class Event;
class EventDescription;
class DataDescriptor;
class DataDescriptorBuilder;

class IdManager {
public:
    IdManager();
    ~IdManager();
    IdManager(const IdManager&) = delete;
    IdManager& operator=(const IdManager&) = delete;

    // The live registry, created first when none exists.
    static IdManager& instance();
    // An aggregation registers into it on its own thread: a forked child's exit
    // leaves the parent's as it is (collector_interface/process_owned.h).
    static std::unique_ptr<IdManager>& s_instance;

    // Takes ownership of `object`, maps its id and announces it. Returns 0.
    int addId(UniqueId* object);
    // Announces an already registered object again. Returns 0.
    int update(UniqueId* object);
    // Announces every registered object to `stream` and makes it the announce stream.
    int addStream(WriterStream* stream);
    // Stops announcing to `stream` when it is the announce stream (it is going away).
    void removeStream(const WriterStream* stream);

    int get(unsigned long id, const UniqueId*& out) const;
    int get(unsigned long id, const DataHandle*& out) const;

    Event* findEvent(const EventDescription& description);
    int addEvent(const EventDescription& description, Event* event);
    DataDescriptor* findDataDescriptor(const DataDescriptorBuilder& builder);
    int addDescriptor(const DataDescriptorBuilder& builder, DataDescriptor* descriptor);

    Attribute* getAttribute(AttributeType type);
    void initAttributes();

    std::size_t getRegisteredCount() const { return m_objects.size(); }

private:
    void announce_i(UniqueId* object);

    WriterStream* m_stream = nullptr;
    std::vector<std::unique_ptr<UniqueId>> m_objects;
    std::map<std::string, std::vector<Event*>> m_eventBuckets;
    std::map<std::string, std::vector<DataDescriptor*>> m_descriptorBuckets;
    std::map<std::uint64_t, UniqueId*> m_idMap;
    std::map<AttributeType, Attribute*> m_attributes;
    bool m_attributesReady = false;
};

}  // namespace pwr
