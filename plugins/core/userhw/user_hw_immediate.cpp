// One-shot reads and writes of the user-space hardware collector: a
// temporary resource and one-resource message run on the caller's thread.
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "data/conversions.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "userhw/user_hw_impl.h"

using hxuser::HWResource;
using hxuser::Message;

namespace {

constexpr const char* c_tag = "hxusercollector";
constexpr const char* c_readFeature = "<immediate read>";
constexpr const char* c_writeFeature = "<immediate write>";

// The CPU of an immediate operation: 0 for "ANY", the selection's value as a CPU
// number otherwise (a text that is no number gives the parser's error value,
// which only an MSR resource uses, and refuses as a negative CPU); false (after a
// warning) for "ALL".
bool immediateCPU(const std::string& selection, int& cpu) {
    const uint32_t mask = pwr::getCPUMaskFromString(selection);
    if (mask == pwr::c_cpuAll) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: \"ALL\" not an allowed cpu  mask for immediate I/O!\n");
        return false;
    }
    // "ANY" becomes CPU 0 and "3" becomes 3. A value above the range of int turns negative in the
    // cast, which is how the parser's error value ends up as a negative CPU.
    cpu = mask == pwr::c_cpuAny ? 0 : static_cast<int>(mask);
    return true;
}

// Initialises and executes the one-resource message; 0, or 1 after a warning.
int runImmediate(Message& message, const char* feature) {
    // The message must be initialised before it is executed. Its result is true on success, unlike
    // execute(), which returns 0.
    if (!message.initialize()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't initialize message: %s\n", std::strerror(-1));
        return 1;
    }
    const int result = message.execute();
    if (result != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't execute message for feature %s: %s\n", feature,
                   std::strerror(-result));
        // A failing result is taken to be a negative errno, hence the changed sign for strerror
        // above; callers only learn that it failed.
        return 1;
    }
    return 0;
}

// Wraps a single resource, whose ownership passes to the message. The trigger mask is 0 because
// the caller executes the message directly instead of waiting for a trigger.
std::unique_ptr<Message> immediateMessage(std::unique_ptr<HWResource> resource, const char* feature) {
    hx_driver_msg header{};
    // Read before the move below, after which the pointer is null.
    header.payloadLength = static_cast<uint16_t>(resource->getSize());
    std::vector<std::unique_ptr<HWResource>> resources;
    resources.push_back(std::move(resource));
    return std::make_unique<Message>(header, std::move(resources), 0, feature);
}

// The value text of the first `size` bytes read.
bool valueText(const std::vector<uint8_t>& bytes, uint32_t size, std::string& text) {
    // Starting from zero means that a buffer shorter than 8 bytes leaves the remaining bytes zero,
    // and an empty one gives 0.
    uint64_t value = 0;
    std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), sizeof(value)));
    // The casts keep the low bytes, which on a little-endian machine are the first ones read: the
    // bytes 34 12 with size 2 give 0x1234, or 4660. Any other size leaves the text untouched and
    // returns false.
    switch (size) {
        case 1: text = pwr::toString(static_cast<uint8_t>(value)); return true;
        case 2: text = pwr::toString(static_cast<uint16_t>(value)); return true;
        case 4: text = pwr::toString(static_cast<uint32_t>(value)); return true;
        case 8: text = pwr::toString(value); return true;
        default: return false;
    }
}

}  // namespace

int HXUserHardwareCollector::Impl::doImmediateRead_i(const std::string& cpuSelection, HWOperation* operation) {
    if (operation == nullptr) {
        return 1;
    }
    int cpu = 0;
    if (!immediateCPU(cpuSelection, cpu)) {
        return 1;
    }
    std::unique_ptr<HWResource> resource = HWResource::getSourceForOp(operation, cpu, "");
    if (!resource) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't add hw resource!\n");
        return 1;
    }
    // Kept here because the resource is moved into the message on the next line, and the size is
    // needed again for the copy.
    const size_t size = static_cast<size_t>(resource->getSize());
    std::unique_ptr<Message> message = immediateMessage(std::move(resource), c_readFeature);
    if (runImmediate(*message, c_readFeature) != 0) {
        return 1;
    }
    // The payload belongs to the message, which is destroyed on return, so the bytes are copied
    // into the operation.
    operation->valueBuffer().assign(message->payload(), message->payload() + size);
    return 0;
}

int HXUserHardwareCollector::Impl::doImmediateRead(const pwr::InputMsg* message, CollectorPlugin::Results& results) {
    if (message == nullptr) {
        return 1;
    }
    for (const pwr::Operation* operation : message->getOperations()) {
        // The read stores its bytes in the operation, so it works on a clone and leaves the
        // caller's message unchanged. A null operation gives a null clone, which then fails the
        // cast below just as an operation of the wrong type does.
        std::unique_ptr<pwr::Operation> clone(operation != nullptr ? operation->clone() : nullptr);
        auto* hardware = dynamic_cast<HWOperation*>(clone.get());
        if (hardware == nullptr) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid operation %s passed to user hardware collector!\n",
                       operation != nullptr ? operation->getName().c_str() : "(none)");
            return 1;
        }
        if (doImmediateRead_i(message->getCPU(), hardware) != 0) {
            // The first failure ends the call, but values already added to the results for earlier
            // operations stay there.
            return 1;
        }
        // The value is turned into text from the clone's buffer, while the name in the result
        // comes from the original operation.
        std::string text;
        if (!valueText(hardware->valueBuffer(), hardware->getSize(), text)) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: unsupported operation size %u!\n", hardware->getSize());
            return 1;
        }
        results.emplace_back(operation->getName(), text);
    }
    return 0;
}

int HXUserHardwareCollector::Impl::doImmediateWrite(pwr::Operation* operation, const std::string& cpuSelection) {
    int cpu = 0;
    if (!immediateCPU(cpuSelection, cpu)) {
        return 1;
    }
    // The cast also gives null for a null operation, so one branch refuses both cases.
    auto* hardware = dynamic_cast<HWOperation*>(operation);
    if (hardware == nullptr) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: user hardware collector asked to perform unsupported operation %s!\n",
                   operation == nullptr ? "" : operation->getType().c_str());
        return 1;
    }
    uint64_t value = 0;
    // Checked before a resource is created, so an operation without a value never gets as far as a
    // device.
    if (!hardware->get("VALUE", value)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: told to write a value, but no value to write?!\n");
        return 1;
    }
    std::unique_ptr<HWResource> resource = HWResource::getSourceForOp(hardware, cpu, "");
    if (!resource) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't add hw resource!\n");
        return 1;
    }
    // Has to happen before the move into the message, since the resource can no longer be reached
    // from here afterwards. From then on a write takes the same path as a read.
    resource->setValueToWrite(value);
    std::unique_ptr<Message> message = immediateMessage(std::move(resource), c_writeFeature);
    return runImmediate(*message, c_writeFeature);
}

int HXUserHardwareCollector::Impl::doImmediateWrite(const pwr::InputMsg* message) {
    if (message == nullptr) {
        return 1;
    }
    for (pwr::Operation* operation : message->getOperations()) {
        // Operations are written in order up to the first failure. Writes made before it are not
        // undone.
        if (doImmediateWrite(operation, message->getCPU()) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't perform write for operation %s\n",
                       operation->getType().c_str());
            return 1;
        }
    }
    return 0;
}
