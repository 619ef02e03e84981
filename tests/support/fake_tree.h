// Writes fake system trees (sysfs, procfs, device files) for tests, under the
// temporary path root that the test main installs.
#pragma once

#include <string>

namespace hxtest {

// The path root every test runs under (the value of HX_SYSROOT).
const std::string& sysroot();

// A temporary directory that belongs to the running test binary.
const std::string& scratchDir();

class FakeTree {
public:
    // Files are created below root (default: the test path root).
    explicit FakeTree(std::string root = sysroot());

    // Creates parent directories as needed; path is relative to the root
    // ("sys/devices/system/cpu/cpu0/topology/core_id").
    void addFile(const std::string& relPath, const std::string& content) const;
    void addDir(const std::string& relPath) const;
    void addSymlink(const std::string& relPath, const std::string& target) const;
    void remove(const std::string& relPath) const;

    std::string path(const std::string& relPath) const;
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

}  // namespace hxtest
