// MSG lines of a tagged message: id, groups, triggers, CPU choice and source,
// and the attachment of operations to messages.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/config_number.h"
#include "utils/text_utils.h"

namespace pwr {

// Keywords compare as views: a length check first, no call into the string library.
using namespace std::string_view_literals;

namespace {
const char* const c_logTag = "config-parser";

// Largest message id a driver record carries (one byte).
constexpr unsigned long c_maxMessageId = 0xFF;
// Largest CPU number: the records carry 16 bits, whose top values mean ALL, ANY and invalid.
constexpr unsigned long c_maxCpuNumber = 0xFFFC;

// These words must match a trigger in full; the two kinds that carry a name after "=" are handled
// apart in trigger().
constexpr std::string_view c_plainTriggers[] = {"REQUIREMENTS", "INIT", "BEGIN", "POLL", "END", "FINI"};

// A whole, non-negative number of the configuration files no larger than `limit`.
bool wholeNumber_i(const std::string& text, unsigned long limit, unsigned long& out) {
    // Signs and fractions are refused on the text, since the conversion would accept them: -5
    // would wrap round to a huge value and 1.9 would become 1.
    if (!isNumber(text) || text[0] == '-' || text.find('.') != std::string::npos) {
        return false;
    }
    out = configNumber(text);
    // errno has to be read right after the conversion, before another library call can change it.
    // It tells a number too large for the type from a real value.
    return errno != ERANGE && out <= limit;
}
}  // namespace

// CONSTANT and MSG lead to their own rules; any other word is taken as the start of an operation
// line, as in MSR_ADDRESS=1. The word is not consumed here, so each rule sees it again.
int Parser::tagSub(Tokens& tokens, std::size_t& currToken) {
    const std::string& kind = token_i(tokens, currToken);
    if (kind == "CONSTANT"sv) {
        return call_i("constantRule", [&] { return constantRule(tokens, currToken); });
    }
    if (kind == "MSG"sv) {
        return msgRule(tokens, currToken);
    }
    // The order is fixed: the mechanism is read before the category, and the value is read only
    // when both have succeeded.
    if (call_i("hwMechRule", [&] { return hwMechRule(tokens, currToken); }) != 0 ||
        call_i("hwCatRule", [&] { return hwCatRule(tokens, currToken); }) != 0) {
        return -1;
    }
    return call_i("value", [&] { return value(tokens, currToken); });
}

int Parser::msgRule(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    m_kind = "MSG";
    return call_i("msgSub", [&] { return msgSub(tokens, currToken); });
}

// Maps the attribute word to its rule. In the trigger rules 0 stands for reading and 1 for
// writing, later cast to HXOpCommand, and the flag selects the maximum-detail set instead of the
// regular one.
int Parser::msgSub(Tokens& tokens, std::size_t& currToken) {
    const std::string& key = token_i(tokens, currToken);
    if (key == "ID"sv) {
        return call_i("msgID", [&] { return msgID(tokens, currToken); });
    }
    if (key == "GROUP"sv) {
        return call_i("msgGroup", [&] { return msgGroup(tokens, currToken); });
    }
    if (key == "READ-WHEN"sv) {
        return call_i("msgReadWhen", [&] { return msgWhen_i(tokens, currToken, 0, false); });
    }
    if (key == "READ-WHEN-MAX-DETAIL"sv) {
        return call_i("msgReadWhenMaxDetail", [&] { return msgWhen_i(tokens, currToken, 0, true); });
    }
    if (key == "READ-WHICH-CPU"sv) {
        return call_i("msgReadWhere", [&] { return msgWhere_i(tokens, currToken); });
    }
    if (key == "WRITE-WHEN"sv) {
        return call_i("msgWriteWhen", [&] { return msgWhen_i(tokens, currToken, 1, false); });
    }
    if (key == "WRITE-WHEN-MAX-DETAIL"sv) {
        return call_i("msgWriteWhenMaxDetail", [&] { return msgWhen_i(tokens, currToken, 1, true); });
    }
    // Reading and writing share one CPU choice per message: both keys end in the same setCPU call,
    // so the later line wins.
    if (key == "WRITE-WHICH-CPU"sv) {
        return call_i("msgWriteWhere", [&] { return msgWhere_i(tokens, currToken); });
    }
    if (key == "SOURCE"sv) {
        return call_i("msgSource", [&] { return msgSource(tokens, currToken); });
    }
    return -1;
}

int Parser::msgID(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    return call_i("msgIDValue", [&] { return msgIDValue(tokens, currToken); });
}

int Parser::msgIDValue(Tokens& tokens, std::size_t& currToken) {
    const std::string& text = token_i(tokens, currToken);
    // Text that is no number fails without a message of its own, while a number out of range, such
    // as 256 or -1, is logged with the name of the message.
    if (text.empty() || !isNumber(text)) {
        return -1;
    }
    unsigned long id = 0;
    if (!wholeNumber_i(text, c_maxMessageId, id)) {
        logConfigLine(PW_LOG_ERROR, "ERROR: message id " + text + " of message " + m_currMsg->getFullName() +
                                        " is not a whole number from 0 to 255 (the id a record carries)");
        return -1;
    }
    // Replaces the running number the message got when it was created.
    m_currMsg->setMsgId(static_cast<int32_t>(id));
    ++currToken;
    return 0;
}

int Parser::msgGroup(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    return call_i("msgGroupList", [&] { return msgGroupList(tokens, currToken); });
}

// Trims the piece in place and resolves it to a message. The group is set only once the name has
// passed the check, so on an early failure the caller's pointer stays null.
int Parser::name(std::string& piece, InputMsg*& group) {
    strip_whitespace_i(piece);
    if (piece.empty() || std::isalpha(static_cast<unsigned char>(piece[0])) == 0) {
        return -1;
    }
    // The name is looked up under the current platform and prefix, so in a KESTRA_CPU line the
    // word B means KESTRA_CPU_B. A message not seen so far is created, which lets a group name one
    // whose own lines come later.
    group = m_currPlatform->getOrCreateMSG(piece, m_platformName + "_" + m_prefix);
    if (group == nullptr) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: couldn't get or create a message with name %s!\n",
                   piece.c_str());
        return -1;
    }
    return 0;
}

// Appends the current message to each group named in the list. A failure stops the loop and leaves
// currToken in place, but the groups handled before it keep their additions.
int Parser::msgGroupList(Tokens& tokens, std::size_t& currToken) {
    std::string rest = token_i(tokens, currToken);
    std::string piece;
    while (getNextToken(piece, rest, ',', false) == 0) {
        InputMsg* group = nullptr;
        if (call_i("name", [&] { return name(piece, group); }) != 0) {
            return -1;
        }
        // A message that lists itself as a group is already there, so the name is passed over
        // without failing the line.
        if (group == m_currMsg) {
            continue;
        }
        // Either collector may be null, namely for a message that has no operation yet or whose
        // operation type has no collector.
        if (m_currPlatform->appendMSG(m_currMsg, collectorOf_i(m_currMsg), group, collectorOf_i(group)) != 0) {
            PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: couldn't append message %s to message %s!\n",
                       group->getFullName().c_str(), m_currMsg->getFullName().c_str());
            return -1;
        }
    }
    ++currToken;
    return 0;
}

int Parser::msgWhen_i(Tokens& tokens, std::size_t& currToken, int command, bool maxDetail) {
    ++currToken;
    return call_i("triggers", [&] { return triggers(command, tokens, currToken, maxDetail); });
}

// Adds the triggers one by one. A bad one fails the line, but those before it remain set on the
// message.
int Parser::triggers(int command, Tokens& tokens, std::size_t& currToken, bool maxDetail) {
    std::string rest = token_i(tokens, currToken);
    std::string piece;
    while (getNextToken(piece, rest, ',', false) == 0) {
        if (call_i("trigger", [&] { return trigger(command, piece, maxDetail); }) != 0) {
            return -1;
        }
    }
    ++currToken;
    return 0;
}

int Parser::trigger(int command, const std::string& piece, bool maxDetail) {
    for (const std::string_view plain : c_plainTriggers) {
        if (piece == plain) {
            return m_currMsg->addTrigger(static_cast<HXOpCommand>(command), piece, maxDetail);
        }
    }
    // This is a test of the beginning only, 8 characters here and 10 for TRACEPOINT. NOTIFIERS=x
    // gets through it and is turned down in namedTrigger_i, which compares everything before the
    // equals sign.
    if (piece.compare(0, 8, "NOTIFIER") == 0) {
        return call_i("notifierTrigger", [&] { return notifierTrigger(command, piece, maxDetail); });
    }
    if (piece.compare(0, 10, "TRACEPOINT") == 0) {
        return call_i("traceTrigger", [&] { return traceTrigger(command, piece, maxDetail); });
    }
    return -1;
}

// Handles pieces of the form HEAD=name. The split is at the first equals sign, so TRACEPOINT=a=b
// names the tracepoint "a=b". A missing sign, another head or an empty name fails before the
// message is changed.
int Parser::namedTrigger_i(int command, const std::string& piece, bool maxDetail, const char* head, bool notifier) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos || piece.compare(0, equals, head) != 0) {
        return -1;
    }
    const std::string triggerName = piece.substr(equals + 1);
    if (triggerName.empty()) {
        return -1;
    }
    // The trigger is registered under the bare head, so messages are selected by the word NOTIFIER
    // or TRACEPOINT; the name after it is kept separately below.
    if (m_currMsg->addTrigger(static_cast<HXOpCommand>(command), head, maxDetail) != 0) {
        return -1;
    }
    // The flag must pick the same set that addTrigger was told to use, or the name would end up
    // apart from its trigger. The command is not stored with the name, so read and write lines of
    // one message add to the same names.
    InputMsg::Trigger& set = maxDetail ? m_currMsg->getMaxDetailTrigger() : m_currMsg->getTrigger();
    (notifier ? set.notifierNames : set.tracepointNames).insert(triggerName);
    return 0;
}

int Parser::notifierTrigger(int command, const std::string& piece, bool maxDetail) {
    return namedTrigger_i(command, piece, maxDetail, "NOTIFIER", true);
}

int Parser::traceTrigger(int command, const std::string& piece, bool maxDetail) {
    return namedTrigger_i(command, piece, maxDetail, "TRACEPOINT", false);
}

int Parser::msgWhere_i(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    return call_i("readWriteCPU", [&] { return readWriteCPU(tokens, currToken); });
}

// The number is converted only to check its range; the message receives the text as written. So
// 65532 passes, 65533 is logged and refused, and the words ALL and ANY go through unconverted.
int Parser::readWriteCPU(Tokens& tokens, std::size_t& currToken) {
    const std::string& text = token_i(tokens, currToken);
    if (text != "ALL"sv && text != "ANY"sv) {
        if (!isNumber(text)) {
            return -1;
        }
        unsigned long cpu = 0;
        if (!wholeNumber_i(text, c_maxCpuNumber, cpu)) {
            logConfigLine(PW_LOG_ERROR, "ERROR: CPU choice " + text + " of message " + m_currMsg->getFullName() +
                                            " is not ALL, ANY or a CPU number from 0 to 65532");
            return -1;
        }
    }
    m_currMsg->setCPU(text);
    ++currToken;
    return 0;
}

int Parser::msgSource(Tokens& tokens, std::size_t& currToken) {
    ++currToken;
    return call_i("msgSourceRule", [&] { return msgSourceRule(tokens, currToken); });
}

// Gives the current message a copy of another message's single operation. The outcome depends on
// the source: one operation is copied, several fail the line, and a source that is the message
// itself or has no operation only brings a warning, with the line counted as parsed.
int Parser::msgSourceRule(Tokens& tokens, std::size_t& currToken) {
    const std::string& text = token_i(tokens, currToken);
    if (text.empty()) {
        return -1;
    }
    // The lookup stays within the current platform and prefix and creates nothing, so the lines of
    // the source have to come first.
    InputMsg* source = m_currPlatform->getMsgFromPrefixTag(m_prefix + "_" + text);
    if (source == nullptr) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: CANNOT source from non-existant msg %s!\n", text.c_str());
        return -1;
    }
    if (source == m_currMsg) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: CANNOT self-source for message %s!\n", text.c_str());
        ++currToken;
        return 0;
    }
    if (source->getOperations().size() == 1) {
        // Sourcing fills an empty message and does not merge: a target that already holds an
        // operation fails the line.
        if (!m_currMsg->getOperations().empty()) {
            PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: CANNOT source to non-empty message %s!\n",
                       m_currMsg->getFullName().c_str());
            return -1;
        }
        const Operation* original = source->getOperations().front();
        // A clone is used so that renaming it leaves the source's operation untouched. The new
        // name joins prefix, tag and type, so for tag A under CPU it begins with CPU_A_.
        Operation* copy = original->clone();
        copy->setName(m_prefix + "_" + m_tag + "_" + original->getType());
        m_currMsg->addOperation(copy);
        ++currToken;
        return 0;
    }
    if (source->getOperations().size() > 1) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: message %s cannot be sourced since it is part of a group!\n",
                   text.c_str());
        return -1;
    }
    PW_LOG_TAG(c_logTag, PW_LOG_WARNING,
               "WARNING: message %s cannot be sourced since it doesn't contain any supported operations!\n",
               text.c_str());
    ++currToken;
    return 0;
}

// Judges a message by its first operation alone. That works as long as a message's operations
// share one collector, which getOrCreateOperation_i guards when it adds one. Null means that no
// collector is known, not that there is a conflict.
CollectorPlugin* Parser::collectorOf_i(const InputMsg* message) const {
    if (message == nullptr || message->getOperations().empty() || message->getOperations().front() == nullptr) {
        return nullptr;
    }
    const auto found = m_operationCollectors.find(message->getOperations().front()->getType());
    return found == m_operationCollectors.end() ? nullptr : found->second;
}

// Finds the operation with this name in the message, or clones the prototype registered for the
// type. It returns null for an unknown type, a missing prototype or message, or a clash of
// collectors. For an unknown type suitable is left as the caller set it.
Operation* Parser::getOrCreateOperation_i(InputMsg* message, const std::string& opName, const std::string& typeName,
                                          bool& suitable) const {
    const auto entry = m_supportedOperations.find(typeName);
    if (entry == m_supportedOperations.end()) {
        return nullptr;
    }
    suitable = entry->second.second;
    if (entry->second.first == nullptr || message == nullptr) {
        return nullptr;
    }
    const CollectorPlugin* messageCollector = collectorOf_i(message);
    const auto typeCollector = m_operationCollectors.find(typeName);
    // A clash is reported only when both collectors are known and differ. A message without
    // operations therefore accepts any type, and its first operation decides what may follow.
    if (messageCollector != nullptr && typeCollector != m_operationCollectors.end() &&
        typeCollector->second != nullptr && typeCollector->second != messageCollector) {
        logConfigLine(PW_LOG_ERROR, "Cannot add operation " + typeName + " to message " + message->getFullName() +
                                        " because the collectors are different!");
        return nullptr;
    }
    // Reusing an operation by name lets several configuration lines fill in the same one.
    for (Operation* operation : message->getOperations()) {
        if (operation != nullptr && operation->getName() == opName) {
            return operation;
        }
    }
    Operation* clone = entry->second.first->clone();
    clone->setName(opName);
    // An unsuitable operation is still returned, so the caller can go on parsing with it, but it
    // is not attached. A later call with the same name will not find it and makes a new clone.
    if (suitable) {
        message->addOperation(clone);
    }
    return clone;
}

}  // namespace pwr
