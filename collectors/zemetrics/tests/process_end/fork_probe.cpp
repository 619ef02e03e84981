// A host of the telemetry library that forks a child at one moment of a
// file-mode Level Zero collection: before qvlStart, while it runs, or after
// qvlStop (before the aggregation). The child sleeps a moment and ends with
// status 41 by exit(), by a return from main, by _exit(), or by exit() once a
// grandchild it forked at once has ended the same way (with 42 when the
// grandchild did not end with 41 within 20 s). The parent waits for it (its
// collection going on meanwhile), collects a while longer, stops and
// aggregates, and prints one "<key> <value>" per line: child-status (its wait
// status, -1 when it did not end within 30 s), child-ms, start, stop,
// aggregate, destroy.
// Usage: fork_probe <before-start|collecting|after-stop> <exit|return|_exit|grandchild-exit> <output path>
//                   <event-driven|periodic> <capability>...
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "forked_child.h"
#include "qvl.h"

namespace {

constexpr int kChildStatus = 41;
constexpr int kGrandchildFailed = 42;
constexpr auto kChildLife = std::chrono::milliseconds(300);
constexpr auto kBeforeFork = std::chrono::milliseconds(300);
constexpr auto kAfterChild = std::chrono::milliseconds(500);
constexpr auto kChildPatience = std::chrono::seconds(30);
// Shorter than the parent's patience: the child still ends, and reaps the grandchild.
constexpr auto kGrandchildPatience = std::chrono::seconds(20);
// A periodic collection reads several times while the host runs.
constexpr int kPollingIntervalMs = 50;
// An event-driven collection thread whose reports ran out spends nearly all its
// time waiting in the driver: a fork during the collection meets it there.
constexpr int kEventTimeoutMs = 1000;

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool g_inChild = false;

// The grandchild's wait status, or -1 when it had to be killed.
int awaitGrandchild(pid_t grandchild) {
  const auto until = std::chrono::steady_clock::now() + kGrandchildPatience;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(grandchild, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == grandchild) return status;
  kill(grandchild, SIGKILL);
  waitpid(grandchild, &status, 0);
  return -1;
}

// The child's life and end; its value is main's, for "return".
int endChild(const std::string& ending) {
  if (ending == "grandchild-exit") {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      std::this_thread::sleep_for(kChildLife);
      std::exit(kChildStatus);
    }
    const int status = grandchild < 0 ? -1 : awaitGrandchild(grandchild);
    std::printf("grandchild-status %d\n", status);
    std::exit(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kChildStatus ? kChildStatus
                                                                                         : kGrandchildFailed);
  }
  std::this_thread::sleep_for(kChildLife);
  if (ending == "exit") std::exit(kChildStatus);
  if (ending == "_exit") _exit(kChildStatus);
  return kChildStatus;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_inChild ? 1 : 0; }

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: fork_probe <before-start|collecting|after-stop> <exit|return|_exit|grandchild-exit> "
                 "<output path> <event-driven|periodic> <capability>...\n");
    return 2;
  }
  const std::string moment = argv[1];
  const std::string ending = argv[2];
  std::string capabilities;
  for (int i = 5; i < argc; ++i) {
    capabilities += std::string(i > 5 ? "," : "") + R"({"name":")" + argv[i] + R"(","collector_preference":"zemetrics"})";
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string config =
      R"({"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":")" + std::string(argv[3]) +
      R"("},{"name":"output_formats","value":["qv-bin","qv-text"]},{"name":"collection_mode","value":")" + argv[4] +
      R"("},{"name":"polling_interval_ms","value":)" + std::to_string(kPollingIntervalMs) +
      R"(},{"name":"event_timeout_ms","value":)" + std::to_string(kEventTimeoutMs) +
      R"(}],"capabilities":[)" + capabilities + "]}";
  qvlSession* session = nullptr;
  qv_result_t code = qvlInitialize(&session);
  if (code == 0) code = qvlConfigure(session, config.c_str());
  if (code != 0) {
    std::printf("the session failed with %d\n", static_cast<int>(code));
    return 1;
  }
  hxtest::ForkedChild child;
  const auto forkAt = [&](const char* now) {
    if (moment != now) return false;
    child.forked = std::chrono::steady_clock::now();
    child.pid = fork();
    g_inChild = child.pid == 0;
    return g_inChild;
  };
  if (forkAt("before-start")) return endChild(ending);
  std::printf("start %d\n", static_cast<int>(qvlStart(session)));
  std::this_thread::sleep_for(kBeforeFork);
  if (forkAt("collecting")) return endChild(ending);
  if (moment != "after-stop") hxtest::awaitForkedChild(child, kChildPatience);
  std::this_thread::sleep_for(kAfterChild);
  std::printf("stop %d\n", static_cast<int>(qvlStop(session)));
  if (forkAt("after-stop")) return endChild(ending);
  if (moment == "after-stop") hxtest::awaitForkedChild(child, kChildPatience);
  std::printf("aggregate %d\n", static_cast<int>(qvlAggregateData(session)));
  std::printf("destroy %d\n", static_cast<int>(qvlDestroy(session)));
  return 0;
}
