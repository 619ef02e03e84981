// OS-interface library stand-in: dlopen wrappers, base directory, files.
#include "sysglue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/input_file.h"
#include "utils/output_file.h"

namespace {

// A bare library name is looked for beside this library first (the
// sampling libraries are staged together): "<dir>/<name>", and for a name
// without ".so" (an event library named by platform identification)
// "<dir>/lib<name>.so".
std::string besideThisLibrary(const char* name) {
    if (std::strchr(name, '/') != nullptr) {
        return name;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&GKW_DLL_Open), &info) == 0 || info.dli_fname == nullptr) {
        return name;
    }
    std::string dir = info.dli_fname;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    const std::string file = std::strstr(name, ".so") != nullptr ? dir + "/" + name : dir + "/lib" + name + ".so";
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? file : std::string(name);
}

GKW_HANDLE open(const char* name, unsigned int mode, bool quiet) {
    if (name == nullptr) {
        return GKW_INVALID_HANDLE;
    }
    void* h = ::dlopen(besideThisLibrary(name).c_str(), mode == 2 ? RTLD_NOW : RTLD_LAZY);
    if (h == nullptr) {
        if (!quiet) {
            std::fprintf(stderr, "Unable to load %s: %s\n", name, ::dlerror());
        }
        return GKW_INVALID_HANDLE;
    }
    return h;
}

bool validHandle(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

int fdOf(GKW_HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1; }
GKW_HANDLE handleOf(int fd) { return reinterpret_cast<GKW_HANDLE>(static_cast<intptr_t>(fd) + 1); }

}  // namespace

extern "C" {

GKW_HANDLE GKW_DLL_Open(const char* name, unsigned int mode) { return open(name, mode, false); }

GKW_HANDLE GKW_DLL_Open_Ignore_Error(const char* name, unsigned int mode, unsigned int quiet) {
    return open(name, mode, quiet != 0);
}

void* GKW_DLL_Sym(GKW_HANDLE handle, const char* name) {
    void* p = GKW_DLL_Sym_No_Warning(handle, name);
    if (p == nullptr && name != nullptr) {
        std::fprintf(stderr, "Unable to find %s\n", name);
    }
    return p;
}

void* GKW_DLL_Sym_No_Warning(GKW_HANDLE handle, const char* name) {
    if (!validHandle(handle) || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle, name);
}

int GKW_DLL_Close(GKW_HANDLE handle) {
    if (!validHandle(handle)) {
        return -1;
    }
    return ::dlclose(handle);
}

uint64_t GKW_Get_Freq(void) { return 0; }

unsigned int GKW_Get_Base_Path(GKW_HANDLE, const void* address, char* buffer, unsigned int size,
                               const char* env_name) {
    if (buffer == nullptr || size == 0) {
        return EINVAL;
    }
    std::string dir;
    const char* value = env_name != nullptr ? std::getenv(env_name) : nullptr;
    if (value != nullptr && *value != '\0') {
        dir = value;
    } else {
        Dl_info info{};
        if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
            return ENOENT;
        }
        dir = info.dli_fname;
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    }
    if (dir.size() >= size) {
        return ERANGE;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

unsigned int GKW_Check_Valid_Directory(const char* path) {
    struct stat st{};
    if (path == nullptr || ::stat(path, &st) != 0) {
        return ENOENT;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

GKW_HANDLE GKW_File_Open(const char* name, unsigned int mode) {
    if (name == nullptr) {
        return GKW_INVALID_HANDLE;
    }
    // A file opened for writing is an output file: a forked child writes none of it.
    // One opened for reading is an input file the user named (an options file): a
    // regular file, or a pipe or FIFO, whose open waits for a writer; errno says why
    // an open failed.
    int fd;
    switch (mode) {
    case GKW_FILE_READ: fd = pwr::openNamedInputFile(name); break;
    case GKW_FILE_CREATE:
        // Replace rather than truncate: a planted link or file is removed, and
        // the new file is created exclusively.
        if (::unlink(name) != 0 && errno != ENOENT) {
            return GKW_INVALID_HANDLE;
        }
        fd = pwr::openOutputFile(name, pwr::OutputCreation::Exclusive, {false, 0600});
        break;
    case GKW_FILE_APPEND_LOG: fd = pwr::openOutputFile(name, pwr::OutputCreation::Append, {false, 0600}); break;
    default: return GKW_INVALID_HANDLE;
    }
    return fd < 0 ? GKW_INVALID_HANDLE : handleOf(fd);
}

unsigned int GKW_File_Read(GKW_HANDLE file, void* buffer, unsigned int size, unsigned int* read) {
    if (!validHandle(file) || buffer == nullptr || read == nullptr) {
        return EINVAL;
    }
    ssize_t n;
    do {
        n = ::read(fdOf(file), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *read = 0;
        return static_cast<unsigned int>(errno);
    }
    *read = static_cast<unsigned int>(n);
    return 0;
}

unsigned int GKW_Write(GKW_HANDLE file, const void* buffer, unsigned int size, unsigned int* written) {
    if (!validHandle(file) || (buffer == nullptr && size > 0)) {
        return EINVAL;
    }
    unsigned int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fdOf(file), static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<unsigned int>(n);
    }
    if (written != nullptr) {
        *written = done;
    }
    return done == size ? 0 : EIO;
}

unsigned int GKW_File_Close(GKW_HANDLE file, unsigned int) {
    if (!validHandle(file)) {
        return EINVAL;
    }
    return ::close(fdOf(file)) == 0 ? 0 : static_cast<unsigned int>(errno);
}

}  // extern "C"
