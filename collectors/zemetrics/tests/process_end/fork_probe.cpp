// A host of the telemetry library that forks at one moment of a file-mode
// Level Zero collection: before qvlStart, while it runs, after qvlStop (before
// the aggregation), after qvlAggregateData, after qvlDestroy, or from main
// while another thread is in qvlStop or in qvlAggregateData (one child every
// kForkStep while the call runs, at most kInCallChildren; a call that no fork
// met, because it returned before the first, is made again on a new
// collection, up to kAttempts times). A child sleeps a moment and ends with
// status 41 by exit(), by a return from main, by _exit(), or by exit() once a
// grandchild it forked at once has ended the same way (with 42 when the
// grandchild did not end with 41 within 20 s); or it flushes every stream it
// inherited at once (fflush(NULL)) and lives on until the parent has read its
// record files, then ends by _exit(); or ("own-calls") it makes a collection of
// its own through the same interface, with the parent's configuration but its
// own output path ("child-<n>/run" beside the parent's output folder, n the
// child's number from 0), and ends by exit() with 41. The parent waits
// for a child that ends by itself (its collection going on meanwhile),
// collects a while longer, stops and aggregates; once every child ended it
// reads its record files again. It prints one "<key> <value>" per line:
// child-status (a single child's wait status, -1 when it did not end within
// 30 s), child-ms, children, children-in-call (those whose fork the call had
// not returned from yet), children-ended (those that ended with 41),
// children-held-by-sanitizer (those killed while held by the sanitizer runtime
// of the test build, hxtest::heldBySanitizerRuntime), attempts,
// start, stop, aggregate, destroy (of the last attempt), outputs (record files
// published) and changed (those whose bytes the children's ends changed, each
// also named on a line "changed-by-child <name>"). An "own-calls" child prints
// one line of its own: "child-calls <n>" and the answers of its qvlInitialize,
// qvlGetCapabilities, qvlConfigure, qvlStart, qvlStop, qvlAggregateData and
// qvlDestroy, then the number of files in its output folder and the number of
// lines of the library (in "child-<n>.stderr") that told a refusal.
// Usage: fork_probe <before-start|collecting|after-stop|stop|aggregation|after-aggregate|after-destroy>
//                   <exit|return|_exit|grandchild-exit|flush-live|own-calls> <output path>
//                   <event-driven|periodic> <capability>...
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "qvl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildStatus = 41;
constexpr int kGrandchildFailed = 42;
constexpr auto kChildLife = std::chrono::milliseconds(300);
constexpr auto kBeforeFork = std::chrono::milliseconds(300);
constexpr auto kAfterChild = std::chrono::milliseconds(500);
constexpr auto kChildPatience = std::chrono::seconds(30);
// Shorter than the parent's patience: the child still ends, and reaps the grandchild.
constexpr auto kGrandchildPatience = std::chrono::seconds(20);
// Forks during a call: one every kForkStep while it runs, at most kInCallChildren.
constexpr auto kForkStep = std::chrono::milliseconds(1);
constexpr int kInCallChildren = 8;
constexpr int kAttempts = 20;
// A child still there by then is looked at: one held by the sanitizer runtime
// (hxtest::heldBySanitizerRuntime) never ends, and is told apart.
constexpr auto kHeldAfter = std::chrono::seconds(10);
// A periodic collection reads several times while the host runs.
constexpr int kPollingIntervalMs = 50;
// An event-driven collection thread whose reports ran out spends nearly all its
// time waiting in the driver: a fork during the collection meets it there.
constexpr int kEventTimeoutMs = 1000;

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool g_inChild = false;
// A child that lives on waits for the end of this pipe: released once the record files were read.
int g_gate[2] = {-1, -1};

// The collection's configuration, writing to `output`: the parent's and an "own-calls" child's.
std::string Configuration(const std::string& output, const std::string& mode, const std::string& capabilities) {
  return R"({"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":")" + output +
         R"("},{"name":"output_formats","value":["qv-bin","qv-text"]},{"name":"collection_mode","value":")" + mode +
         R"("},{"name":"polling_interval_ms","value":)" + std::to_string(kPollingIntervalMs) +
         R"(},{"name":"event_timeout_ms","value":)" + std::to_string(kEventTimeoutMs) +
         R"(}],"capabilities":[)" + capabilities + "]}";
}

// What an "own-calls" child collects: the parent's capabilities in its mode, beside the parent's output folder.
struct OwnCollection {
  std::filesystem::path besideOutputs;
  std::string mode;
  std::string capabilities;
};
OwnCollection g_own;

// An "own-calls" child: a whole collection of its own, each call's answer told on one line.
[[noreturn]] void CollectOwn(int index) {
  const std::filesystem::path output = g_own.besideOutputs / ("child-" + std::to_string(index)) / "run";
  std::error_code made;
  std::filesystem::create_directories(output.parent_path(), made);
  const std::string config = Configuration(output.string(), g_own.mode, g_own.capabilities);
  // The library's lines, written in pieces, would cut into the lines of the parent and of the other
  // children: they go to a file of the child's own, read back below.
  const std::filesystem::path lines = g_own.besideOutputs / ("child-" + std::to_string(index) + ".stderr");
  const int told = open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (told < 0 || dup2(told, STDERR_FILENO) < 0) std::exit(kGrandchildFailed);
  close(told);
  qvlSession* session = nullptr;
  const unsigned initialized = qvlInitialize(&session);
  const char* document = nullptr;
  const unsigned capabilities = qvlGetCapabilities(session, &document);
  const unsigned configured = qvlConfigure(session, config.c_str());
  const unsigned started = qvlStart(session);
  std::this_thread::sleep_for(kChildLife);
  const unsigned stopped = qvlStop(session);
  const unsigned aggregated = qvlAggregateData(session);
  const unsigned destroyed = qvlDestroy(session);
  std::error_code error;
  size_t files = 0;
  for (auto at = std::filesystem::directory_iterator(output.parent_path(), error);
       !error && at != std::filesystem::directory_iterator(); at.increment(error)) {
    ++files;
  }
  size_t libraryLines = 0;
  std::ifstream in(lines);
  for (std::string text; std::getline(in, text);) {
    if (text.find("[qvl]") != std::string::npos) ++libraryLines;
  }
  // One write: the children of a call print beside each other.
  char line[160];
  const int length = std::snprintf(line, sizeof line, "child-calls %d %u %u %u %u %u %u %u %zu %zu\n", index,
                                   initialized, capabilities, configured, started, stopped, aggregated, destroyed,
                                   files, libraryLines);
  if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) std::exit(kGrandchildFailed);
  std::exit(kChildStatus);
}

// The grandchild's wait status, or -1 when it had to be killed.
int awaitGrandchild(pid_t grandchild) {
  const auto until = Clock::now() + kGrandchildPatience;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(grandchild, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == grandchild) return status;
  kill(grandchild, SIGKILL);
  waitpid(grandchild, &status, 0);
  return -1;
}

// The child's life and end; its value is main's, for "return".
int endChild(const std::string& ending, int index = 0) {
  g_inChild = true;
  if (ending == "own-calls") CollectOwn(index);
  if (ending == "flush-live") {
    std::fflush(nullptr);
    close(g_gate[1]);
    char byte = 0;
    while (read(g_gate[0], &byte, 1) != 0) {
    }
    _exit(kChildStatus);
  }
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

// The record files below `folder` by name, read whole.
std::map<std::string, std::string> ReadOutputs(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                   std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_inChild ? 1 : 0; }

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: fork_probe <before-start|collecting|after-stop|stop|aggregation|after-aggregate|"
                 "after-destroy> <exit|return|_exit|grandchild-exit|flush-live|own-calls> <output path> "
                 "<event-driven|periodic> <capability>...\n");
    return 2;
  }
  const std::string moment = argv[1];
  const std::string ending = argv[2];
  const bool inCall = moment == "stop" || moment == "aggregation";
  const bool afterCollection = moment == "after-aggregate" || moment == "after-destroy";
  std::string capabilities;
  for (int i = 5; i < argc; ++i) {
    capabilities += std::string(i > 5 ? "," : "") + R"({"name":")" + argv[i] + R"(","collector_preference":"zemetrics"})";
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string config = Configuration(argv[3], argv[4], capabilities);
  const std::filesystem::path folder = std::filesystem::path(argv[3]).parent_path();
  // The collector makes no output folder.
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  g_own = OwnCollection{folder.parent_path(), argv[4], capabilities};
  qvlSession* session = nullptr;
  qv_result_t code = qvlInitialize(&session);
  if (code != 0) {
    std::printf("the session failed with %d\n", static_cast<int>(code));
    return 1;
  }
  if (ending == "flush-live" && pipe2(g_gate, O_CLOEXEC) != 0) {
    std::printf("no pipe\n");
    return 1;
  }
  hxtest::ForkedChild child;
  const auto forkAt = [&](const char* now) {
    if (moment != now) return false;
    child.forked = Clock::now();
    child.pid = fork();
    return child.pid == 0;
  };
  // A child that ends by itself is waited for at once; one that lives on, once the record files were read.
  const auto awaitChildAt = [&](bool outputsRead) {
    if (outputsRead == (ending == "flush-live")) hxtest::awaitForkedChild(child, kChildPatience);
  };
  // The children forked during the calls, and how many of them the call had not returned from.
  std::vector<pid_t> children;
  size_t childrenInCall = 0;
  int attempt = 0;
  while (true) {
    ++attempt;
    code = qvlConfigure(session, config.c_str());
    if (code != 0) {
      std::printf("the configuration failed with %d\n", static_cast<int>(code));
      return 1;
    }
    if (forkAt("before-start")) return endChild(ending);
    std::printf("start %d\n", static_cast<int>(qvlStart(session)));
    std::this_thread::sleep_for(kBeforeFork);
    if (forkAt("collecting")) return endChild(ending);
    if (!inCall && !afterCollection && moment != "after-stop") awaitChildAt(false);
    std::this_thread::sleep_for(kAfterChild);
    // The call the children meet runs on a thread of its own; main forks while it runs.
    enum Phase { Stopping, Aggregating, Returned };
    std::atomic<int> phase{Stopping};
    std::atomic<int> stopped{0};
    std::atomic<int> aggregated{0};
    const size_t inCallBefore = childrenInCall;
    // Not a local object: a child that returns from main would destroy it while it names a running thread.
    auto* const caller = new std::thread([&] {
      stopped.store(static_cast<int>(qvlStop(session)));
      if (moment == "aggregation") {
        phase.store(Aggregating);
        aggregated.store(static_cast<int>(qvlAggregateData(session)));
      }
      phase.store(Returned);
    });
    if (inCall) {
      const int window = moment == "stop" ? Stopping : Aggregating;
      while (phase.load() < window) std::this_thread::yield();
      for (int i = 0; i < kInCallChildren && phase.load() == window; ++i) {
        const int index = static_cast<int>(children.size());
        const pid_t forked = fork();
        if (forked == 0) return endChild(ending, index);
        if (forked < 0) break;
        children.push_back(forked);
        if (phase.load() == window) ++childrenInCall;
        std::this_thread::sleep_for(kForkStep);
      }
    }
    caller->join();
    delete caller;
    std::printf("stop %d\n", stopped.load());
    if (forkAt("after-stop")) return endChild(ending);
    if (moment == "after-stop") awaitChildAt(false);
    if (moment != "aggregation") aggregated.store(static_cast<int>(qvlAggregateData(session)));
    std::printf("aggregate %d\n", aggregated.load());
    if (!inCall || childrenInCall > inCallBefore || attempt == kAttempts) break;
  }
  const std::map<std::string, std::string> published = ReadOutputs(folder);
  std::printf("outputs %zu\n", published.size());
  // The moments after the parent's collection ended, once its record files were read.
  if (forkAt("after-aggregate")) return endChild(ending);
  if (moment == "after-destroy") std::printf("destroy %d\n", static_cast<int>(qvlDestroy(session)));
  if (forkAt("after-destroy")) return endChild(ending);
  if (afterCollection) awaitChildAt(false);
  if (ending == "flush-live") {
    close(g_gate[0]);
    close(g_gate[1]);
  }
  if (inCall) {
    size_t ended = 0;
    size_t held = 0;
    const auto released = Clock::now();
    for (const pid_t forked : children) {
      const hxtest::ChildEnd end = hxtest::awaitChild(forked, released, kChildPatience, kHeldAfter);
      if (end.heldBySanitizer) ++held;
      if (end.exited && WIFEXITED(end.status) && WEXITSTATUS(end.status) == kChildStatus) ++ended;
    }
    std::printf("attempts %d\nchildren %zu\nchildren-in-call %zu\nchildren-ended %zu\nchildren-held-by-sanitizer %zu\n",
                attempt, children.size(), childrenInCall, ended, held);
  } else {
    awaitChildAt(true);
  }
  const std::map<std::string, std::string> now = ReadOutputs(folder);
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : published) {
    const auto found = now.find(name);
    if (found == now.end() || found->second != bytes) changed.push_back(name);
  }
  for (const auto& [name, bytes] : now) {
    if (published.count(name) == 0) changed.push_back(name);
  }
  std::printf("changed %zu\n", changed.size());
  for (const std::string& name : changed) std::printf("changed-by-child %s\n", name.c_str());
  if (moment != "after-destroy") std::printf("destroy %d\n", static_cast<int>(qvlDestroy(session)));
  return 0;
}
