/*
 * Converts one trace line to a TraceLine and a TraceLine to record bytes. The parser splits the
 * line into words and moves a single index forwards through them, so CPU, timestamp, event and
 * arguments must appear in that order. The output is written only after the checks have passed, so
 * a refused line leaves it unchanged.
 */
#include "ftrace/trace_line.h"

#include <cctype>
#include <vector>

#include "driver/byte_order.h"

namespace pwr {

namespace {

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])) != 0) ++at;
        const size_t begin = at;
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])) == 0) ++at;
        if (at > begin) words.push_back(line.substr(begin, at - begin));
    }
    return words;
}

// The decimal value of text[begin, end) when it is 1 to 20 digits that fit `limit`.
bool decimal(const std::string& text, size_t begin, size_t end, uint64_t limit, uint64_t& value) {
    // Twenty digits are enough for the largest uint64_t; leading zeros count towards them.
    if (end <= begin || end - begin > 20) return false;
    uint64_t result = 0;
    for (size_t i = begin; i < end; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so nothing wraps. With limit 65535, "65536" reaches result
        // 6553 and digit 6, and 6553 > (65535 - 6) / 10 = 6552 refuses it. The limit must be at
        // least 9 for the subtraction to hold.
        if (result > (limit - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The 16-bit length counts the NUL, so text may have at most 65534 bytes.
void appendText(std::string& out, const std::string& text) {
    uint8_t length[2];
    le::putU16(length, static_cast<uint16_t>(text.size() + 1));
    out.append(reinterpret_cast<const char*>(length), 2);
    out += text;
    out.push_back('\0');
}

}  // namespace

bool parseTraceLine(const std::string& line, TraceLine& out) {
    const std::vector<std::string> words = splitWords(line);
    size_t at = 1;  // word 0 is the task and pid
    uint64_t cpu = 0;
    for (; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word.size() >= 3 && word.front() == '[' && word.back() == ']' &&
            decimal(word, 1, word.size() - 1, UINT16_MAX, cpu)) {
            break;
        }
    }
    uint64_t timestamp = 0;
    // Only whole numbers match: a stamp such as "12.345:" is passed over because of its dot.
    for (++at; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word.size() >= 2 && word.back() == ':' && decimal(word, 0, word.size() - 1, UINT64_MAX, timestamp)) break;
    }
    // A search that found nothing leaves the index at or past the end, so this one test also
    // refuses lines lacking a CPU or timestamp.
    if (++at >= words.size()) return false;
    const std::string& event = words[at];
    if (event.size() < 2 || event.back() != ':') return false;

    out.cpu = static_cast<uint16_t>(cpu);
    out.timestamp = timestamp;
    out.event = event.substr(0, event.size() - 1);
    out.arguments.clear();
    for (++at; at < words.size(); ++at) {
        if (!out.arguments.empty()) out.arguments.push_back(' ');
        out.arguments += words[at];
    }
    return true;
}

// The size is 8 bytes plus both texts: 2 for the pair count, and for each text 2 for its length
// and 1 for its NUL.
std::string encodeTracePayload(const TraceLine& line) {
    std::string payload;
    uint8_t count[2];
    le::putU16(count, 1);
    payload.append(reinterpret_cast<const char*>(count), 2);
    appendText(payload, line.event);
    appendText(payload, line.arguments);
    return payload;
}

}  // namespace pwr
