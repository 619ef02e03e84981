/*
 * Keeps plug-ins in a map by id and checks their UUIDs before they get one. Registration numbers
 * them upwards, and unregistering blanks an entry without removing it, so ids are not reused. The
 * UUID check splits the text at dashes, then tests group count, total length, group lengths and
 * digits, and finally version and variant.
 */
#include "managers/manager.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "plugins/plugin.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_nilUUID = "00000000-0000-0000-0000-000000000000";
constexpr size_t c_segmentLengths[] = {8, 4, 4, 4, 12};

bool allHex(const std::string& text) {
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Manager::registerPlugin(Plugin* plugin) {
    // Checked before the counter moves, so a refused plug-in uses up no id.
    if (!isValidUUID_i(plugin->getUUID())) {
        const std::string text = "FATAL: invalid UUID " + plugin->getUUID() + " specified!";
        PW_LOGS(PW_LOG_FATAL) << text << std::endl;
        throw std::runtime_error(text);
    }
    ++m_lastId;
    plugin->setId(m_lastId);
    m_plugins[m_lastId] = plugin;
}

void Manager::unregisterPlugin(Plugin* plugin) {
    m_plugins[plugin->getId()] = nullptr;
}

void Manager::getUsage(std::ostringstream&, const pwr::HXConfigFileParser*, const pwr::SystemMetadata&,
                       const std::string&, bool, nlohmann::json*) const {}

void Manager::setCommandlineParams(const std::map<std::string, std::string>&) const {}

void Manager::broadcastOption(const std::string& option) {
    for (const auto& entry : m_plugins) {
        if (entry.second == nullptr) {
            break;
        }
        entry.second->handleBroadcastOption(option);
    }
}

bool Manager::isValidUUID_i(const std::string& uuid) {
    if (uuid == c_nilUUID) {
        return true;
    }
    std::vector<std::string> segments;
    size_t position = 0;
    std::string segment;
    while (getNextSegment_i(segment, position, uuid) == 0) {
        segments.push_back(segment);
    }
    if (segments.size() != 5) {
        std::fprintf(stderr, "ERROR: invalid UUID format for %s\n", uuid.c_str());
        return false;
    }
    // Splitting skips repeated dashes, so "a--b" gives the same groups as "a-b"; the total length
    // exposes the extra one.
    if (uuid.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].size() != c_segmentLengths[i] || !allHex(segments[i])) {
            return false;
        }
    }
    // Safe to index: the loop above has proved both groups to be four characters long.
    const char version = segments[2][0];
    const char variant = segments[3][0];
    return version >= '1' && version <= '5' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

int Manager::getNextSegment_i(std::string& segment, size_t& position, const std::string& uuid) {
    const size_t start = uuid.find_first_not_of('-', position);
    if (start == std::string::npos) {
        return -1;
    }
    const size_t end = uuid.find('-', start);
    // Stops on the dash or at the end of the text; from the end, the next call finds nothing and
    // returns -1, which ends the caller's loop.
    position = end == std::string::npos ? uuid.size() : end;
    segment = uuid.substr(start, position - start);
    return 0;
}
