// Token, number-recognition, naming and case helpers on engine texts.
#pragma once

#include <string>
#include <vector>

namespace pwr {

// Cuts `text` at the first (or, fromEnd, the last) delimiter: token = before, text = after.
// -1 for an empty text.
int getNextToken(std::string& token, std::string& text, char delimiter, bool fromEnd);

// Token number `tokenNumber` (from 1) when the text splits into exactly `expectedCount` tokens.
std::string get_required_token(std::string text, int tokenNumber, int expectedCount, const char* delimiters);

bool isNumber(const std::string& text);
unsigned long extract_number_i(const std::string& text);

// Successive calls for one name give 0, 1, 2 ...; shared with getUniqueName.
unsigned int getUniqueIDFor(const std::string& name);
// name + "-" + the name's next counter value.
std::string getUniqueName(const std::string& name);

std::string getUpperCaseString(const std::string& text);
std::string getLowerCaseString(const std::string& text);
std::string convertToTitle(const std::string& text);
std::string getMetricTag(std::string text);

std::string getCPUNameFromPlatformString(const std::string& platform);
std::vector<std::string> getSpecifierListFromPlatformString(const std::string& platform);

// malloc'ed copy of at most n bytes of source, terminated; free with free().
char* strndup(const char* source, unsigned long n);
char* hx_strndup(const char* source, unsigned long n);
char* _strndup(const char* source, unsigned long n);

}  // namespace pwr
