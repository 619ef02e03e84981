// Reading the Android log: the stamp that opens each line ("MM-DD HH:MM:SS.mmm",
// compared as text, which orders stamps by time within a year), the newest stamp
// of a log file, and the rotated copies of the log in its directory. Log text is
// outside input: every cut is checked against the line.
#pragma once

#include <map>
#include <string>

namespace pwr {

constexpr size_t c_aplogStampLength = 18;

// True when the line opens with a stamp as sscanf reads
// "%02d-%02d %02d:%02d:%02d.%03d" (month, day, hours, minutes, seconds and
// milliseconds, each of at most its width of characters, blanks before a number
// skipped); the stamp goes to `stamp` written back in that form
// ("1-2 3:4:5.6" gives "01-02 03:04:05.006").
bool parseAplogStamp(const std::string& line, std::string& stamp);

// The line without blanks, tabs, CR and LF at both ends.
std::string trimAplogLine(const std::string& line);

// How much of a line's opening is searched for its stamp (blanks before it included).
constexpr size_t c_aplogStampWindow = 4096;

// The stamp of the last line of `path` that opens with one (blanks around a
// line do not count, as long as the stamp ends within the line's first
// c_aplogStampWindow bytes), read backwards from the end; 0, or 1 when the
// file cannot be read or holds no such line. Memory stays bounded whatever
// the length of the lines.
int findNewestAplogStamp(const std::string& path, std::string& stamp);

// The rotation number of a log file name: 0 for "aplog"; for a name that begins
// with "aplog.", what strtoul reads with base 0 from the text after its last '.'
// ("aplog.0x10" is 16, "aplog.010" is 8), unless that is 0; false for any other name.
bool aplogRotation(const std::string& name, unsigned long& number);

// The log ("aplog", number 0) and the entries of `directory` that are its rotated
// copies, by rotation number: a copy of every kind but a folder, an entry of unknown
// kind, a FIFO, a device, and a link to a FIFO or a device; a link is taken whatever
// else it leads to (or if it leads nowhere). False when the directory cannot be opened.
bool listAplogFiles(const std::string& directory, std::map<unsigned long, std::string>& files);

}  // namespace pwr
