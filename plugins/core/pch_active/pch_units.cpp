/*
 * Keeps text properties under string keys, finds stored units by walking them in insertion order,
 * and turns register words into sample values. Callers pass integer property types, which
 * Property::keyText maps to the key texts that the bags and the store searches compare. A
 * component holds one current value: it has to be set first, because notifyObservers, flush and
 * flushReset only pass on whatever it holds at that moment. Decoding is separate from that path,
 * as HWMetaInfo::interpret returns its result and stores nothing.
 */
#include "pch_active/pch_units.h"

#include <cmath>
#include <sstream>

#include "data/conversions.h"
#include "kit/conversions.h"
#include "pch_active/pch_out_streams.h"

const char* const PropertyStrings[6] = {"name", "msgid", "method", "address", "description", "unknown"};

const std::map<std::string, _MethodType> s_methodStringsMap = {
    {"DIFF", METHOD_DIFF},
    {"INSTANCE", METHOD_INSTANCE},
    {"STATIC", METHOD_STATIC},
    {"SLP-S0", METHOD_SLPS0},
    {"WALLTIME-SLP-S0", METHOD_WALLTIME_SLPS0},
};

// Negative types fall back as well, so -1, 5 and 9 share the one "unknown" slot of a bag and
// overwrite each other there.
const char* Property::keyText(int type) {
    return (type >= 0 && type < PROPERTY_UNKNOWN) ? PropertyStrings[type] : PropertyStrings[PROPERTY_UNKNOWN];
}

bool UnitProperty::hasType(int type) const { return m_values.count(keyText(type)) != 0; }

// Uses find instead of operator[], so searching a store never adds empty keys to the units it
// passes over.
bool UnitProperty::hasPair(const PropertyPair& pair) const {
    const auto it = m_values.find(pair.first);
    return it != m_values.end() && it->second == pair.second;
}

PropertyPair UnitProperty::getPair(int type) { return {keyText(type), getValue(type)}; }

// Merges into the set without clearing it, so a caller that wants exactly this bag must pass an
// empty set.
void UnitProperty::getAll(PropertySet& out) const { out.insert(m_values.begin(), m_values.end()); }

// The reference stays usable while other properties are added, because std::map does not move its
// nodes.
std::string& UnitProperty::getValue(int type) { return m_values[keyText(type)]; }

void UnitProperty::setValue(int type, const std::string& value) { m_values[keyText(type)] = value; }

// A null bag is replaced by an empty UnitProperty, so the accessors can use m_property without a
// check.
Unit::Unit(std::unique_ptr<Property> property)
    : m_property(property ? std::move(property) : std::make_unique<UnitProperty>()) {}

std::string Unit::name() const {
    PropertySet properties;
    getProperties(properties);
    for (const PropertyPair& pair : properties) {
        if (pair.first == PropertyStrings[PROPERTY_NAME]) {
            return pair.second;
        }
    }
    return std::string();
}

bool UnitStore::insert(std::unique_ptr<Unit> unit) {
    if (!unit) {
        return false;
    }
    m_units.push_back(std::move(unit));
    return true;
}

// An empty value is a legal search here, unlike in the list form below: {"description", ""} finds
// a unit whose description was added by reading it.
Unit* UnitStore::getOne(const PropertyPair& pair) const {
    if (pair.first.empty()) {
        return nullptr;
    }
    for (const auto& unit : m_units) {
        if (unit->hasPropertyPair(pair)) {
            return unit.get();
        }
    }
    return nullptr;
}

void UnitStore::getAll(const PropertyPair& pair, std::vector<Unit*>& out) const {
    if (pair.first.empty() || pair.second.empty()) {
        return;
    }
    for (const auto& unit : m_units) {
        if (unit->hasPropertyPair(pair)) {
            out.push_back(unit.get());
        }
    }
}

// The comparison is exact, so a unit that gained an empty key through getProperty no longer equals
// the set it matched before.
Unit* UnitStore::get(const PropertySet& properties) const {
    for (const auto& unit : m_units) {
        PropertySet held;
        unit->getProperties(held);
        if (held == properties) {
            return unit.get();
        }
    }
    return nullptr;
}

size_t UnitStore::count(const PropertyPair& pair) const {
    if (pair.first.empty()) {
        return 0;
    }
    size_t n = 0;
    for (const auto& unit : m_units) {
        n += unit->hasPropertyPair(pair) ? 1 : 0;
    }
    return n;
}

bool HWMetaInfo::set(int type, const std::string& text) {
    switch (type) {
    case META_START_BIT:
        m_startBit = pwr::extractNumber<uint32_t>(text, false);
        return true;
    case META_MASK:
        m_mask = pwr::extractNumber<uint64_t>(text, false);
        return true;
    case META_SCALE: {
        std::istringstream in(text);
        double scale = 0.0;
        // Text that is not a number becomes scale 0 and is accepted, which makes every decoded
        // value 0; only negative and non-finite numbers are refused.
        if (!(in >> scale)) {
            scale = 0.0;
        }
        if (!std::isfinite(scale) || scale < 0.0) {
            return false;
        }
        m_scale = scale;
        return true;
    }
    case META_BYTE_SWAP:
        m_byteSwap = pwr::extractNumber<uint32_t>(text, false) != 0;
        return true;
    case META_AGGREGATED_LANES:
        m_aggregatedLanes = pwr::extractNumber<uint32_t>(text, false);
        return true;
    default:
        return true;
    }
}

std::string HWMetaInfo::get(int type) const {
    switch (type) {
    case META_START_BIT:
        return std::to_string(m_startBit);
    case META_MASK:
        return std::to_string(m_mask);
    // The stream's default precision is six significant digits, so this text can be coarser than
    // the value interpret multiplies by.
    case META_SCALE: {
        std::ostringstream out;
        out << m_scale;
        return out.str();
    }
    case META_BYTE_SWAP:
        return m_byteSwap ? "1" : "0";
    case META_AGGREGATED_LANES:
        return std::to_string(m_aggregatedLanes);
    default:
        return "unknown";
    }
}

uint64_t HWMetaInfo::interpret(uint32_t raw) const {
    uint32_t word = raw;
    if (m_byteSwap) {
        // Reverses the four bytes: 0x12345678 becomes 0x78563412.
        word = (raw >> 24) | ((raw >> 8) & 0xFF00u) | ((raw << 8) & 0xFF0000u) | (raw << 24);
    }
    // The modulo keeps the shift between 0 and 31. The word is widened with zeros, so mask bits
    // above 31 select nothing.
    const uint64_t field = (uint64_t{word} >> (m_startBit % 32)) & m_mask;
    return kit::saturatingU64(static_cast<double>(field) * m_scale);
}

PCHMessage::PCHMessage(const std::string& name, uint32_t msgId, std::unique_ptr<Property> property)
    : Unit(std::move(property)) {
    setProperty(PROPERTY_NAME, name);
    setProperty(PROPERTY_MSGID, std::to_string(msgId));
}

PCHComponent* PCHMessage::getComponent(size_t index) const {
    return index < m_components.size() ? m_components[index] : nullptr;
}

std::vector<PCHComponent*> PCHMessage::getComponents(const PropertyPair& pair) const {
    std::vector<PCHComponent*> out;
    for (PCHComponent* component : m_components) {
        // addComponent stores its pointer unchecked, so null entries can be in the list and are
        // passed over here.
        if (component != nullptr) {
            PropertySet properties;
            component->getProperties(properties);
            if (properties.count(pair) != 0) {
                out.push_back(component);
            }
        }
    }
    return out;
}

PCHComponent::PCHComponent(const std::string& name, std::unique_ptr<Property> property) : Unit(std::move(property)) {
    setProperty(PROPERTY_NAME, name);
}

// Defined here because the header only forward-declares OutStream, and destroying the owned
// streams needs the complete type.
PCHComponent::~PCHComponent() = default;

void PCHComponent::notifyObservers() {
    const std::string own = name();
    // Observers are borrowed pointers, called in the order they were added; each must still exist
    // when this runs.
    for (Observer* observer : m_observers) {
        observer->update(own, m_value);
    }
}

bool PCHComponent::addOutStream(std::unique_ptr<OutStream> stream) {
    if (!stream) {
        return false;
    }
    m_outStreams.push_back(std::move(stream));
    return true;
}

void PCHComponent::flush(uint64_t timestamp) {
    for (const auto& stream : m_outStreams) {
        stream->flushDataElement(timestamp, m_value);
    }
}

void PCHComponent::flushReset(uint64_t timestamp) {
    for (const auto& stream : m_outStreams) {
        stream->flushResetDataElement(timestamp, m_value);
    }
}
