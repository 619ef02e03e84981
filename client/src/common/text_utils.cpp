/*
 * Small text helpers: splitting, recognising and converting numbers, changing case, picking items
 * out of platform strings, and making bounded C copies. Most work on their arguments alone. The
 * exception is the pair that makes unique names, which shares per-name counters behind a mutex.
 */
#include "utils/text_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "utils/tokenizer.h"

namespace pwr {

// Moves one piece from text to token and shortens text, so it can be called until it returns -1 on
// empty text. fromEnd chooses the split point, not the side returned: "a,b,c" gives "a" and leaves
// "b,c", or from the end gives "a,b" and leaves "c".
int getNextToken(std::string& token, std::string& text, char delimiter, bool fromEnd) {
    if (text.empty()) {
        return -1;
    }
    const size_t p = fromEnd ? text.rfind(delimiter) : text.find(delimiter);
    if (p == std::string::npos) {
        token = text;
        text.clear();
        return 0;
    }
    token = text.substr(0, p);
    text = text.substr(p + 1);
    return 0;
}

std::string get_required_token(std::string text, int tokenNumber, int expectedCount, const char* delimiters) {
    const Tokenizer tokenizer(text, delimiters != nullptr ? delimiters : " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokenNumber > expectedCount) {
        PW_LOG(PW_LOG_WARNING, "WARNING: tok_num = %d, max_num_toks = %d\n", tokenNumber, expectedCount);
        return std::string();
    }
    // The text must split into exactly the expected number of tokens. A negative count is taken as
    // 0 here, since a direct cast would make it huge.
    if (tokens.size() != static_cast<size_t>(expectedCount < 0 ? 0 : expectedCount)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: invalid # toks = %lu (expected %lu)\n",
               static_cast<unsigned long>(tokens.size()), static_cast<unsigned long>(expectedCount));
        return std::string();
    }
    if (tokenNumber < 1) {
        return std::string();
    }
    // Token numbers start at 1. The checks above bound the number by the token count, so the index
    // stays inside the vector.
    return tokens[static_cast<size_t>(tokenNumber - 1)];
}

bool isNumber(const std::string& input) {
    // Going through c_str() ends the text at an embedded zero byte, so what follows it is not
    // examined.
    const std::string text(input.c_str());
    if (text.empty()) {
        return false;
    }
    if (text.size() == 1) {
        return std::isdigit(static_cast<unsigned char>(text[0])) != 0 || text[0] == '.';
    }
    size_t pos = 0;
    bool hex = false;
    if (text[0] == '0' && text.size() >= 3 && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        pos = 2;
    } else if (text[0] == '-') {
        pos = 1;
    }
    for (; pos < text.size(); ++pos) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        // Dots are skipped wherever they stand, so "1.2.3" counts as a number. A plus sign or an
        // exponent does not.
        if (c == '.') {
            continue;
        }
        if (hex ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) {
            return false;
        }
    }
    return true;
}

unsigned long extract_number_i(const std::string& text) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Base 10 is forced without a 0x prefix, so "010" gives 10 and not an octal 8. Conversion
    // stops at the first other character: "12ab" gives 12, and text without a number gives 0.
    return std::strtoul(text.c_str(), nullptr, hex ? 16 : 10);
}

namespace {

std::mutex g_uniqueMutex;

// Counted on by the threads of a collection and of an aggregation: a forked child's
// exit leaves the parent's as they are (collector_interface/process_owned.h).
std::map<std::string, unsigned int>& uniqueCounters() {
    static process_end::ProcessOwned<std::map<std::string, unsigned int>> s_counters;
    return s_counters.get();
}

}  // namespace

unsigned int getUniqueIDFor(const std::string& name) {
    // Lookup and increment happen under one lock, so two threads cannot get the same number for a
    // name. A new name starts at 0, giving "x-0" and then "x-1" from getUniqueName.
    std::lock_guard<std::mutex> lock(g_uniqueMutex);
    return uniqueCounters()[name]++;
}

std::string getUniqueName(const std::string& name) { return name + "-" + std::to_string(getUniqueIDFor(name)); }

std::string getUpperCaseString(const std::string& text) {
    std::string out = text;
    // The cast to unsigned char matters: passing a negative char to toupper is undefined.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string getLowerCaseString(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string convertToTitle(const std::string& text) {
    std::string out = text;
    bool startOfWord = true;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
        // A space alone starts a new word, so "cpu-core TEMP" becomes "Cpu-core Temp".
        startOfWord = c == ' ';
    }
    return out;
}

std::string getMetricTag(std::string text) {
    for (char& c : text) {
        c = c == ' ' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string getCPUNameFromPlatformString(const std::string& platform) {
    const size_t fms = platform.find("FMS=");
    if (fms == std::string::npos) {
        return std::string();
    }
    // Skips the four characters of "FMS=", then cuts at the next comma and keeps what follows the
    // last dash: "FMS=6-A-CORE,B" gives "CORE".
    const std::string rest = platform.substr(fms + 4);
    const std::string item = rest.substr(0, rest.find(','));
    const size_t dash = item.rfind('-');
    return dash == std::string::npos ? item : item.substr(dash + 1);
}

std::vector<std::string> getSpecifierListFromPlatformString(const std::string& platform) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos <= platform.size()) {
        size_t comma = platform.find(',', pos);
        if (comma == std::string::npos) comma = platform.size();
        // Empty items are dropped, so "a,,b," gives "a" and "b". After the last item pos passes
        // the size, which ends the loop.
        if (comma > pos) items.push_back(platform.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return items;
}

char* strndup(const char* source, unsigned long n) {
    // The caller releases this with free, unlike the result of Serializer::read_string. The block
    // has n + 1 bytes even for a shorter source.
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    // The scan stops after n bytes, so a longer source needs no terminator. A null source gives an
    // empty string rather than null.
    const size_t length = source == nullptr ? 0 : strnlen(source, n);
    if (length > 0) {
        std::memcpy(copy, source, length);
    }
    copy[length] = '\0';
    copy[n] = '\0';
    return copy;
}

char* hx_strndup(const char* source, unsigned long n) { return strndup(source, n); }

char* _strndup(const char* source, unsigned long n) { return strndup(source, n); }

}  // namespace pwr
