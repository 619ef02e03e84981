/*
 * Suspends the machine for a given number of seconds by running shell commands through a
 * replaceable runner. The suspend tool is used when it exists; otherwise the real-time clock's
 * wake alarm is set, read back and followed by a freeze. The order matters, because without an
 * armed alarm nothing here would wake the machine.
 */
#include "managers/connected_standby.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "managers/collector_manager.h"
#include "utils/path_root.h"

using pwr::PW_LOG_ERROR;

namespace {

constexpr const char* c_suspendTool = "/usr/bin/powerd_dbus_suspend";
constexpr const char* c_wakeAlarm = "/sys/class/rtc/rtc0/wakealarm";
constexpr const char* c_powerState = "/sys/power/state";

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

int ShellCommandRunner::run(const std::string& command) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit keeps the child from running the parent's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait, so only other errors give up.
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

std::string shellWord(const std::string& path) {
    bool plain = !path.empty();
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-' || c == '+';
        plain = plain && ok;
    }
    if (plain) {
        return path;
    }
    // Each inner quote closes the string, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'. An empty path becomes ''.
    std::string quoted = "'";
    for (const char c : path) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void CollectorManager::setCommandRunner(std::unique_ptr<CommandRunner> runner) {
    // Null restores the shell runner, so the pointer is never left empty.
    m_commandRunner = runner != nullptr ? std::move(runner) : std::make_unique<ShellCommandRunner>();
}

int CollectorManager::enterConnectedStandby(int seconds) {
    const std::string tool = pwr::sysPath(c_suspendTool);
    const std::string alarm = pwr::sysPath(c_wakeAlarm);
    const std::string state = pwr::sysPath(c_powerState);
    const std::string number = std::to_string(seconds);
    if (exists(tool)) {
        return m_commandRunner->run(shellWord(tool) + " --delay=0 --wakeup_timeout=" + number);
    }
    if (!exists(alarm) || !exists(state)) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Cannot enter Connected Standby. Required utilities not found.\n");
        return -1;
    }
    m_commandRunner->run("sync");
    // Clears a pending alarm first, since the kernel refuses a new one while another is set.
    m_commandRunner->run("echo 0 > " + shellWord(alarm));
    m_commandRunner->run("echo +" + number + " > " + shellWord(alarm));
    // Status 0 means the file read back empty, so no alarm is armed.
    if (m_commandRunner->run("cat " + shellWord(alarm) + " | xargs test -z") == 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Wake alarm could not be set. Aborting suspend attempt.\n");
        return -1;
    }
    return m_commandRunner->run("echo freeze > " + shellWord(state));
}
