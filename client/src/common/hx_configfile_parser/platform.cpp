// Platform nodes: message and capability tables, prefix lists and message merges.
#include "hx_configfile_parser/platform.h"

#include <algorithm>

#include "base/log.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "hx_configfile_parser/config_file_reader.h"

namespace pwr {

namespace {
const char* const c_logTag = "config-parser";
constexpr std::size_t c_usualTagsPerPrefix = 16;

// Adds every trigger name of `from` to `target` with `command`, and the
// notifier and tracepoint names with them; false when a name is refused.
bool mergeTrigger_i(InputMsg* target, const InputMsg::Trigger& from, HXOpCommand command, bool maxDetail) {
    // A refusal stops the loop at once. Names added before it stay in the target, and the notifier
    // and tracepoint names are then not merged.
    for (const std::string& name : from.triggerNames) {
        if (target->addTrigger(command, name, maxDetail) != 0) {
            return false;
        }
    }
    InputMsg::Trigger& into = maxDetail ? target->getMaxDetailTrigger() : target->getTrigger();
    into.notifierNames.insert(from.notifierNames.begin(), from.notifierNames.end());
    into.tracepointNames.insert(from.tracepointNames.begin(), from.tracepointNames.end());
    return true;
}
}  // namespace

Platform::Platform(const std::string& name, Platform* parent) : m_name(name), m_parent(parent) {
    // The root passes a null parent. A child enters itself in its parent's list as a plain
    // pointer, so the parent does not own it.
    if (parent != nullptr) {
        parent->m_children.push_back(this);
    }
}

// Defined here because the header only declares InputMsg, and destroying the owned messages needs
// the complete type.
Platform::~Platform() = default;

int Platform::getMessagesFor(std::vector<InputMsg*>& out, const std::string& prefix) const {
    out.clear();
    // The lists are keyed by the full prefix path: platform "ALL" and prefix "CPU" look under
    // "ALL_CPU".
    const auto tags = m_tagsByPrefix.find(m_name + "_" + prefix);
    if (tags == m_tagsByPrefix.end()) {
        return -1;
    }
    for (const std::string_view fullName : tags->second) {
        const auto found = m_messages.find(fullName);
        if (found == m_messages.end() || found->second == nullptr) {
            PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: found NULL msg!\n");
            continue;
        }
        InputMsg* message = found->second;
        // After a merge two listed names can lead to the same message, so a message already
        // collected is skipped. The first name in the list decides its place.
        if (message->getOperations().empty() || std::find(out.begin(), out.end(), message) != out.end()) {
            continue;
        }
        out.push_back(message);
    }
    // A prefix whose messages all lack operations gives the same -1 as an unknown prefix.
    return out.empty() ? -1 : 0;
}

int Platform::getCapabilitiesFor(std::vector<ConfigCap*>& out) const {
    // Unlike getMessagesFor, this does not clear the output first, so a caller can gather several
    // platforms in one vector. The platform keeps ownership of the capabilities.
    for (const auto& cap : m_capabilities) {
        out.push_back(cap.second.get());
    }
    return 0;
}

InputMsg* Platform::getOrCreateMSG(const std::string& tag, const std::string& prefixPath) {
    return getOrCreateEntry_i(tag, prefixPath).first->second;
}

std::pair<Platform::MessageEntry, bool> Platform::getOrCreateEntry_i(const std::string& tag,
                                                                     const std::string& prefixPath) {
    // For example, "ALL_CPU" and "TEMP" give the key "ALL_CPU_TEMP".
    m_lookupKey.assign(prefixPath).append(1, '_').append(tag);
    // lower_bound instead of find: when the name is absent, the iterator is the place to insert
    // at, which spares a second search.
    const auto found = m_messages.lower_bound(m_lookupKey);
    const bool present = found != m_messages.end() && found->first == m_lookupKey;
    if (present && found->second != nullptr) {
        return {found, false};
    }
    auto message = std::make_unique<InputMsg>(tag, prefixPath);
    // The counter of a new prefix starts at zero, so its first message gets id 1. Each prefix path
    // counts on its own.
    message->setMsgId(++m_msgCountByPrefix[prefixPath]);
    // The plain pointer is taken before the move empties the unique_ptr. The message itself does
    // not move when the owning vector grows, so pointers and name views into it stay valid.
    InputMsg* created = message.get();
    m_ownedMessages.push_back(std::move(message));
    // The name is in the table with a null message: only the value is filled in, and the name is
    // reported as not new.
    if (present) {
        found->second = created;
        return {found, false};
    }
    // The key has to view the message's own name. A view of m_lookupKey would change with the next
    // lookup and break the order of the map.
    return {m_messages.emplace_hint(found, created->getFullName(), created), true};
}

InputMsg* Platform::getOrCreateTaggedMSG(const std::string& fullName, std::size_t prefixLength,
                                          const std::string& tag) {
    // The kept pointer is null at first and after appendMSG, which forces a real lookup.
    if (m_taggedMsg != nullptr && fullName == m_taggedName) {
        return m_taggedMsg;
    }
    // With "ALL_CPU_TEMP" and a prefix length of 7 the prefix path is "ALL_CPU".
    m_taggedPrefix.assign(fullName, 0, prefixLength);
    const auto [entry, newName] = getOrCreateEntry_i(tag, m_taggedPrefix);
    // The table's key is listed, not the fullName argument, because the list stores views and the
    // argument may not outlive this call.
    addPrefixTagValue_i(m_taggedPrefix, entry->first, newName);
    m_taggedMsg = entry->second;
    m_taggedName.assign(fullName);
    return m_taggedMsg;
}

// A new name is added without a search. A message made by getOrCreateMSG is in the table but not
// listed, so its first tag line arrives with newName false and the search is what gets it listed.
void Platform::addPrefixTagValue_i(const std::string& prefixPath, std::string_view fullName, bool newName) {
    std::vector<std::string_view>& names = m_tagsByPrefix[prefixPath];
    if (names.empty()) {
        // A prefix names tens of tags: no growth by ones and twos.
        names.reserve(c_usualTagsPerPrefix);
    }
    // The lines of one tag mostly follow each other: the last name first.
    if (newName || ((names.empty() || names.back() != fullName) &&
                    std::find(names.begin(), names.end(), fullName) == names.end())) {
        names.push_back(fullName);
    }
}

ConfigCap* Platform::getOrCreateCap(const std::string& name, const std::string& prefixPath) {
    // Indexing creates an empty slot for an unknown key, so null means the capability has yet to
    // be made. It stores the bare name, while the key also carries the prefix path.
    std::unique_ptr<ConfigCap>& cap = m_capabilities[prefixPath + "_" + name];
    if (cap == nullptr) {
        cap = std::make_unique<ConfigCap>();
        cap->m_configPrefix = name;
    }
    return cap.get();
}

int Platform::appendMSG(InputMsg* target, const CollectorPlugin* targetCollector, InputMsg* group,
                        const CollectorPlugin* groupCollector) {
    if (target == nullptr || group == nullptr) {
        return -1;
    }
    // The kept tag answer might be the group, which its name no longer designates after the merge.
    // It is dropped even if the merge then fails, which costs one more lookup.
    m_taggedMsg = nullptr;
    // The collectors are compared only when both are known; a null on either side lets the merge
    // go on.
    if (targetCollector != nullptr && groupCollector != nullptr && targetCollector != groupCollector) {
        logConfigLine(PW_LOG_ERROR, "ERROR appending messages " + target->getFullName() + " and " + group->getFullName() +
                                        "; CANNOT append messages if collectors are different!");
        return -1;
    }
    // The group keeps its command: write triggers stay write triggers.
    const HXOpCommand command = group->getCommand() == HX_OP_WRITE ? HX_OP_WRITE : HX_OP_READ;
    // Triggers come before operations and names, so a refusal here leaves the operations and the
    // name table untouched, though trigger names already accepted remain in the target.
    if (!mergeTrigger_i(target, group->getTrigger(), command, false)) {
        logConfigLine(PW_LOG_ERROR, "Msg " + target->getFullName() + " and " + group->getFullName() +
                                        " have incompatible read capabilities!");
        return -1;
    }
    if (!mergeTrigger_i(target, group->getMaxDetailTrigger(), command, true)) {
        logConfigLine(PW_LOG_ERROR, "Msg " + target->getFullName() + " and " + group->getFullName() +
                                        " have incompatible max-detail read capabilities!");
        return -1;
    }
    // The target takes copies of the group's operations; every name that
    // designated the group designates the target from now on, so the group
    // itself is reached no more.
    for (const Operation* operation : group->getOperations()) {
        // Each operation is cloned because the group stays in m_ownedMessages and keeps its own.
        target->addOperation(operation->clone());
    }
    // All entries are searched because earlier merges may have led other names to the group. If A
    // was merged into B and B is now merged into C, both names must lead to C.
    for (auto& entry : m_messages) {
        if (entry.second == group) {
            entry.second = target;
        }
    }
    // This also covers a group whose own name was not in the table. The prefix lists stay as they
    // are, and getMessagesFor drops the repeats this causes.
    m_messages[group->getFullName()] = target;
    return 0;
}

InputMsg* Platform::getMsgFromPrefixTag(const std::string& prefixTag) const {
    // The key is built anew with each platform's own name: "CPU_TEMP" is sought as "ALL_CPU_TEMP"
    // at the root. A null entry counts as absent, and the search goes on to the parent.
    for (const Platform* platform = this; platform != nullptr; platform = platform->m_parent) {
        const auto found = platform->m_messages.find(platform->m_name + "_" + prefixTag);
        if (found != platform->m_messages.end() && found->second != nullptr) {
            return found->second;
        }
    }
    return nullptr;
}

}  // namespace pwr
