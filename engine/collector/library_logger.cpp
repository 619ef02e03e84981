// Keeps the first error line the engine logs inside the library.
#include "collector/library_logger.h"

#include <cctype>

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

}  // namespace

void LibraryLogger::print(pwr::PWLogLevel level, const char* text) {
  if (level > pwr::PW_LOG_ERROR || text == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_firstError.empty()) m_firstError = Reason(text);
}

std::string LibraryLogger::TakeFirstError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string first;
  first.swap(m_firstError);
  return first;
}
