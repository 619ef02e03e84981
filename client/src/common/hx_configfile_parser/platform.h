// A platform of the configuration files: a node of the platform tree (root
// "ALL") holding its model specifiers, capabilities, input messages grouped
// by prefix and tag, and per prefix how its messages combine with the parent's.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hx_configfile_parser/config_cap.h"
#include "hx_configfile_parser/config_specifier.h"

class CollectorPlugin;

namespace pwr {

class InputMsg;

class Platform {
public:
    enum InheritRule { OVERRIDE = 0, EXTEND = 1 };

    Platform(const std::string& name, Platform* parent);
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Messages of this platform for `prefix`, in tag order, without repeats and
    // without messages that have no operation; 0 when there is one, else -1.
    int getMessagesFor(std::vector<InputMsg*>& out, const std::string& prefix) const;
    // Appends every capability in key order; 0.
    int getCapabilitiesFor(std::vector<ConfigCap*>& out) const;

    // The message <prefixPath>_<tag>, created (with the next id of the prefix) when absent.
    InputMsg* getOrCreateMSG(const std::string& tag, const std::string& prefixPath);
    // The message of a tag line named `fullName` ("<prefixPath>_<tag>", the prefix
    // path being its first `prefixLength` bytes): the message is created when
    // absent and the name listed under the prefix path. The lines of one tag
    // mostly follow each other, so the latest answer is kept.
    InputMsg* getOrCreateTaggedMSG(const std::string& fullName, std::size_t prefixLength, const std::string& tag);
    ConfigCap* getOrCreateCap(const std::string& name, const std::string& prefixPath);

    // Merges `group` into `target`, both messages of this platform (triggers,
    // then operations); the group's name then designates the target. 0 or -1.
    int appendMSG(InputMsg* target, const CollectorPlugin* targetCollector, InputMsg* group,
                  const CollectorPlugin* groupCollector);
    // The message <name>_<prefixTag> of this platform or of its nearest ancestor holding one.
    InputMsg* getMsgFromPrefixTag(const std::string& prefixTag) const;

    std::string m_name;
    // Message name -> message. The keys and the names listed per prefix view the
    // names of the platform's own messages (m_ownedMessages): a configuration
    // names tens of thousands of messages, and a message's name never changes
    // once it has its platform prefix.
    std::map<std::string_view, InputMsg*> m_messages;
    std::map<std::string, std::unique_ptr<ConfigCap>> m_capabilities;
    std::map<std::string, int> m_msgCountByPrefix;
    std::map<std::string, std::vector<std::string_view>> m_tagsByPrefix;
    std::vector<std::unique_ptr<InputMsg>> m_ownedMessages;
    Platform* m_parent;
    std::vector<Platform*> m_children;
    std::vector<std::unique_ptr<ConfigSpecifier>> m_specifiers;
    bool m_hasPMTSpecifier = false;
    std::unordered_map<std::string, InheritRule> m_inheritRules;

private:
    using MessageEntry = std::map<std::string_view, InputMsg*>::iterator;
    // The table entry of <prefixPath>_<tag>, with a message created when absent,
    // and whether the name is new to the table.
    std::pair<MessageEntry, bool> getOrCreateEntry_i(const std::string& tag, const std::string& prefixPath);
    // Lists `fullName` under the prefix path once; a name new to the table is listed nowhere yet.
    void addPrefixTagValue_i(const std::string& prefixPath, std::string_view fullName, bool newName);

    // The key of the latest message lookup, kept so that its memory is reused.
    std::string m_lookupKey;
    // The prefix path of the latest tag line that missed the kept answer.
    std::string m_taggedPrefix;
    // The latest tag line's message and name; a merge of messages drops them,
    // since it changes which message a name designates.
    std::string m_taggedName;
    InputMsg* m_taggedMsg = nullptr;
};

}  // namespace pwr
