/*
 * Converts a text with strtoull, whose base follows from the very first character: "010" gives 16,
 * " 010" gives 10.
 */
#include "hx_configfile_parser/config_number.h"

#include <cerrno>
#include <cstdlib>

namespace pwr {

uint64_t configNumber(const std::string& text) {
    const bool hex = !text.empty() && (text[0] == '0' || text[0] == 'x' || text[0] == 'X');
    errno = 0;
    return std::strtoull(text.c_str(), nullptr, hex ? 16 : 10);
}

}  // namespace pwr
