// For fuzz targets whose parser reads a file: one scratch file per process,
// created with a unique name in TMPDIR (else /tmp), rewritten with each input
// and removed when the process ends, so copies run side by side never share
// a file and none is left behind.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hxfuzz {

class InputFile {
public:
    explicit InputFile(const std::string& suffix = "") {
        const char* dir = std::getenv("TMPDIR");
        m_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/hx_fuzz_XXXXXX" + suffix;
        const int descriptor = mkstemps(&m_path[0], static_cast<int>(suffix.size()));
        if (descriptor < 0) {
            std::perror("fuzz input file");
            std::abort();
        }
        close(descriptor);
    }
    ~InputFile() { std::remove(m_path.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Replaces the file's content with the input; its path.
    const std::string& write(const uint8_t* data, size_t size) const {
        FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
            std::perror(m_path.c_str());
            std::abort();
        }
        return m_path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace hxfuzz
