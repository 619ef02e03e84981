// Test helpers for record codecs: bytes written by a writer, readers over a
// prefix or a damaged copy of them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "utils/serializer.h"

namespace hxtest {

inline std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

inline std::vector<char> written(const std::function<void(pwr::Serializer&)>& write) {
    pwr::Serializer s(0);
    write(s);
    return s.get_buffer();
}

inline std::vector<char> prefix(const std::vector<char>& data, size_t n) {
    return std::vector<char>(data.begin(), data.begin() + static_cast<long>(n));
}

// A deterministic damage pattern: every `stride`-th byte from `start` is inverted.
inline std::vector<char> damaged(std::vector<char> data, size_t start, size_t stride) {
    for (size_t i = start; i < data.size(); i += stride) {
        data[i] = static_cast<char>(~data[i]);
    }
    return data;
}

template <class T>
void put(std::vector<char>& out, T value) {
    const char* p = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

inline void putText(std::vector<char>& out, const std::string& text) {
    put(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace hxtest
