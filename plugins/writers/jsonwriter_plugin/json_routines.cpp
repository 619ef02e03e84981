// Shared routines of the trace-file writers.
#include "jsonwriter_plugin/json_routines.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <unistd.h>

#include "base/log.h"
#include "data/attribute_values.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "jsonwriter_plugin/json_series.h"
#include "messages/data_element.h"
#include "utils/output_file.h"
#include "vekwriter_text_plugin/vek_text_writer.h"

namespace jsonwriter {

namespace {

// The value of a numeric name; values beyond 64 bits saturate.
long long numericValue(const std::string& text) {
    errno = 0;
    // The empty text passes isNumeric and counts as 0 here.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Numeric names first, in value order; the others after them in byte order.
// Names of equal value are equivalent, which keeps the ordering strict and weak.
bool stringNumberLess(const std::string& a, const std::string& b) {
    const bool numA = isNumeric(a);
    const bool numB = isNumeric(b);
    if (numA != numB) {
        return numA;
    }
    if (numA) {
        // Compared as numbers, so "9" comes before "10", which byte order would reverse.
        return numericValue(a) < numericValue(b);
    }
    return a < b;
}

// Names compared by their rest after the common prefix: numeric rests in value
// order first; names with another rest after them, keeping their order.
struct StateSort {
    std::size_t prefix;
    bool operator()(const std::string& a, const std::string& b) const {
        // substr throws when it starts beyond the end, so the start is held to the length of the
        // name.
        const std::string restA = a.substr(std::min(prefix, a.size()));
        const std::string restB = b.substr(std::min(prefix, b.size()));
        const bool numA = isNumeric(restA);
        const bool numB = isNumeric(restB);
        if (numA != numB) {
            return numA;
        }
        // Two rests that are not numbers compare as equal, so it takes a stable sort to keep their
        // order.
        return numA && numericValue(restA) < numericValue(restB);
    }
};

// Lengthens a prefix of the first name for as long as the tree finds as many words under it as
// there are states. For C0, C6 and C10, "C" finds all three and "C0" just one, so the length is 1.
// The list must not be empty, because front() is read. The set holds a repeated name once, so with
// duplicates the counts differ and the length stays 0.
std::size_t commonPrefixLength(const std::vector<std::string>& states) {
    Trie tree;
    for (const std::string& state : states) {
        tree.addWord(state);
    }
    std::size_t length = 0;
    for (std::size_t k = 1; k <= states.front().size(); ++k) {
        std::set<std::string> words;
        tree.getWordsStartingWith(states.front().substr(0, k), words, "");
        if (words.size() != states.size()) {
            break;
        }
        length = k;
    }
    return length;
}

}  // namespace

bool isRateQuantity(const pwr::Quantity* quantity) {
    return quantity != nullptr && static_cast<int>(quantity->toQuantity()) == c_quantityTypeRate;
}

std::string getTypeString(pwr::Metric::MetricType type) {
    switch (type) {
    case pwr::Metric::SampledDelta:
        return "SAMPLED_DELTA";
    case pwr::Metric::SampledResidency:
        return "SAMPLED_RESIDENCY";
    case pwr::Metric::SampledValue:
        return "SAMPLED_VALUE";
    case pwr::Metric::TracedValueTransition:
        return "TRACED_VALUE_TRANSITION";
    case pwr::Metric::TracedEvent:
        return "TRACED_EVENT";
    }
    // Reached by values outside the enumeration. The switch has no default label, so a compiler
    // can warn when a new type has no case.
    return "UNKNOWN";
}

// strtol skips leading blanks and takes a sign, so " 7" and "-3" count as numeric, while "7 " and
// "0x10" do not. Digits too many for a long are still read to the end and count too.
bool isNumeric(const std::string& text) {
    char* end = nullptr;
    std::strtol(text.c_str(), &end, 10);
    return end == text.c_str() + text.size();
}

void sortStates(std::vector<std::string>& states) {
    if (states.empty()) {
        return;
    }
    // One numeric name is enough to choose this order for the whole list: "3", "x", "1" becomes
    // "1", "3", "x".
    if (std::any_of(states.begin(), states.end(), [](const std::string& s) { return isNumeric(s); })) {
        std::stable_sort(states.begin(), states.end(), stringNumberLess);
        return;
    }
    const std::size_t prefix = commonPrefixLength(states);
    if (prefix > 0) {
        std::stable_sort(states.begin(), states.end(), StateSort{prefix});
    }
}

int getStringFromData(const pwr::Data* data, std::string* text) {
    // Turns any failure code into 1, the one value callers are promised.
    return getStringFromData_i(data, text) == 0 ? 0 : 1;
}

int getFirstDataAttributeAsString(const pwr::AttributeValueManager* attributes, std::string* text) {
    if (attributes == nullptr || attributes->begin() == attributes->end() || attributes->begin()->first == nullptr) {
        return 1;
    }
    return getStringFromData(&attributes->begin()->second, text);
}

std::string getDescriptorState(const pwr::DataDescriptor& descriptor) {
    std::string text;
    if (getFirstDataAttributeAsString(&descriptor, &text) == 0) {
        return text;
    }
    return descriptor.getName();
}

const pwr::DataDescriptor* descriptorOfValue(const pwr::Data& value, bool& notDescriptor) {
    notDescriptor = false;
    const pwr::DataHandle* handle = nullptr;
    // The handle's own type is checked before the cast. notDescriptor therefore stays false for
    // every value that never claimed to be a descriptor, and becomes true only when the claim and
    // the cast disagree.
    if (value.getType() != pwr::DataType::HANDLE || value.toHandle(handle) != 0 || handle == nullptr ||
        handle->getHandleType() != pwr::HANDLE_DATA_DESCRIPTOR) {
        return nullptr;
    }
    const auto* descriptor = dynamic_cast<const pwr::DataDescriptor*>(handle);
    notDescriptor = descriptor == nullptr;
    return descriptor;
}

// The element must not be null. A missing descriptor or value gives the empty state.
std::string getState(const pwr::DataElement* element, bool fromValue) {
    if (!fromValue) {
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        return descriptor != nullptr ? getDescriptorState(*descriptor) : std::string();
    }
    const pwr::Data* value = element->getValue();
    if (value == nullptr) {
        return std::string();
    }
    std::string text;
    // The formatted text is the fallback for values that name no descriptor.
    value->toFormattedString(text);
    bool notDescriptor = false;
    const pwr::DataDescriptor* descriptor = descriptorOfValue(*value, notDescriptor);
    return descriptor != nullptr ? getDescriptorState(*descriptor) : text;
}

double ticksToExactMicros(std::uint64_t ticks, float clockFreqMHz) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well.
    if (!(clockFreqMHz > 0.0f) || !std::isfinite(clockFreqMHz)) {
        return 0.0;
    }
    // Both sides are widened first; dividing by the float itself would give a float and lose whole
    // microseconds above 2^24. 250 ticks at 100 MHz give 2.5.
    return static_cast<double>(ticks) / static_cast<double>(clockFreqMHz);
}

std::uint64_t ticksToMicros(std::uint64_t ticks, float clockFreqMHz) {
    const double micros = ticksToExactMicros(ticks, clockFreqMHz);
    // Converting a double of 2^64 or more to 64 bits is undefined. The literal itself rounds to
    // 2^64, so the comparison catches exactly those values; smaller ones lose their fraction, 2.5
    // becoming 2.
    if (micros >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(micros);
}

double microsPerTick(float clockFreqMHz) {
    if (!(clockFreqMHz > 0.0f) || !std::isfinite(clockFreqMHz)) {
        return 0.0;
    }
    return 1.0 / static_cast<double>(clockFreqMHz);
}

int writeOutputFile(const std::string& path, const char* data, std::size_t size) {
    return writeOutputFile(path, {{data, size}});
}

int writeOutputFile(const std::string& path, const std::vector<std::pair<const char*, std::size_t>>& pieces) {
    return writeOutputFile(path, [&pieces](const FileSink& write) { return writePieces(write, pieces); });
}

bool writePieces(const FileSink& write, const std::vector<std::pair<const char*, std::size_t>>& pieces) {
    for (const auto& [data, size] : pieces) {
        if (!write(data, size)) {
            return false;
        }
    }
    return true;
}

int writeOutputFile(const std::string& path, const std::function<bool(const FileSink&)>& produce) {
    pwr::StagedOutput staged(path, pwr::LinkAtPath::Followed);
    const int fd = staged.createForFinalPath();
    // Without a descriptor produce is not called, and errno still holds the reason
    // createForFinalPath failed.
    bool written = fd >= 0 && produce([fd](const char* data, std::size_t size) { return pwr::writeAll(fd, data, size); });
    // The reason is taken before close, which may change errno.
    std::string why = written ? std::string() : std::strerror(errno);
    // Closed before the commit, so that an error reported only by close still keeps the file from
    // replacing the old one. An earlier error keeps its own reason.
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written || !staged.commit(why)) {
        PW_LOG(1, "ERROR: Unable to write %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    return 0;
}

// The digits come from std::to_chars, which gives the shortest correctly
// rounded form (the writer's own conversion may miss the last digit, writing
// 2.0999999046325685 for the single-precision 2.1); the layout is the writer's.
std::size_t formatDouble(double value, char* out) {
    // The value must be finite: "inf" or "nan" would be taken for digits below. to_chars adds no
    // NUL, so the end has to be carried along.
    char scientific[40];
    const char* end =
        std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific).ptr;
    char* at = out;
    const char* p = scientific;
    if (*p == '-') {
        *at++ = '-';
        ++p;
    }
    char digits[24];
    int length = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[length++] = *p;
        }
    }
    int exponent = 0;
    // from_chars reads a minus sign but refuses a plus, which is stepped over here.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    // value = digits x 10^k, as the writer's layout step sees it.
    const int k = exponent - (length - 1);
    // The place of the decimal point, counted from the first digit. 12.5 has digits 125 and
    // exponent 1, so k is -1 and kk is 2.
    const int kk = length + k;
    const auto put = [&at](const char* from, int n) {
        std::memcpy(at, from, static_cast<std::size_t>(n));
        at += n;
    };
    // Whole numbers: 1500 has digits 15 and k 2, giving "15", "00" and ".0". Zero has k 0 and
    // becomes "0.0".
    if (k >= 0 && kk <= 21) {
        put(digits, length);
        std::memset(at, '0', static_cast<std::size_t>(k));
        at += k;
        put(".0", 2);
    } else if (kk > 0 && kk <= 21) {
        put(digits, kk);
        *at++ = '.';
        put(digits + kk, length - kk);
    } else if (kk > -6 && kk <= 0) {
        // 0.000001 has kk -5 and gets five zeros after the point; 1e-7 has kk -6 and falls through
        // to the exponent form.
        put("0.", 2);
        std::memset(at, '0', static_cast<std::size_t>(-kk));
        at += -kk;
        put(digits, length);
    } else {
        *at++ = digits[0];
        // A single digit takes no point, so 1e21 stays "1e21", while 1.5e30 gets one.
        if (length > 1) {
            *at++ = '.';
            put(digits + 1, length - 1);
        }
        *at++ = 'e';
        at = std::to_chars(at, at + 8, kk - 1).ptr;
    }
    return static_cast<std::size_t>(at - out);
}

std::string formatDouble(double value) {
    char text[48];
    // No NUL is written into the buffer, so the string is built from the returned length.
    return std::string(text, formatDouble(value, text));
}

FileOutput::FileOutput(const std::string& path) : m_staged(path, pwr::LinkAtPath::Followed) {
    m_descriptor = m_staged.createForFinalPath();
    if (m_descriptor < 0) {
        // A constructor has no result to return, so the error is kept for close() to report.
        m_error = errno;
    }
}

FileOutput::~FileOutput() {
    // Only an output that was never closed gets here with a descriptor; it is closed without a
    // commit.
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

void FileOutput::drain_i() {
    // Once an error is set nothing more is written, and the first error is the one reported. EIO
    // stands in when errno is 0, because an m_error of 0 means success.
    if (m_descriptor >= 0 && m_error == 0 && !pwr::writeAll(m_descriptor, m_buffer, m_used)) {
        m_error = errno != 0 ? errno : EIO;
    }
    // Emptied after a failure too, since Put and Write count on finding room after a drain.
    m_used = 0;
}

int FileOutput::close() {
    drain_i();
    if (m_descriptor >= 0) {
        if (::close(m_descriptor) != 0 && m_error == 0) {
            m_error = errno;
        }
        // Reset even if the close failed, so that the destructor does not close the same number
        // again.
        m_descriptor = -1;
    }
    std::string why = m_error != 0 ? std::strerror(m_error) : std::string();
    // commit runs only when every write and the close succeeded.
    if (m_error != 0 || !m_staged.commit(why)) {
        m_staged.abandon();
        PW_LOG(1, "ERROR: Unable to write %s: %s\n", m_staged.path().c_str(), why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace jsonwriter
