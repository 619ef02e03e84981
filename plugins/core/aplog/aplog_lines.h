// Reading the Android log: the stamp that opens each line ("MM-DD HH:MM:SS.mmm",
// compared as text, which orders stamps by time within a year), the newest stamp
// of a log file, and the rotated copies of the log in its directory. Log text is
// outside input: every cut is checked against the line.
#pragma once

#include <map>
#include <string>

namespace pwr {

constexpr size_t c_aplogStampLength = 18;

// True when the line opens with a stamp of two-digit month, day, hours, minutes,
// seconds and three-digit milliseconds; the stamp's 18 characters go to `stamp`.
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

// The rotation number of a log file name: 0 for "aplog", N for "aplog.N" with N
// all decimal digits and not 0; false for any other name.
bool aplogRotation(const std::string& name, unsigned long& number);

// The regular files of `directory` that are the log or one of its rotated copies,
// by rotation number; false when the directory cannot be opened.
bool listAplogFiles(const std::string& directory, std::map<unsigned long, std::string>& files);

}  // namespace pwr
