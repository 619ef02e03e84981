/*
 * Stores an operation's settings as text in one vector sorted by key, and answers size, address
 * and metadata queries from it. set() is the way in: it checks the key, then inserts or replaces
 * at the sorted position. find_i() relies on that order for its binary search, and the getters
 * build on it. Writes are handed to the dispatcher of the Operation base.
 */
#include "operations/hw_operation.h"

#include <algorithm>

#include "base/log.h"
#include "system/message_metadata.h"

namespace {
// Most operations have an address and at most one more setting (a value or a
// size); room for more would be idle memory in every message of a configuration.
constexpr std::size_t c_usualSettings = 2;
}  // namespace

// These three keys are accepted by every kind. The default size is kept apart from the settings,
// so SIZE counts as unset until someone sets it.
HWOperation::HWOperation(const std::string& type, uint32_t defaultSize)
    : pwr::Operation(type), m_defaultSize(defaultSize) {
    addValidKey("SIZE");
    addValidKey("ENTITY");
    addValidKey("DESCRIPTOR");
}

HWOperation::HWOperation(const std::string& type, uint64_t address, uint32_t defaultSize)
    : HWOperation(type, defaultSize) {
    // Comes before the set() below, which would refuse an unregistered key.
    addValidKey("ADDRESS");
    set("ADDRESS", pwr::toString(address));
}

int HWOperation::set(const std::string& key, const std::string& value) {
    if (getValidKeys().count(key) == 0 || !canSetCategory(key)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Key %s is invalid!\n", key.c_str());
        return -1;
    }
    // Has to precede the search, because reserve() would invalidate the iterator `at`.
    if (m_settings.empty()) {
        // Room for the usual few settings in one block.
        m_settings.reserve(c_usualSettings);
    }
    // Finds the first key not less than the new one: an equal key gets its text replaced,
    // otherwise the insertion here keeps the order, as when ENTITY goes in front of SIZE.
    const auto at = std::lower_bound(m_settings.begin(), m_settings.end(), key,
                                     [](const auto& setting, const std::string& k) { return setting.first < k; });
    if (at != m_settings.end() && at->first == key) {
        at->second = value;
    } else {
        m_settings.emplace(at, key, value);
    }
    return 0;
}

// The pointer refers into m_settings, so it holds only until the next set().
const std::string* HWOperation::find_i(std::string_view key) const {
    const auto at = std::lower_bound(m_settings.begin(), m_settings.end(), key,
                                     [](const auto& setting, std::string_view k) { return setting.first < k; });
    return at != m_settings.end() && at->first == key ? &at->second : nullptr;
}

// Reads alone by default; a kind that can be written overrides this.
bool HWOperation::isValidCommand_i(pwr::HXOpCommand command) const {
    return command == pwr::HX_OP_READ;
}

int HWOperation::setSize(uint32_t size) {
    set("SIZE", pwr::toString(size));
    return 0;
}

uint32_t HWOperation::getSize() const {
    uint32_t size = m_defaultSize;
    get("SIZE", size);
    return size;
}

int HWOperation::write(const std::string& cpu) {
    return dispatchWrite(this, cpu);
}

int HWOperation::write(const pwr::EntityHandle* entity) {
    return dispatchWrite(this, entity);
}

// Without an ADDRESS the result is 0, the same as for a real address 0; only the warning tells
// them apart.
uint64_t HWOperation::getAddress() const {
    uint64_t address = 0;
    if (!get("ADDRESS", address)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve operation address\n");
        return 0;
    }
    return address;
}

int HWOperation::setAddress(uint64_t address) {
    set("ADDRESS", pwr::toString(address));
    return 0;
}

std::string HWOperation::getSetting(const std::string& key) const {
    const std::string* value = find_i(key);
    return value == nullptr ? std::string() : *value;
}

pwr::OperationMetadata* HWOperation::getOperationMetadata() const {
    return getOperationMetadata_i(pwr::getHexValString(getAddress()));
}

// The caller owns the returned record. A size of 0 is replaced by the default, and ENTITY is added
// before DESCRIPTOR, whatever their order in the settings.
pwr::OperationMetadata* HWOperation::getOperationMetadata_i(const std::string& addressText) const {
    uint32_t size = getSize();
    if (size == 0) {
        size = m_defaultSize;
    }
    auto* record = new pwr::HWOperationMetadata(getName(), getType(), size);
    record->setMsgTag(addressText);
    for (const char* key : {"ENTITY", "DESCRIPTOR"}) {
        if (const std::string* value = find_i(key)) {
            record->addValue(key, *value);
        }
    }
    return record;
}
