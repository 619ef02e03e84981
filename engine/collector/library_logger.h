// The engine's logger while it runs inside the telemetry library: the host
// application owns the terminal, so engine log lines are dropped, but for the
// line that says a result file is damaged: the results are written without
// what could not be read, and the application's standard error says so, as it
// does for a failure. The first other error line is kept, so that a failed
// collection or post-processing can tell its caller why.
#pragma once

#include <mutex>
#include <string>

#include "base/logger.h"

class LibraryLogger : public pwr::Logger {
 public:
  LibraryLogger() = default;
  void print(pwr::PWLogLevel level, const char* text) override;
  // The first error line since the last call, without its level word and
  // line end; empty when there was none.
  std::string TakeFirstError();

 protected:
  void flush_i() override {}

 private:
  std::mutex m_mutex;
  std::string m_firstError;
};
