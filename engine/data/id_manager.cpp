/*
 * Keeps the registry that owns identity objects and indexes them by id, by key and by attribute
 * type. Each registration ends in addId, which stores the object, maps its id and announces it to
 * the current stream if there is one. A stream attached later first receives everything registered
 * so far. The indexes hold plain pointers into the owned list, so objects stay until the registry
 * is destroyed.
 */
#include "data/id_manager.h"

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "writer/writer_message.h"
#include "writer/writer_stream.h"

namespace pwr {

namespace {

// Must stay above the definition of s_instance, whose initializer uses it; statics in one file are
// initialized in order.
process_end::ProcessOwned<std::unique_ptr<IdManager>> s_instanceStorage;

struct PredefinedAttribute {
    AttributeType type;
    const char* name;
    // Whether the attribute is given the frequency quantity; the others get null.
    bool withFrequency;
};

constexpr PredefinedAttribute c_predefinedAttributes[] = {
    {ATTRIBUTE_FREQUENCY, "Frequency", true}, {ATTRIBUTE_IRQ, "IRQ", false},
    {ATTRIBUTE_PROCESS, "Process", false},    {ATTRIBUTE_THREAD, "Thread", false},
    {ATTRIBUTE_SOURCE, "Source", false},      {ATTRIBUTE_TARGET, "Target", false},
};

}  // namespace

std::unique_ptr<IdManager>& IdManager::s_instance = s_instanceStorage.get();

// Passes itself along because s_instance is still empty while the constructor runs; a call to
// instance() from there would start building a second registry.
IdManager::IdManager() { Quantity::initDefaults_i(this); }

// Drops the defaults and the indexes before the objects they refer to. The loop then destroys
// objects in order of registration, an order that a vector's own destructor does not promise.
IdManager::~IdManager() {
    Quantity::clearDefaults_i();
    m_idMap.clear();
    m_eventBuckets.clear();
    m_descriptorBuckets.clear();
    m_attributes.clear();
    for (auto& object : m_objects) {
        object.reset();
    }
}

IdManager& IdManager::instance() {
    if (!s_instance) {
        s_instance = std::make_unique<IdManager>();
    }
    return *s_instance;
}

// Does nothing while no stream is attached; addStream later sends what was missed.
void IdManager::announce_i(UniqueId* object) {
    if (m_stream != nullptr) {
        IdMessage message;
        message.addUniqueId(object);
        m_stream->pushMessage(message);
    }
}

int IdManager::addId(UniqueId* object) {
    m_objects.emplace_back(object);
    // emplace keeps an existing entry, so an id that is already mapped still leads to its first
    // object.
    m_idMap.emplace(object->getId(), object);
    announce_i(object);
    return 0;
}

int IdManager::update(UniqueId* object) {
    announce_i(object);
    return 0;
}

int IdManager::addStream(WriterStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    // All registered objects go out in one message, before the stream is made current, so it gets
    // the existing ids ahead of later announcements. There is one current stream: a new one
    // replaces the old, and null returns 1 and changes nothing.
    IdMessage message;
    for (const auto& object : m_objects) {
        message.addUniqueId(object.get());
    }
    stream->pushMessage(message);
    m_stream = stream;
    return 0;
}

void IdManager::removeStream(const WriterStream* stream) {
    // A stream that has already been replaced must not detach its successor.
    if (m_stream == stream) {
        m_stream = nullptr;
    }
}

int IdManager::get(unsigned long id, const UniqueId*& out) const {
    // Callers get null, not a stale pointer, when the lookup fails.
    out = nullptr;
    const auto it = m_idMap.find(id);
    if (it == m_idMap.end()) {
        PW_LOG(2, "WARNING: Handle id %llu not found in UniqueId map\n", static_cast<unsigned long long>(id));
        return 1;
    }
    out = it->second;
    return 0;
}

int IdManager::get(unsigned long id, const DataHandle*& out) const {
    out = nullptr;
    const UniqueId* object = nullptr;
    // The type of `object` selects the UniqueId overload, which has already logged an unknown id.
    if (get(id, object) != 0) {
        return 1;
    }
    // The map holds all kinds of identity objects, so a known id may still not be a handle.
    const auto* handle = dynamic_cast<const DataHandle*>(object);
    if (handle == nullptr) {
        PW_LOG(2, "WARNING: UniqueId isn't a DataHandle type\n");
        return 1;
    }
    out = handle;
    return 0;
}

Event* IdManager::findEvent(const EventDescription& description) {
    // The key narrows the search and equal() decides, since different descriptions can share a
    // key. Indexing the map leaves an empty bucket behind on a miss, so this function cannot be
    // const.
    for (Event* event : m_eventBuckets[description.getKey()]) {
        if (event->equal(description)) {
            return event;
        }
    }
    return nullptr;
}

// Does not look for an equal event, so findEvent must come first, as in Event::create.
int IdManager::addEvent(const EventDescription& description, Event* event) {
    m_eventBuckets[description.getKey()].push_back(event);
    return addId(event);
}

DataDescriptor* IdManager::findDataDescriptor(const DataDescriptorBuilder& builder) {
    for (DataDescriptor* descriptor : m_descriptorBuckets[builder.getKey()]) {
        if (descriptor->equal(builder)) {
            return descriptor;
        }
    }
    return nullptr;
}

// As with events, the caller searches first; the bucket only points to the descriptor, and addId
// takes ownership.
int IdManager::addDescriptor(const DataDescriptorBuilder& builder, DataDescriptor* descriptor) {
    m_descriptorBuckets[builder.getKey()].push_back(descriptor);
    return addId(descriptor);
}

Attribute* IdManager::getAttribute(AttributeType type) {
    // Makes the predefined attributes on the first request; later calls return at once.
    initAttributes();
    const auto it = m_attributes.find(type);
    if (it == m_attributes.end()) {
        PW_LOG(2, "WARNING: No attribute of type %d found\n", static_cast<int>(type));
        return nullptr;
    }
    return it->second;
}

void IdManager::initAttributes() {
    if (m_attributesReady) {
        return;
    }
    for (const auto& predefined : c_predefinedAttributes) {
        auto attribute = std::make_unique<Attribute>(predefined.name, predefined.type,
                                                     predefined.withFrequency ? Quantity::frequency() : nullptr);
        // Indexed before release() gives the pointer away to addId.
        m_attributes.emplace(predefined.type, attribute.get());
        addId(attribute.release());
    }
    // Prevents a second set: another run would register six more attributes that the type map
    // would not point to.
    m_attributesReady = true;
}

}  // namespace pwr
