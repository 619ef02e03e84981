/*
 * Builds files, folders and links on disk below one root, with each given path mapped through
 * path() first.
 */
#include "fake_tree.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace hxtest {

FakeTree::FakeTree(std::string root) : m_root(std::move(root)) {}

std::string FakeTree::path(const std::string& relPath) const {
    // Dropping the leading slash keeps "/sys/x" below the root; joined as it stands, an absolute
    // path would replace the root.
    return (fs::path(m_root) / fs::path(relPath).relative_path()).string();
}

void FakeTree::addFile(const std::string& relPath, const std::string& content) const {
    const fs::path p = path(relPath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
    out << content;
}

void FakeTree::addDir(const std::string& relPath) const {
    fs::create_directories(path(relPath));
}

void FakeTree::addSymlink(const std::string& relPath, const std::string& target) const {
    const fs::path p = path(relPath);
    fs::create_directories(p.parent_path());
    // create_symlink fails on a name that exists, so an earlier file or link goes first; a
    // non-empty folder makes this throw.
    fs::remove(p);
    fs::create_symlink(target, p);
}

void FakeTree::remove(const std::string& relPath) const {
    fs::remove_all(path(relPath));
}

}  // namespace hxtest
