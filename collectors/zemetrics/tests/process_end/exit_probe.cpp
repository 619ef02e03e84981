// A host of the telemetry library that starts a file-mode Level Zero
// collection and then ends the way its first argument says, never
// aggregating: "return" from main, "exit" (status 3) from main, "thread-exit"
// (status 4) from a callback on a thread of its own while main waits,
// "stopped-return" from main after a stop, or "wait" for whatever ends it.
// The second argument is the output path. Prints "collecting" once the
// collection runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qvl.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_probe return|exit|thread-exit|stopped-return|wait <output path>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string config =
      R"({"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":")" + std::string(argv[2]) +
      R"("},{"name":"output_formats","value":["qv-bin","qv-text"]}],)"
      R"("capabilities":[{"name":"NPU-NOC","collector_preference":"zemetrics"}]})";
  qvlSession* session = nullptr;
  qv_result_t code = qvlInitialize(&session);
  if (code == 0) code = qvlConfigure(session, config.c_str());
  if (code == 0) code = qvlStart(session);
  if (code != 0) {
    std::printf("the session failed with %d\n", static_cast<int>(code));
    return 1;
  }
  std::printf("collecting\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (mode == "stopped-return" && qvlStop(session) != 0) return 1;
  if (mode == "exit") std::exit(3);
  if (mode == "thread-exit") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::exit(4);
    }).detach();
  }
  if (mode == "thread-exit" || mode == "wait") {
    for (;;) pause();
  }
  return 0;
}
