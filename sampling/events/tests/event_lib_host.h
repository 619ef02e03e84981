// Test host of the event libraries: opens a staged library the way the
// collector does (by file, local scope), looks its entry points up by name,
// captures what it prints, writes fixture databases and builds the records
// the collector lends.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drv_events.h"
#include "fake_tree.h"
#include "kap_library_entries.h"
#include "kap_options.h"
#include "kap_records.h"

namespace evtest {

class EventLibrary {
public:
    explicit EventLibrary(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(m_handle, nullptr) << dlerror();
    }
    ~EventLibrary() {
        if (m_handle != nullptr) {
            if (auto cleanup = fn<decltype(&DLL_Cleanup)>("DLL_Cleanup")) cleanup();
            if (auto globals = fn<decltype(&DLL_Clean_Up_Globals)>("DLL_Clean_Up_Globals")) globals(0);
            dlclose(m_handle);
        }
    }
    EventLibrary(const EventLibrary&) = delete;
    EventLibrary& operator=(const EventLibrary&) = delete;

    template <typename F>
    F fn(const char* name) const {
        return m_handle != nullptr ? reinterpret_cast<F>(dlsym(m_handle, name)) : nullptr;
    }
    template <typename F>
    F need(const char* name) const {
        F f = fn<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    void* data(const char* name) const { return m_handle != nullptr ? dlsym(m_handle, name) : nullptr; }

private:
    void* m_handle;
};

// Captures standard output and standard error while alive.
class Capture {
public:
    Capture() {
        std::fflush(stdout);
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_out = dup(1);
        m_err = dup(2);
        dup2(fileno(m_file), 1);
        dup2(fileno(m_file), 2);
    }
    ~Capture() {
        restore();
        std::fclose(m_file);
    }
    std::string text() {
        restore();
        std::rewind(m_file);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (m_out < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
        m_out = m_err = -1;
    }
    std::FILE* m_file;
    int m_out;
    int m_err;
};

// One database line from column values (every column needs a value).
inline std::string dbLine(const std::vector<std::string>& columns, std::map<std::string, std::string> values,
                          const std::map<std::string, std::string>& defaults) {
    std::string line;
    for (const std::string& c : columns) {
        auto it = values.find(c);
        const std::string v = it != values.end() ? it->second : defaults.at(c);
        line += (line.empty() ? "" : "\t") + v;
    }
    return line + "\n";
}

// A DRV_EVENTS record as the interpreter leaves it before completion.
struct Event {
    DRV_EVENTS r;
    explicit Event(const char* name) {
        std::memset(&r, 0, sizeof r);
        r.library_word20 = -1;
        r.library_word24 = -1;
        r.event_select = -1;
        r.sample_after = -1;
        r.list_index = -1;
        r.umask = 0xFFFFFFFFu;
        r.counter_mask = 0xFFFFFFFFu;
        r.equal = 255;
        r.port = 0xFFFFFFFFu;
        r.msr_type = 4;
        r.msr_scope = 3;
        r.library_word394 = 0xFFFF;
        r.name = strdup(name);
        r.event_string = strdup(name);
    }
    ~Event() {
        std::free(r.name);
        std::free(r.event_string);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

// The system-information record (one core-type entry used).
struct SysInfo {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(KAP_SYS_INFO_SIZE, 0);
    KAP_CORE_TYPE_INFO* type(uint32_t t) { return KAP_Sys_Info_Core_Type(bytes.data(), t); }
};

}  // namespace evtest
