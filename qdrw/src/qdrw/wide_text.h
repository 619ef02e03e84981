// UTF-8 <-> wide text (UTF-32 wchar_t) for paths and names of the trace library.
#pragma once

#include <string>

namespace qdrw {

// False when the text holds a value that is no Unicode scalar.
bool toUtf8(const wchar_t* text, std::string& out);
// Malformed bytes become U+FFFD.
std::wstring fromUtf8(const char* text);

}  // namespace qdrw
