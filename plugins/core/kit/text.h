// Text chores of the plug-ins' metadata readers: substring tests, splitting a
// key or a list at delimiters, and numbers read the engine's way.
#pragma once

#include <string>
#include <vector>

#include "data/conversions.h"

namespace kit {

inline bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text split at any of `delimiters`, empty pieces dropped.
std::vector<std::string> split(const std::string& text, const char* delimiters);

// A decimal number (or one in "0x" hexadecimal) of type T; 0, with the engine's
// warning, for text that is none or does not fit.
template <typename T>
T number(const std::string& text) {
    return pwr::extractNumber<T>(text, false);
}

}  // namespace kit
