// PMU reservation over an advisory lock on "<session dir>/qix.lock".
#include "qix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "sim_profile.h"

namespace {

std::mutex s_mutex;
// Descriptor that holds the file lock while this process has the PMU reserved, otherwise -1.
// s_mutex guards it together with s_info and s_connected.
int s_lock = -1;
uint8_t s_info[16];
bool s_connected = false;

std::string lockPath() { return kapsim::sessionDir() + "/qix.lock"; }

}  // namespace

extern "C" {

unsigned int QIX_Connect(void) {
    std::lock_guard<std::mutex> g(s_mutex);
    if (kapsim::fault("QIX_Connect") != 0) return kapsim::fault("QIX_Connect");
    // Packs 3.2.7 as 0x00070203, stored at offset 8, where QIX_Get_Version reads it back.
    const uint32_t version = 3u | (2u << 8) | (7u << 16);
    std::memset(s_info, 0, sizeof s_info);
    std::memcpy(s_info + 8, &version, 4);
    s_connected = true;
    return 0;
}

unsigned int QIX_Disconnect(void) {
    std::lock_guard<std::mutex> g(s_mutex);
    s_connected = false;
    return 0;
}

unsigned int QIX_PMU_Reserve_All(void) {
    std::lock_guard<std::mutex> g(s_mutex);
    // Reservations are not counted: a repeated call succeeds at once, and a single
    // QIX_PMU_Unreserve gives the PMU back.
    if (s_lock >= 0) return 0;
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // LOCK_NB makes a lock held elsewhere fail at once with 16 instead of blocking while s_mutex
    // is held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 16;
    }
    s_lock = fd;
    return 0;
}

unsigned int QIX_PMU_Unreserve(void) {
    std::lock_guard<std::mutex> g(s_mutex);
    if (s_lock < 0) return QIX_NOT_RESERVED;
    ::flock(s_lock, LOCK_UN);
    ::close(s_lock);
    s_lock = -1;
    return 0;
}

unsigned int QIX_Get_Status(void* record) {
    if (record == nullptr) return 22;
    std::memset(record, 0, 32);
    uint32_t held = 0;
    std::lock_guard<std::mutex> g(s_mutex);
    if (s_lock >= 0) {
        held = 1;
    } else {
        const int fd = ::open(lockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // A refused trial lock means another open of the file holds it. A granted one is
            // dropped again, and a file that cannot be opened counts as not held.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                held = 1;
            } else {
                ::flock(fd, LOCK_UN);
            }
            ::close(fd);
        }
    }
    std::memcpy(static_cast<uint8_t*>(record) + 24, &held, 4);
    return 0;
}

uint32_t QIX_Get_Version(void) {
    std::lock_guard<std::mutex> g(s_mutex);
    uint32_t v = 0;
    if (s_connected) std::memcpy(&v, s_info + 8, 4);
    return v;
}

}  // extern "C"
