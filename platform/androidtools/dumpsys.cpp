// Stand-in for Android's dumpsys: `dumpsys <service>` prints the text of the
// file "<HX_SYSROOT>/android/dumpsys/<service>.txt", which a test or a
// simulated platform provides, as the real tool prints the service's state.
// A service without such a file is unknown: one line on standard error and
// exit code 1. A folder, FIFO or device in the file's place, or a file that
// cannot be read, is one line naming it and exit code 1 too, never a wait.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/input_file.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strchr(argv[1], '/') != nullptr || argv[1][0] == '.') {
        std::fprintf(stderr, "usage: dumpsys <service>\n");
        return 2;
    }
    const char* root = std::getenv("HX_SYSROOT");
    const std::string path = std::string(root != nullptr ? root : "") + "/android/dumpsys/" + argv[1] + ".txt";
    std::string why;
    FILE* in = pwr::openInputStream(path, &why);
    if (in == nullptr) {
        if (errno == ENOENT) {
            std::fprintf(stderr, "Can't find service: %s\n", argv[1]);
        } else {
            std::fprintf(stderr, "dumpsys: cannot read service %s: %s\n", argv[1], why.c_str());
        }
        return 1;
    }
    char buffer[8192];
    size_t count = 0;
    bool ok = true;
    while ((count = std::fread(buffer, 1, sizeof(buffer), in)) > 0) {
        ok = ok && std::fwrite(buffer, 1, count, stdout) == count;
    }
    if (std::ferror(in) != 0) {
        std::fprintf(stderr, "dumpsys: cannot read service %s: %s: %s\n", argv[1], path.c_str(), std::strerror(errno));
        ok = false;
    }
    std::fclose(in);
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
