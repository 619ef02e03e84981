// Shows the damage of a result file that the engine logs inside the library.
#include "collector/library_logger.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// "ERROR: text\n" (also with the level number in front, as stream-form lines
// have it) becomes "text"; a line without the word (a note) gives "".
std::string Reason(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && std::isdigit(static_cast<unsigned char>(text[start])) != 0) ++start;
  bool error = false;
  for (const char* word : {"FATAL: ", "ERROR: "}) {
    if (text.compare(start, std::char_traits<char>::length(word), word) == 0) {
      start += std::char_traits<char>::length(word);
      error = true;
      break;
    }
  }
  if (!error) return std::string();
  size_t end = text.size();
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(start, end - start);
}

// "The result file <path> is damaged; left out: ..." and "... is damaged: ...".
bool TellsDamage(const std::string& reason) {
  return reason.rfind("The result file ", 0) == 0 && reason.find(" is damaged") != std::string::npos;
}

}  // namespace

void LibraryLogger::print(pwr::PWLogLevel level, const char* text) {
  if (level > pwr::PW_LOG_ERROR || text == nullptr) return;
  const std::string reason = Reason(text);
  if (!TellsDamage(reason)) return;
  // The damage is shown as it is found; the results are written without what was left out.
  std::fprintf(stderr, "ERROR: %s\n", reason.c_str());
  std::fflush(stderr);
}
