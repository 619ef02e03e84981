// File-based session state of the simulated driver. The state file is
// replaced by rename so a reader never sees half a line; a request is a file
// "request.<name>.<pid>" created exclusively and never followed through
// links, and its answer is the same file renamed to "answer.<name>.<pid>"
// with the status inside, so the asker never reads half an answer. One the
// collection answers only later is renamed "kept.<name>.<pid>" meanwhile.
#include "sim_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim_profile.h"
#include "utils/input_file.h"
#include "utils/output_file.h"

namespace kapsim {
namespace {

// In order of urgency.
const char* const kRequests[] = {"stop", "cancel", "pause", "resume", "flush", "mark", "mark-off"};
// Constants, so that loading the library (during a host's call) registers no
// exit handler for them (process_owned.h).
constexpr std::string_view kRequestPrefix = "request.", kKeptPrefix = "kept.", kAnswerPrefix = "answer.";
// An asker gives up on a live session that never answers (a stuck
// collector) after this long.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// A file of the session's folder, by its name or by a prefix and the rest of its name.
std::string sessionPath(std::string_view name, const std::string& tail = std::string()) {
    return sessionDir() + "/" + std::string(name) + tail;
}

bool ownerAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::vector<std::string> requestFiles() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(sessionDir().c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, kRequestPrefix.size(), kRequestPrefix) == 0) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The request name of "request.<name>.<pid>".
std::string requestName(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot <= kRequestPrefix.size()) return std::string();
    return fileName.substr(kRequestPrefix.size(), dot - kRequestPrefix.size());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file of the session, read whole (empty when it cannot be read): a FIFO or
// folder in its place in the session directory is refused, never waited on.
std::istringstream sessionFile(const std::string& path) {
    std::string text;
    pwr::readInputFile(path, text);
    return std::istringstream(text);
}

uint32_t readAnswer(const std::string& path) {
    std::istringstream in = sessionFile(path);
    uint32_t status = kNoSession;
    in >> status;
    return status;
}

}  // namespace

void publishState(uint32_t state) {
    const std::string tmp = sessionPath("state." + std::to_string(::getpid()));
    {
        pwr::OutputFileBuffer file(tmp, pwr::OutputCreation::Truncate);
        std::ostream(&file) << ::getpid() << ' ' << state << '\n';
    }
    std::rename(tmp.c_str(), sessionPath("state").c_str());
}

uint32_t readState() {
    std::istringstream in = sessionFile(sessionPath("state"));
    long pid = 0;
    uint32_t state = kIdle;
    if (!(in >> pid >> state) || !ownerAlive(pid)) return kIdle;
    return state;
}

uint32_t postRequest(const std::string& request) {
    const uint32_t s = readState();
    if (s == kStopped) return request == "stop" ? 0 : kEnding;
    if (s != kRunning && s != kPaused) return kNoSession;
    const std::string tail = request + "." + std::to_string(::getpid());
    const std::string asked = sessionPath(kRequestPrefix, tail), answered = sessionPath(kAnswerPrefix, tail);
    const std::string kept = sessionPath(kKeptPrefix, tail);
    ::unlink(answered.c_str());
    const int fd = pwr::openOutputFile(asked, pwr::OutputCreation::Exclusive, {false, 0600});
    if (fd < 0) return kNoSession;
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (true) {
        if (exists(answered)) {
            const uint32_t status = readAnswer(answered);
            ::unlink(answered.c_str());
            return status;
        }
        // Gone without an answer: the session ended and withdrew it.
        if (!exists(asked) && !exists(kept)) return exists(answered) ? readAnswer(answered) : kNoSession;
        const uint32_t now = readState();
        // Sampling stopped before the collection took the request: it is
        // answered as one that came after.
        if (now == kStopped && ::unlink(asked.c_str()) == 0) return request == "stop" ? 0 : kEnding;
        if (now == kIdle || std::chrono::steady_clock::now() > deadline) {
            // Withdrawn unless the collection answered it meanwhile.
            if (::unlink(asked.c_str()) == 0 || ::unlink(kept.c_str()) == 0) return kNoSession;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PendingRequest takeRequest() {
    const std::vector<std::string> files = requestFiles();
    for (const char* r : kRequests) {
        for (const std::string& f : files) {
            if (requestName(f) == r) return {r, f.substr(kRequestPrefix.size())};
        }
    }
    return {};
}

void PendingRequest::keep() {
    if (name.empty() || kept) return;
    // A request its asker withdrew meanwhile is kept as nothing.
    if (std::rename(sessionPath(kRequestPrefix, tail).c_str(), sessionPath(kKeptPrefix, tail).c_str()) == 0) {
        kept = true;
    } else {
        name.clear();
    }
}

void PendingRequest::answer(uint32_t status) const {
    if (name.empty()) return;
    const std::string asked = sessionPath(kept ? kKeptPrefix : kRequestPrefix, tail);
    const int fd = ::open(asked.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // withdrawn by its asker
    pwr::keepFromForkedChildren(fd);
    const std::string text = std::to_string(status) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) std::rename(asked.c_str(), sessionPath(kAnswerPrefix, tail).c_str());
}

void dropRequests() {
    for (const std::string& f : requestFiles()) ::unlink(sessionPath(f).c_str());
}

void clearSession() {
    dropRequests();
    std::istringstream in = sessionFile(sessionPath("state"));
    long pid = 0;
    if (in >> pid && pid == ::getpid()) ::unlink(sessionPath("state").c_str());
}

}  // namespace kapsim
