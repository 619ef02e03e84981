// The engine's logger while it runs inside the telemetry library: the host
// application owns the terminal, so every engine log line is dropped.
#pragma once

#include "base/logger.h"

class LibraryLogger : public pwr::Logger {
 public:
  LibraryLogger() = default;
  void print(pwr::PWLogLevel, const char*) override {}

 protected:
  void flush_i() override {}
};
