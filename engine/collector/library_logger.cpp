// Shows what the engine logs inside the library about a result file: its damage,
// or that it could not be written and where the collected data was kept.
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

// "The result file <path> is damaged; left out: ...", "... is damaged: ...",
// "The result file <path> could not be written: ..." and "collected data kept in <path>".
bool TellsOfTheResultFile(const std::string& reason) {
  if (reason.rfind("collected data kept in ", 0) == 0) return true;
  return reason.rfind("The result file ", 0) == 0 && (reason.find(" is damaged") != std::string::npos ||
                                                      reason.find(" could not be written: ") != std::string::npos);
}

}  // namespace

void LibraryLogger::print(pwr::PWLogLevel level, const char* text) {
  if (level > pwr::PW_LOG_ERROR || text == nullptr) return;
  const std::string reason = Reason(text);
  if (!TellsOfTheResultFile(reason)) return;
  // Shown as found: the results are written without what was left out, and the
  // data of a result file that could not be written stays in the files named.
  std::fprintf(stderr, "ERROR: %s\n", reason.c_str());
  std::fflush(stderr);
}
