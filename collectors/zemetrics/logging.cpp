// Tagged standard-error lines of the collector.
#include "logging.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zemetrics {

namespace {

// Joins tag, text and line end into one string and writes it to standard error. The Logger methods
// differ in their tag and in the level they need, which ParseDebugLevel derives from a text.
void writeLine(const char* tag, const std::string& text) {
  const std::string line = tag + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

uint32_t ParseDebugLevel(const char* value) {
  if (value == nullptr) {
    return kLogOff;
  }
  std::string text(value);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty() || text == "0" || text == "false" || text == "off" || text == "no") {
    return kLogOff;
  }
  // For example, "TRACE" gives 2, but "2" gives 1.
  return text == "trace" ? kLogTrace : kLogInfo;
}

void Logger::error(const std::string& text) const { writeLine("[l0][ERR] ", text); }
void Logger::warn(const std::string& text) const { writeLine("[l0][WARN] ", text); }

void Logger::info(const std::string& text) const {
  if (m_level >= kLogInfo) writeLine("[l0][INFO] ", text);
}

void Logger::trace(const std::string& text) const {
  if (m_level >= kLogTrace) writeLine("[l0][TRACE] ", text);
}

}  // namespace zemetrics
