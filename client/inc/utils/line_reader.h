// Reads text files line by line, with trimming helpers.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace pwr {

class LineReader {
public:
    // Non-empty lines of the file; with `report`, an unopenable file is logged as an error.
    static void get_all_lines(const char* path, std::vector<std::string>& lines, bool report);
    static void get_all_lines(const char* path, std::deque<std::string>& lines, bool report);
    // Every line, trimmed, empty ones included; the read that meets the end adds one more line.
    static void get_all_lines(FILE* stream, std::vector<std::string>& lines);
    static void get_all_lines(FILE* stream, std::deque<std::string>& lines);
    // The next line with its newline (trimmed when asked); its length, -1 on error.
    static int getline(FILE* stream, std::string& line, bool trimLine);

    static void trim(std::string& text);
    static std::string trim(const std::string& text);
    static void strip(std::string& text, char c);
};

}  // namespace pwr
