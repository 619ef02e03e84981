// A host of the telemetry library that forks a child at one moment of a
// file-mode Level Zero collection: before qvlStart, while it runs, or after
// qvlStop (before the aggregation). The child sleeps a moment and ends by
// exit() or by a return from main with status 41; the parent waits for it
// (its collection going on meanwhile), collects a while longer, stops and
// aggregates, and prints one "<key> <value>" per line: child-status (its wait
// status, -1 when it did not end within 30 s), child-ms, start, stop,
// aggregate, destroy.
// Usage: fork_probe <before-start|collecting|after-stop> <exit|return> <output path>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qvl.h"

namespace {

constexpr int kChildStatus = 41;
constexpr auto kChildLife = std::chrono::milliseconds(300);
constexpr auto kBeforeFork = std::chrono::milliseconds(300);
constexpr auto kAfterChild = std::chrono::milliseconds(500);
constexpr auto kChildPatience = std::chrono::seconds(30);

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool g_inChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_inChild ? 1 : 0; }

namespace {

struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point forked;
};

void AwaitChild(const Child& child) {
  const auto until = std::chrono::steady_clock::now() + kChildPatience;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - child.forked).count();
  if (ended != child.pid) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    status = -1;
  }
  std::printf("child-status %d\nchild-ms %lld\n", status, static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fork_probe <before-start|collecting|after-stop> <exit|return> <output path>\n");
    return 2;
  }
  const std::string moment = argv[1];
  const bool childExits = std::string(argv[2]) == "exit";
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string config =
      R"({"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":")" + std::string(argv[3]) +
      R"("},{"name":"output_formats","value":["qv-bin","qv-text"]}],)"
      R"("capabilities":[{"name":"NPU-NOC","collector_preference":"zemetrics"}]})";
  qvlSession* session = nullptr;
  qv_result_t code = qvlInitialize(&session);
  if (code == 0) code = qvlConfigure(session, config.c_str());
  if (code != 0) {
    std::printf("the session failed with %d\n", static_cast<int>(code));
    return 1;
  }
  Child child;
  const auto forkAt = [&](const char* now) {
    if (moment != now) return false;
    child.forked = std::chrono::steady_clock::now();
    child.pid = fork();
    g_inChild = child.pid == 0;
    return g_inChild;
  };
  if (forkAt("before-start")) {
    std::this_thread::sleep_for(kChildLife);
    if (childExits) std::exit(kChildStatus);
    return kChildStatus;
  }
  std::printf("start %d\n", static_cast<int>(qvlStart(session)));
  std::this_thread::sleep_for(kBeforeFork);
  if (forkAt("collecting")) {
    std::this_thread::sleep_for(kChildLife);
    if (childExits) std::exit(kChildStatus);
    return kChildStatus;
  }
  if (moment != "after-stop") AwaitChild(child);
  std::this_thread::sleep_for(kAfterChild);
  std::printf("stop %d\n", static_cast<int>(qvlStop(session)));
  if (forkAt("after-stop")) {
    std::this_thread::sleep_for(kChildLife);
    if (childExits) std::exit(kChildStatus);
    return kChildStatus;
  }
  if (moment == "after-stop") AwaitChild(child);
  std::printf("aggregate %d\n", static_cast<int>(qvlAggregateData(session)));
  std::printf("destroy %d\n", static_cast<int>(qvlDestroy(session)));
  return 0;
}
