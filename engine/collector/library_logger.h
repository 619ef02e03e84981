// The engine's logger while it runs inside the telemetry library: the host
// application owns the terminal, so engine log lines are dropped, but for those
// that say a result file is damaged (the results are written without what could
// not be read) or could not be written, and where the collected data was kept
// then (nothing else tells of those files): the application's standard error
// says so.
#pragma once

#include "base/logger.h"

class LibraryLogger : public pwr::Logger {
 public:
  LibraryLogger() = default;
  void print(pwr::PWLogLevel level, const char* text) override;

 protected:
  void flush_i() override {}
};
