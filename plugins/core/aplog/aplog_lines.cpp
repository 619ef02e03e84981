#include "aplog/aplog_lines.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/input_file.h"

namespace pwr {

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// No log copy: a FIFO, whose reading would wait for a writer that never comes, and
// a device, whose reading may never end (/dev/zero) or go through a whole disk.
bool isFifoOrDevice(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

}  // namespace

bool parseAplogStamp(const std::string& line, std::string& stamp) {
    int month = 0;
    int day = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int milliseconds = 0;
    char rest[1025];
    // The widths bound every number to its digits, so none can overflow.
    if (std::sscanf(line.c_str(), "%02d-%02d %02d:%02d:%02d.%03d %1024s", &month, &day, &hours, &minutes, &seconds,
                    &milliseconds, rest) < 6) {
        return false;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d.%03d", month, day, hours, minutes, seconds,
                  milliseconds);
    stamp = text;
    return true;
}

std::string trimAplogLine(const std::string& line) {
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && isBlank(line[begin])) ++begin;
    while (end > begin && isBlank(line[end - 1])) --end;
    return line.substr(begin, end - begin);
}

int findNewestAplogStamp(const std::string& path, std::string& stamp) {
    FilePtr file(openInputStream(path));
    if (!file) return 1;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return 1;
    long end = std::ftell(file.get());
    if (end < 0) return 1;
    // Blocks are read from the end towards the start; `reversed` holds the
    // line being assembled backwards, up to the newline before it. Only the
    // line's opening can hold its stamp: of a longer line (a log without
    // newlines) no more than its first c_aplogStampWindow bytes are kept.
    constexpr long c_block = 4096;
    std::string reversed;
    std::vector<char> block(c_block);
    const auto lineHasStamp = [&reversed, &stamp]() {
        const size_t opening = std::min(reversed.size(), c_aplogStampWindow);
        return parseAplogStamp(trimAplogLine(std::string(reversed.rbegin(), reversed.rbegin() + opening)), stamp);
    };
    while (end > 0) {
        const long start = end > c_block ? end - c_block : 0;
        const size_t length = static_cast<size_t>(end - start);
        if (std::fseek(file.get(), start, SEEK_SET) != 0 || std::fread(block.data(), 1, length, file.get()) != length) {
            return 1;
        }
        for (size_t i = length; i-- > 0;) {
            if (block[i] != '\n') {
                if (reversed.size() == 2 * c_aplogStampWindow) {
                    reversed.erase(0, c_aplogStampWindow);
                }
                reversed.push_back(block[i]);
                continue;
            }
            if (lineHasStamp()) return 0;
            reversed.clear();
        }
        end = start;
    }
    return lineHasStamp() ? 0 : 1;
}

bool aplogRotation(const std::string& name, unsigned long& number) {
    if (name == "aplog") {
        number = 0;
        return true;
    }
    if (name.compare(0, std::strlen("aplog."), "aplog.") != 0) return false;
    const unsigned long value = std::strtoul(name.c_str() + name.rfind('.') + 1, nullptr, 0);
    // The current log owns number 0: a copy whose number reads as 0 ("aplog.txt",
    // "aplog.1.gz") would hide it, and none of its lines would be recorded.
    if (value == 0) return false;
    number = value;
    return true;
}

bool listAplogFiles(const std::string& directory, std::map<unsigned long, std::string>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) continue;
        const std::string name = entry->d_name;
        unsigned long number = 0;
        if (name == "aplog" || !aplogRotation(name, number)) continue;
        struct stat info {};
        if (entry->d_type == DT_FIFO || entry->d_type == DT_CHR || entry->d_type == DT_BLK ||
            (entry->d_type == DT_LNK && stat((directory + name).c_str(), &info) == 0 && isFifoOrDevice(info.st_mode))) {
            continue;
        }
        files.emplace(number, name);
    }
    // The current log, whatever its entry says (the walk has opened it already).
    files.emplace(0, "aplog");
    return true;
}

}  // namespace pwr
