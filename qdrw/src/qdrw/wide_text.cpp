/*
 * Converts between zero-terminated wide text, taken as one code point per wchar_t, and UTF-8, in
 * one pass over the input. The two directions answer bad input differently: toUtf8 stops and
 * reports failure, while fromUtf8 puts in a replacement character and goes on.
 */
#include "wide_text.h"

namespace qdrw {

bool toUtf8(const wchar_t* text, std::string& out) {
    out.clear();
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto c = static_cast<char32_t>(*p);
        // On this return out still holds what was encoded before the bad value.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

std::wstring fromUtf8(const char* text) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char b = *p;
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (extra < 0) {
            out += static_cast<wchar_t>(0xFFFD);
            ++p;
            continue;
        }
        // The mask keeps the lead byte's payload: for E2 82 AC extra is 2, the mask 0x0F, and c
        // grows from 0x2 over 0x82 to 0x20AC.
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        int i = 1;
        for (; i <= extra; ++i) {
            // The terminating zero fails this test too, so a sequence cut short is not read past
            // its end.
            if ((p[i] & 0xC0) != 0x80) {
                break;
            }
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (i <= extra) {
            out += static_cast<wchar_t>(0xFFFD);
            // Resumes at the byte that broke the sequence, since it may start a character itself.
            p += i;
            continue;
        }
        // C0 80 would decode to 0, which fits in one byte, so it is replaced.
        const bool overlong = (extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        const bool invalid = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        out += static_cast<wchar_t>(overlong || invalid ? 0xFFFD : c);
        p += extra + 1;
    }
    return out;
}

}  // namespace qdrw
