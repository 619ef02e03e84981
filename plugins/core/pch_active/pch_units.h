// The chipset IP-active metric keeps what it learns from a collection as units:
// objects with a small bag of text properties (name, message id, method, ...)
// that owning stores find again by those properties. Messages, components,
// output tables and enable registers are units; a component is also the
// subject its reference observers watch, and decodes register words through
// its HWMetaInfo.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class OutStream;

enum _PropertyType : int {
    PROPERTY_NAME = 0,
    PROPERTY_MSGID = 1,
    PROPERTY_METHOD = 2,
    PROPERTY_ADDRESS = 3,
    PROPERTY_DESCRIPTION = 4,
    PROPERTY_UNKNOWN = 5,
};

enum _MethodType : int {
    METHOD_DIFF = 0,
    METHOD_INSTANCE = 1,
    METHOD_STATIC = 2,
    METHOD_SLPS0 = 3,
    METHOD_WALLTIME_SLPS0 = 4,
};

// Key texts of the property types; any type of 5 or more is "unknown".
extern const char* const PropertyStrings[6];
// Configuration words of the methods ("DIFF", "INSTANCE", ...).
extern const std::map<std::string, _MethodType> s_methodStringsMap;

using PropertyPair = std::pair<std::string, std::string>;
using PropertySet = std::set<PropertyPair>;

class Property {
public:
    virtual ~Property() = default;
    virtual bool hasType(int type) const = 0;
    virtual bool hasPair(const PropertyPair& pair) const = 0;
    // getPair and getValue add the key with an empty value when it is missing.
    virtual PropertyPair getPair(int type) = 0;
    virtual void getAll(PropertySet& out) const = 0;
    virtual std::string& getValue(int type) = 0;
    virtual void setValue(int type, const std::string& value) = 0;

    static const char* keyText(int type);
    static PropertyPair createPair(int type, const std::string& value) { return {keyText(type), value}; }
};

class UnitProperty : public Property {
public:
    bool hasType(int type) const override;
    bool hasPair(const PropertyPair& pair) const override;
    PropertyPair getPair(int type) override;
    void getAll(PropertySet& out) const override;
    std::string& getValue(int type) override;
    void setValue(int type, const std::string& value) override;

private:
    std::map<std::string, std::string> m_values;
};

class Unit {
public:
    explicit Unit(std::unique_ptr<Property> property);
    virtual ~Unit() = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    virtual bool hasPropertyType(int type) const { return m_property->hasType(type); }
    virtual bool hasPropertyPair(const PropertyPair& pair) const { return m_property->hasPair(pair); }
    virtual PropertyPair getPropertyPair(int type) { return m_property->getPair(type); }
    virtual void getProperties(PropertySet& out) const { m_property->getAll(out); }
    virtual std::string& getProperty(int type) { return m_property->getValue(type); }
    virtual void setProperty(int type, const std::string& value) { m_property->setValue(type, value); }

    // The "name" property without adding it when missing.
    std::string name() const;

private:
    std::unique_ptr<Property> m_property;
};

// Owns its units and keeps them in insertion order, so that "first" and every
// walk are the same from run to run.
class UnitStore {
public:
    UnitStore() = default;
    UnitStore(const UnitStore&) = delete;
    UnitStore& operator=(const UnitStore&) = delete;

    // False for null.
    bool insert(std::unique_ptr<Unit> unit);
    template <typename T>
    T* add(std::unique_ptr<T> unit) {
        T* raw = unit.get();
        return insert(std::move(unit)) ? raw : nullptr;
    }
    // Null when the pair's key is empty or nothing matches.
    Unit* getOne(const PropertyPair& pair) const;
    // Appends every matching unit in store order; nothing for an empty key or value.
    void getAll(const PropertyPair& pair, std::vector<Unit*>& out) const;
    // The first unit whose whole property set equals `properties`.
    Unit* get(const PropertySet& properties) const;
    size_t count(const PropertyPair& pair) const;
    void clear() { m_units.clear(); }

    size_t size() const { return m_units.size(); }
    bool empty() const { return m_units.empty(); }
    std::vector<std::unique_ptr<Unit>>::const_iterator begin() const { return m_units.begin(); }
    std::vector<std::unique_ptr<Unit>>::const_iterator end() const { return m_units.end(); }

private:
    std::vector<std::unique_ptr<Unit>> m_units;
};

class Observer {
public:
    virtual ~Observer() = default;
    virtual void update(const std::string& name, uint64_t value) = 0;

protected:
    std::map<std::string, uint64_t> m_current;
    std::map<std::string, uint64_t> m_previous;
};

class Subject {
public:
    virtual ~Subject() = default;
    // No duplicate check: an observer added twice is notified twice.
    virtual void addObserver(Observer* observer) { m_observers.push_back(observer); }
    virtual void notifyObservers() = 0;

protected:
    std::vector<Observer*> m_observers;
};

enum _MetaInfoType : int {
    META_START_BIT = 0,
    META_MASK = 1,
    META_SCALE = 2,
    META_BYTE_SWAP = 3,
    META_AGGREGATED_LANES = 4,
};

class MetaInfo {
public:
    virtual ~MetaInfo() = default;
    // False when the text is refused (the field keeps its value).
    virtual bool set(int type, const std::string& text) = 0;
    virtual std::string get(int type) const = 0;
    virtual uint64_t interpret(uint32_t raw) const = 0;
};

// How a 32-bit register word becomes a sample value: optional byte swap,
// shift right by the start bit, mask, multiply by the scale.
class HWMetaInfo : public MetaInfo {
public:
    // Negative or non-finite scales are refused. A start bit is kept as given and
    // counts modulo 32 (bit 33 is bit 1).
    bool set(int type, const std::string& text) override;
    std::string get(int type) const override;
    uint64_t interpret(uint32_t raw) const override;

    uint32_t startBit() const { return m_startBit; }
    uint64_t mask() const { return m_mask; }
    double scale() const { return m_scale; }
    bool byteSwap() const { return m_byteSwap; }
    uint32_t aggregatedLanes() const { return m_aggregatedLanes; }

private:
    uint32_t m_startBit = 0;
    uint64_t m_mask = 0xFFFFFFFF;
    double m_scale = 1.0;
    bool m_byteSwap = false;
    uint32_t m_aggregatedLanes = 1;
};

class PCHComponent;

// One configured chipset message: its name and id and the components it reads, in operation order.
class PCHMessage : public Unit {
public:
    PCHMessage(const std::string& name, uint32_t msgId, std::unique_ptr<Property> property);

    void addComponent(PCHComponent* component) { m_components.push_back(component); }
    // Null beyond the end.
    PCHComponent* getComponent(size_t index) const;
    size_t componentCount() const { return m_components.size(); }
    // In message order, repeats kept.
    std::vector<PCHComponent*> getComponents(const PropertyPair& pair) const;

private:
    std::vector<PCHComponent*> m_components;
};

// One register read: decodes its words, tells its observers the new value and
// flushes its output streams.
class PCHComponent : public Unit, public Subject {
public:
    PCHComponent(const std::string& name, std::unique_ptr<Property> property);
    ~PCHComponent() override;

    void notifyObservers() override;
    // False for a null stream.
    bool addOutStream(std::unique_ptr<OutStream> stream);
    void flush(uint64_t timestamp);
    void flushReset(uint64_t timestamp);

    HWMetaInfo& metaInfo() { return m_metaInfo; }
    const HWMetaInfo& metaInfo() const { return m_metaInfo; }
    const std::vector<std::unique_ptr<OutStream>>& outStreams() const { return m_outStreams; }
    uint64_t value() const { return m_value; }
    void setValue(uint64_t value) { m_value = value; }

private:
    HWMetaInfo m_metaInfo;
    std::vector<std::unique_ptr<OutStream>> m_outStreams;
    uint64_t m_value = 0;
};
