// Shared helpers of the option parser.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kap_parser_state.h"
#include "process_owned.h"
#include "samputil.h"

namespace kap_parser {

// Gives the option handlers their shared parse state and the text, list and number helpers they
// build option values with. Texts that go into option records are malloc'd by copyText and
// released by freeText, which also nulls the pointer, so a second release does nothing. The
// setters build the new value completely before they give up the old one. The readers work on the
// argument vector or on plain strings, and signal missing input by an empty result or false.
State& state() {
    static process_end::LibraryStatic<State> s_state;
    return *s_state;
}

char* copyText(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, text.c_str(), text.size() + 1);
        LOGIT_A(0x12000000u, "%s:%d Memory allocation: %zu bytes\n", __FILE__, __LINE__, text.size() + 1);
    }
    return p;
}

// The copy is made before the old text is freed, so when memory runs out the field still holds its
// previous value.
bool setText(char*& field, const std::string& text) {
    char* p = copyText(text);
    if (p == nullptr) {
        return false;
    }
    freeText(field);
    field = p;
    return true;
}

void freeText(char*& field) {
    if (field != nullptr) {
        std::free(field);
        field = nullptr;
        LOGIT_A(0x12000000u, "%s:%d Memory freed\n", __FILE__, __LINE__);
    }
}

void freeEventList(KAP_EVENT_ENTRY*& events) {
    if (events == nullptr) {
        return;
    }
    // The entry with a null name is the only stop, so a list must end with one before it is handed
    // here.
    for (KAP_EVENT_ENTRY* e = events; e->name != nullptr; ++e) {
        freeText(e->name);
    }
    std::free(events);
    events = nullptr;
}

void freeTextArray(char**& array, uint32_t count) {
    if (array == nullptr) {
        return;
    }
    // Goes by the count and not by a terminator, so null elements in the middle are passed over;
    // freeTextList would stop at the first of them.
    for (uint32_t i = 0; i < count; ++i) {
        freeText(array[i]);
    }
    std::free(array);
    array = nullptr;
}

void freeTextList(char**& field) {
    if (field == nullptr) {
        return;
    }
    for (char** text = field; *text != nullptr; ++text) {
        freeText(*text);
    }
    std::free(field);
    field = nullptr;
}

bool setTextList(char**& field, const std::vector<std::string>& texts) {
    // The extra zeroed element is the terminator. Because the rest is zeroed too, a half-filled
    // list is well formed and freeTextList can undo it when a later copy fails.
    char** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (list == nullptr) {
        return false;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        list[i] = copyText(texts[i]);
        if (list[i] == nullptr) {
            freeTextList(list);
            return false;
        }
    }
    freeTextList(field);
    field = list;
    return true;
}

std::string lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        // The cast keeps characters above 127 from reaching tolower as negative values, for which
        // its behaviour is undefined.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool dash(const char* text) { return text != nullptr && text[0] == '-'; }

std::string removeQuotes(const std::string& text, bool keepInner) {
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    if (!keepInner) {
        std::string out;
        for (char c : text) {
            if (!quote(c)) {
                out += c;
            }
        }
        return out;
    }
    // Trims from both ends only: "a'b" inside double quotes gives a'b. A text made up of nothing
    // but quotes gives an empty string.
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && quote(text[begin])) {
        ++begin;
    }
    while (end > begin && quote(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> split(const std::string& text, char separator, bool skipEmpty) {
    std::vector<std::string> items;
    size_t start = 0;
    // "a,,b" gives a, an empty item and b, or just a and b with skipEmpty. An empty text gives one
    // empty item, or no items with skipEmpty.
    while (true) {
        const size_t at = text.find(separator, start);
        const std::string item = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!item.empty() || !skipEmpty) {
            items.push_back(item);
        }
        if (at == std::string::npos) {
            break;
        }
        start = at + 1;
    }
    return items;
}

std::string takeList(uint32_t& pos, const Args& args, bool cleanEach) {
    std::string joined;
    // Nothing is put between the pieces: "1," and "2" become "1,2", but "1" and "2" become "12".
    // When no element qualifies, pos stays where it was.
    while (args.has(pos + 1) && !dash(args.at(pos + 1))) {
        ++pos;
        joined += cleanEach ? removeQuotes(args.at(pos), false) : std::string(args.at(pos));
    }
    return joined;
}

bool leadingNumber(const char* text, uint64_t max, uint64_t& value) {
    value = 0;
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Stopping here caps long input: with max 100, "1234" goes 1, 12, 123 and yields 101,
        // which the caller can tell from a valid value.
        if (value > max) {
            value = max + 1;
            break;
        }
    }
    return true;
}

bool allDigits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void line(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void print(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

}  // namespace kap_parser
