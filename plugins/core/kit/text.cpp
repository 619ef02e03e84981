/*
 * Splits text with the engine's tokenizer, using a new one for each call.
 */
#include "kit/text.h"

#include "utils/tokenizer.h"

namespace kit {

std::vector<std::string> split(const std::string& text, const char* delimiters) {
    pwr::Tokenizer tokenizer(text, delimiters);
    return tokenizer.get_all_tokens();
}

}  // namespace kit
