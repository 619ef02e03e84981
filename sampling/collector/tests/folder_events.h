// Watches a folder for what befalls the files in it (creation, writing,
// removal, renames), so a test can tell whether a file ever existed or was
// touched under a name, however briefly.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace kaptest {

class FolderEvents {
public:
    explicit FolderEvents(const std::string& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) {
            ::inotify_add_watch(m_fd, folder.c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO);
        }
    }
    ~FolderEvents() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    bool watching() const { return m_fd >= 0; }

    // What happened to the file of that name since the watch began, in
    // order: "create", "write", "closed-written", "attributes", "delete",
    // "renamed-away", "renamed-onto", blank-separated.
    std::string on(const std::string& name) {
        drain();
        std::string out;
        for (size_t at = 0; at < m_events.size();) {
            const size_t end = m_events.find('\n', at);
            const std::string line = m_events.substr(at, end - at);
            at = end + 1;
            const size_t tab = line.find('\t');
            if (line.substr(0, tab) == name) out += (out.empty() ? "" : " ") + line.substr(tab + 1);
        }
        return out;
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        ssize_t n;
        while (m_fd >= 0 && (n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->len == 0) continue;
                const struct {
                    uint32_t bit;
                    const char* what;
                } kinds[] = {{IN_CREATE, "create"},         {IN_MODIFY, "write"},
                             {IN_CLOSE_WRITE, "closed-written"}, {IN_ATTRIB, "attributes"},
                             {IN_DELETE, "delete"},         {IN_MOVED_FROM, "renamed-away"},
                             {IN_MOVED_TO, "renamed-onto"}};
                for (const auto& k : kinds) {
                    if ((e->mask & k.bit) != 0) m_events += std::string(e->name) + "\t" + k.what + "\n";
                }
            }
        }
    }

    int m_fd;
    std::string m_events;
};

}  // namespace kaptest
