// Immediate reads, writes and ioctls of the kernel-driver collector: one
// driver request per hardware access, outside any collection; a write on
// every CPU is sent once per logical processor.
#include <cerrno>
#include <list>
#include <memory>

#include "base/log.h"
#include "descriptors/io_descriptor_builder.h"
#include "driver/byte_order.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "hxkernelcollector_plugin/hx_kernel_collector.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/top_tree.h"
#include "utils/file_utils.h"
#include "utils/text_utils.h"

namespace {

constexpr const char* c_tag = "kernel-collector";
// CPU field value of a message on "ALL"; doImmediateWrite_i looks for it to decide whether to
// repeat the write per processor.
constexpr uint16_t c_cpuAll = 0xFFFE;
// Byte offset of the 16-bit CPU field in the driver-information header. It is also used after
// translation, so it relies on the field staying at this place in each driver layout.
constexpr size_t c_cpuOffset = 16;

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// The one-descriptor driver-information buffer of an immediate access.
std::vector<char> immediateBuffer(const pwr::InputMsg& message, const pwr::hx_driver_io_descriptor& descriptor) {
    // Zero-filled, so apart from the CPU, the descriptor count and the descriptor itself every
    // header field is sent as 0. There is no message-buffer header in front, unlike in a
    // collection's configuration.
    std::vector<char> buffer(pwr::driver::c_driverInfoHeaderSize + pwr::hx_driver_io_descriptor::c_size, 0);
    auto* raw = reinterpret_cast<uint8_t*>(buffer.data());
    pwr::le::putU16(raw + c_cpuOffset, static_cast<uint16_t>(pwr::getCPUMaskFromString(message.getCPU())));
    pwr::le::putU16(raw + pwr::driver::c_descriptorCountOffset, 1);
    descriptor.encode(raw + pwr::driver::c_driverInfoHeaderSize);
    return buffer;
}

// Rewrites the buffer in place from the layout built here to the one the loaded driver takes. The
// buffer's size and data pointer may change, so read both only afterwards.
bool translate(std::vector<char>& buffer) {
    if (driverConnection().translateDriverInterfaceBuffer(buffer)) return true;
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't translate driver interface info to current driver specs!\n");
    return false;
}

void logIoctlError(const char* what, int errnum) {
    PW_LOGS(pwr::PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << errorText(errnum) << std::endl;
}

// The temporary message of a single-operation access on `cpu` ("ALL", "ANY" or a number; else "ANY").
std::unique_ptr<pwr::InputMsg> immediateMessage(const std::string& cpu) {
    auto message = std::make_unique<pwr::InputMsg>("IMMEDIATE");
    message->setCPU(cpu == "ALL" || cpu == "ANY" || pwr::isNumber(cpu) ? cpu : "ANY");
    return message;
}

// Reads the first `size` bytes as a little-endian number: bytes 0x10 0x27 with size 2 give
// "10000". With fewer bytes than `size` the text is "0", which avoids reading past the end.
std::string valueText(const std::vector<uint8_t>& bytes, uint32_t size) {
    return std::to_string(bytes.size() >= size ? pwr::le::get(bytes.data(), size) : 0);
}

}  // namespace

// Sends the operation's own request number instead of the immediate-access request, so no
// descriptor, CPU or translation is involved. `out` is resized only if the ioctl has output;
// otherwise it stays as the caller passed it.
int HXKernelCollector::doImmediateIOCTL_i(const IOCTLOperation* operation, std::vector<uint8_t>& out) {
    uint64_t number = 0;
    bool hasInput = false, hasOutput = false;
    std::vector<uint64_t> params;
    if (operation == nullptr || operation->getIOCTLParams(number, hasInput, params, hasOutput) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't retrieve IOCTL params from operation %p!\n",
                   static_cast<const void*>(operation));
        return -1;
    }
    std::vector<uint8_t> input;
    if (hasInput) {
        // Each parameter takes 8 bytes, whatever its value, so three parameters make a 24-byte
        // input.
        for (uint64_t param : params) pwr::le::append(input, param, 8);
    }
    unsigned long outLength = 0;
    if (hasOutput) {
        outLength = operation->getSize();
        if (outLength == 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: output IOCTL of unknown size -- ASSUMING 8 bytes!\n");
            outLength = 8;
        }
        out.resize(outLength);
    }
    // Null with length 0 stands for a missing input or output.
    if (driverConnection().do_ioctl(static_cast<int>(number), input.empty() ? nullptr : input.data(), input.size(),
                                    hasOutput ? out.data() : nullptr, outLength) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't perform IOCTL in \"doImmediateIOCTL_i\"!\n");
        return -1;
    }
    return 0;
}

int HXKernelCollector::doImmediateRead_i(const pwr::InputMsg& message, const pwr::hx_driver_io_descriptor& descriptor,
                                         void* out, unsigned long outLength) {
    // Works on a copy, so that forcing the access type to read doesn't alter the caller's
    // descriptor.
    pwr::hx_driver_io_descriptor read = descriptor;
    read.access_type = pwr::hx_driver_io_descriptor::c_read;
    std::vector<char> buffer = immediateBuffer(message, read);
    if (!translate(buffer)) return -1;
    // The CPU field goes out as the message gave it; unlike a write, a read isn't repeated for
    // each processor. The result is an error number, with 0 for success.
    const int errnum = driverConnection().do_ioctl(static_cast<int>(pwr::driver::c_reqImmediate), buffer.data(),
                                                   buffer.size(), out, outLength);
    if (errnum != 0) {
        logIoctlError("ioctl error in immediate read", errnum);
        return -1;
    }
    return 0;
}

// Leaves the value in the operation's own buffer, where callers pick it up. An ioctl goes its own
// way before any descriptor is built; other operations need a descriptor and a non-zero size.
int HXKernelCollector::doImmediateRead_i(const pwr::InputMsg& message, HWOperation* operation) {
    if (operation == nullptr) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: cannot perform an immediate read with a NULL operation!\n");
        return -1;
    }
    if (const auto* ioctl = dynamic_cast<const IOCTLOperation*>(operation)) {
        std::vector<uint8_t> bytes;
        if (doImmediateIOCTL_i(ioctl, bytes) != 0) return -1;
        std::vector<uint8_t>& value = operation->valueBuffer();
        // Appends to what the buffer holds, whereas the register path below replaces the contents.
        // The message-level read clears the buffer beforehand.
        value.insert(value.end(), bytes.begin(), bytes.end());
        return 0;
    }
    pwr::hx_driver_io_descriptor descriptor;
    if (getHXDriverIODescriptor(*operation, descriptor, message.getSwitchName()) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   operation->getType().c_str());
        return -1;
    }
    const uint32_t size = operation->getSize();
    if (size == 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: must have non-zero size for operation %s!\n",
                   operation->getType().c_str());
        return -1;
    }
    std::vector<uint8_t>& value = operation->valueBuffer();
    // Sizes the buffer before the driver writes into it. After a failed read it therefore still
    // holds `size` bytes, so go by the return code and not by the length.
    value.assign(size, 0);
    if (doImmediateRead_i(message, descriptor, value.data(), size) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: could not perform immediate %s read!\n",
                   operation->getType().c_str());
        return -1;
    }
    return 0;
}

int HXKernelCollector::doImmediateRead(pwr::Operation* operation, const std::string& cpu) {
    if (operation == nullptr) return -1;
    auto* hw = dynamic_cast<HWOperation*>(operation);
    if (hw == nullptr) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: kernel collector asked to perform unsupported operation %s!\n",
                   operation->getType().c_str());
        return -1;
    }
    // The temporary message lives until the end of this full expression, so the reference stays
    // valid for the whole call.
    return doImmediateRead_i(*immediateMessage(cpu), hw);
}

// The handle is left unused: after the warning, the read runs on "ANY".
int HXKernelCollector::doImmediateRead(pwr::Operation* operation, const pwr::EntityHandle*) {
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: HXKernelCollector doesn't support entity handles (yet)!\n");
    return doImmediateRead(operation, std::string("ANY"));
}

// Appends one name and decimal text per operation, in message order. A failed read ends the loop
// at once, and results already added stay in the list.
int HXKernelCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    if (message == nullptr) return -1;
    int result = 0;
    for (pwr::Operation* op : message->getOperations()) {
        // Reads into a clone, so the message's own operations keep their value buffers. A null
        // entry gives a null clone, which the read below rejects.
        const std::unique_ptr<pwr::Operation> copy(op != nullptr ? op->clone() : nullptr);
        auto* hw = dynamic_cast<HWOperation*>(copy.get());
        if (hw != nullptr) hw->valueBuffer().clear();
        // A null `hw`, from a null entry or an operation of another kind, fails here too, so past
        // this block both `hw` and `op` can be used without a check.
        if (doImmediateRead_i(*message, hw) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't perform immediate read of operation %s in msg %s!\n",
                       op != nullptr ? op->getType().c_str() : "", message->getName().c_str());
            return -1;
        }
        const uint32_t size = hw->getSize();
        // Only sizes that fit a whole integer are turned into text; a 16-byte value, for example,
        // is read but adds no result.
        if (size == 1 || size == 2 || size == 4 || size == 8) {
            results.emplace_back(op->getName(), valueText(hw->valueBuffer(), size));
            result = 0;
        } else {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: unsupported size %u -- CANNOT convert to string!\n", size);
            result = -1;
        }
    }
    return result;
}

// Sends one request, or one per logical processor if the message is on "ALL". An ioctl returns
// early and is sent once whatever the CPU, with its output dropped.
int HXKernelCollector::doImmediateWrite_i(const pwr::InputMsg* message, const HWOperation* operation) {
    if (message == nullptr || operation == nullptr) return -1;
    if (const auto* ioctl = dynamic_cast<const IOCTLOperation*>(operation)) {
        std::vector<uint8_t> discarded;
        return doImmediateIOCTL_i(ioctl, discarded);
    }
    pwr::hx_driver_io_descriptor descriptor;
    if (getHXDriverIODescriptor(*operation, descriptor, message->getSwitchName()) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   operation->getType().c_str());
        return -1;
    }
    // A write under a mask keeps its masked access, so bits outside the mask are left alone.
    if (descriptor.access_type != pwr::hx_driver_io_descriptor::c_maskedWrite) {
        descriptor.access_type = pwr::hx_driver_io_descriptor::c_write;
    }
    std::vector<char> buffer = immediateBuffer(*message, descriptor);
    if (!translate(buffer)) return -1;
    // Captures the buffer by reference, so each call sends the CPU field as last patched by the
    // loop below.
    auto send = [&buffer]() {
        const int errnum = driverConnection().do_ioctl(static_cast<int>(pwr::driver::c_reqImmediate), buffer.data(),
                                                       buffer.size(), nullptr, 0);
        if (errnum != 0) logIoctlError("ioctl error in immediate write", errnum);
        return errnum == 0;
    };
    // Taken after translation, because a pointer from before could dangle if the buffer was
    // reallocated.
    auto* raw = reinterpret_cast<uint8_t*>(buffer.data());
    if (pwr::le::getU16(raw + c_cpuOffset) != c_cpuAll) return send() ? 0 : -1;
    std::list<pwr::TNode*> threads;
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->cpuTopology != nullptr) {
        g_pluginEnvironment->cpuTopology->getAllThreads(threads);
    }
    for (const pwr::TNode* thread : threads) {
        // Only the CPU field changes between requests, so the buffer is built and translated once
        // for all processors.
        pwr::le::putU16(raw + c_cpuOffset, static_cast<uint16_t>(thread->getID()));
        // Stops at the first failure; processors already written keep the new value, as nothing is
        // rolled back.
        if (!send()) return -1;
    }
    return 0;
}

int HXKernelCollector::doImmediateWrite(pwr::Operation* operation, const std::string& cpu) {
    const auto* hw = dynamic_cast<const HWOperation*>(operation);
    if (hw == nullptr) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: kernel collector asked to perform unsupported operation %s!\n",
                   operation != nullptr ? operation->getType().c_str() : "");
        return -1;
    }
    pwr::hx_driver_io_descriptor descriptor;
    // Checks early that the operation can be described at all. The descriptor itself isn't passed
    // on, since doImmediateWrite_i builds its own.
    if (getHXDriverIODescriptor(*hw, descriptor, "") != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: unable to retrieve a valid I/O descriptor for operation %s!\n",
                   hw->getType().c_str());
        return -1;
    }
    if (doImmediateWrite_i(immediateMessage(cpu).get(), hw) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: could not perform immediate %s write!\n", hw->getType().c_str());
        return -1;
    }
    return 0;
}

// Writes the operations in message order and stops at the first that fails, leaving earlier writes
// in effect.
int HXKernelCollector::doImmediateWrite(const pwr::InputMsg* message) {
    if (message == nullptr) return -1;
    for (pwr::Operation* op : message->getOperations()) {
        // The write runs on a clone that is freed at the end of each pass. A null entry or an
        // operation of another kind leaves `hw` null and ends the call with an error.
        const std::unique_ptr<pwr::Operation> copy(op != nullptr ? op->clone() : nullptr);
        const auto* hw = dynamic_cast<const HWOperation*>(copy.get());
        if (hw == nullptr) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "kernel collector cannot operation on non H/W operation "
                                       << (op != nullptr ? op->getName() : std::string()) << std::endl;
            return -1;
        }
        if (doImmediateWrite_i(message, hw) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: could not perform immediate %s write!\n",
                       hw->getType().c_str());
            return -1;
        }
    }
    return 0;
}
