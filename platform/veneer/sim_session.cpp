// File-based session state of the simulated driver. The state file is
// replaced by rename so a reader never sees half a line; request files are
// created exclusively and never followed through links.
#include "sim_session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "sim_profile.h"

namespace kapsim {
namespace {

const char* const kRequests[] = {"stop", "cancel", "pause", "resume", "flush", "mark", "mark-off"};

std::string file(const std::string& name) { return sessionDir() + "/" + name; }

bool ownerAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

void publishState(uint32_t state) {
    const std::string tmp = file("state." + std::to_string(::getpid()));
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << ::getpid() << ' ' << state << '\n';
    }
    std::rename(tmp.c_str(), file("state").c_str());
}

uint32_t readState() {
    std::ifstream in(file("state"));
    long pid = 0;
    uint32_t state = kIdle;
    if (!(in >> pid >> state) || !ownerAlive(pid)) return kIdle;
    return state;
}

bool postRequest(const std::string& request) {
    const uint32_t s = readState();
    if (s != kRunning && s != kPaused) return false;
    const int fd = ::open(file("request." + request).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string takeRequest() {
    for (const char* r : kRequests) {
        if (::unlink(file(std::string("request.") + r).c_str()) == 0) return r;
    }
    return "";
}

void clearSession() {
    for (const char* r : kRequests) ::unlink(file(std::string("request.") + r).c_str());
    std::ifstream in(file("state"));
    long pid = 0;
    if (in >> pid && pid == ::getpid()) ::unlink(file("state").c_str());
}

}  // namespace kapsim
