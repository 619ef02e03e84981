// The stop flag of a run: set by the SIGINT/SIGTERM handler, read by the
// monitoring loop. Safe to set from a signal handler.
#pragma once

namespace qvmon::signal {

void Request();
bool IsRequested();
void Reset();

}  // namespace qvmon::signal
