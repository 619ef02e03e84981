// The collector's messages: one tagged line each on standard error, written
// as one string and flushed at once. Errors and warnings always appear; info
// lines from level 1 and trace lines at level 2 (QVL_L0_DEBUG).
#pragma once

#include <cstdint>
#include <string>

namespace zemetrics {

constexpr uint32_t kLogOff = 0;
constexpr uint32_t kLogInfo = 1;
constexpr uint32_t kLogTrace = 2;

// Level from a QVL_L0_DEBUG value (null when unset): "", "0", "false", "off"
// and "no" in any case turn logging off, "trace" selects 2, anything else 1.
uint32_t ParseDebugLevel(const char* value);

class Logger {
 public:
  explicit Logger(uint32_t level) : m_level(level) {}

  uint32_t level() const { return m_level; }
  bool infoEnabled() const { return m_level >= kLogInfo; }

  void error(const std::string& text) const;
  void warn(const std::string& text) const;
  void info(const std::string& text) const;
  void trace(const std::string& text) const;

 private:
  uint32_t m_level;
};

}  // namespace zemetrics
