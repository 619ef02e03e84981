// A forked child's writes into the host's own descriptors, beside the files kept
// from forked children: whatever kind of descriptor the host made, whatever it
// set on it (an owner for signal-driven I/O, O_ASYNC, a signal), and whether it
// sits at a number one of our files had before, also on the inode number of that
// file once it was deleted, every byte the child writes
// arrives, by _exit() or through a stream its exit() flushes, and the host's
// settings are as it left them. Our own file, in the same table, gets nothing.
// A host's new regular file on the inode number of ours, with our mark's owner and
// signal set, is told from ours only by what the filesystem keeps of the two: where
// nothing differs (no generation, no file handle, no birth time or one of the same
// clock tick: overlay on an older kernel) its rows skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "forked_child.h"
#include "signal_io_settings.h"
#include "utils/output_file.h"

namespace {

namespace fs = std::filesystem;

// A forked child's leak check, at its exit(), is its parent's to make.
bool s_inChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

namespace {

enum class Kind { Pipe, File, OurFileReopened, Fifo, Socket, OurOutput };
// What the host sets: an owner (F_SETOWN: itself or another process; F_SETOWN_EX:
// itself named as a thread), O_ASYNC with a signal (F_SETSIG: a real-time one, or
// SIGURG, which the marks of our files set too).
enum class Setting {
    Nothing,
    OwnerSelf,
    OwnerSelfAsThread,
    OwnerOther,
    SignalDriven,
    SignalDrivenWithSignal,
    OwnerSelfWithUrgentSignal,
    OwnerSelfAsThreadWithUrgentSignal,
};
// Where the host's descriptor sits: at the number the kernel gave it; at the number
// of one of our files, closed; or there and on that file's inode number too, which
// the filesystem gave the host's new FIFO or file once ours was deleted.
enum class Place { AsGiven, OnANumberOursUsed, OnTheInodeOfOursDeleted };
enum class Ending { QuickExit, Exit };

struct Row {
    Kind kind;
    Setting setting;
    Place place;
    Ending ending;
};

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Pipe: return "pipe";
        case Kind::File: return "file";
        case Kind::OurFileReopened: return "ourFileReopened";
        case Kind::Fifo: return "fifo";
        case Kind::Socket: return "socket";
        case Kind::OurOutput: return "ourOutput";
    }
    return "?";
}

const char* nameOf(Setting setting) {
    switch (setting) {
        case Setting::Nothing: return "nothing";
        case Setting::OwnerSelf: return "ownerSelf";
        case Setting::OwnerSelfAsThread: return "ownerSelfAsThread";
        case Setting::OwnerOther: return "ownerOther";
        case Setting::SignalDriven: return "signalDriven";
        case Setting::SignalDrivenWithSignal: return "signalDrivenWithSignal";
        case Setting::OwnerSelfWithUrgentSignal: return "ownerSelfWithUrgentSignal";
        case Setting::OwnerSelfAsThreadWithUrgentSignal: return "ownerSelfAsThreadWithUrgentSignal";
    }
    return "?";
}

const char* nameOf(Place place) {
    switch (place) {
        case Place::AsGiven: return "asGiven";
        case Place::OnANumberOursUsed: return "onANumberOursUsed";
        case Place::OnTheInodeOfOursDeleted: return "onTheInodeOfOursDeleted";
    }
    return "?";
}

std::string nameOf(const Row& row) {
    return std::string(nameOf(row.kind)) + "_" + nameOf(row.setting) + "_" + nameOf(row.place) +
           (row.ending == Ending::QuickExit ? "_quickExit" : "_exit");
}

void PrintTo(const Row& row, std::ostream* out) { *out << nameOf(row); }

constexpr Setting c_settings[] = {Setting::Nothing,
                                  Setting::OwnerSelf,
                                  Setting::OwnerSelfAsThread,
                                  Setting::OwnerOther,
                                  Setting::SignalDriven,
                                  Setting::SignalDrivenWithSignal,
                                  Setting::OwnerSelfWithUrgentSignal,
                                  Setting::OwnerSelfAsThreadWithUrgentSignal};

// Every kind with every setting, but one: the host's descriptor of the very file we
// wrote, at the number our descriptor had, with the settings of our mark, is the
// one descriptor a child cannot tell from ours. A new file of the host, FIFO or
// regular, on the inode number of one of ours deleted is the host's too, where the
// filesystem keeps something that tells the two apart.
std::vector<Row> table() {
    std::vector<Row> rows;
    for (const Ending ending : {Ending::QuickExit, Ending::Exit}) {
        for (const Kind kind : {Kind::Fifo, Kind::File}) {
            for (const Setting setting : c_settings) {
                rows.push_back({kind, setting, Place::OnTheInodeOfOursDeleted, ending});
            }
        }
    }
    for (const Place place : {Place::AsGiven, Place::OnANumberOursUsed}) {
        for (const Ending ending : {Ending::QuickExit, Ending::Exit}) {
            for (const Kind kind : {Kind::Pipe, Kind::File, Kind::OurFileReopened, Kind::Fifo, Kind::Socket}) {
                for (const Setting setting : c_settings) {
                    if (kind == Kind::OurFileReopened && place == Place::AsGiven &&
                        setting == Setting::OwnerSelfAsThreadWithUrgentSignal) {
                        continue;
                    }
                    rows.push_back({kind, setting, place, ending});
                }
            }
            rows.push_back({Kind::OurOutput, Setting::Nothing, place, ending});
        }
    }
    return rows;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool setThreadOwner(int descriptor, pid_t owner) {
    const f_owner_ex holder{F_OWNER_TID, owner};
    return fcntl(descriptor, F_SETOWN_EX, &holder) == 0;
}

bool apply(Setting setting, int descriptor, int signal) {
    const pid_t self = getpid();
    switch (setting) {
        case Setting::Nothing:
            return true;
        case Setting::OwnerSelf:
            return fcntl(descriptor, F_SETOWN, self) == 0;
        case Setting::OwnerSelfAsThread:
            return setThreadOwner(descriptor, self);
        case Setting::OwnerOther:
            return fcntl(descriptor, F_SETOWN, getppid()) == 0;
        case Setting::SignalDriven:
            return fcntl(descriptor, F_SETOWN, self) == 0 &&
                   fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_ASYNC) == 0;
        case Setting::SignalDrivenWithSignal:
            return fcntl(descriptor, F_SETSIG, signal) == 0 && apply(Setting::SignalDriven, descriptor, signal);
        case Setting::OwnerSelfWithUrgentSignal:
            return fcntl(descriptor, F_SETOWN, self) == 0 && fcntl(descriptor, F_SETSIG, SIGURG) == 0;
        case Setting::OwnerSelfAsThreadWithUrgentSignal:
            return setThreadOwner(descriptor, self) && fcntl(descriptor, F_SETSIG, SIGURG) == 0;
    }
    return false;
}

// What the filesystem keeps of a file that tells it from a later file given its
// inode number, each part empty where the filesystem (or a sandbox) gives none:
// its birth time, its generation and its file handle, asked for identification
// only (AT_HANDLE_FID, newer than the C library's headers); and its type.
struct Traits {
    unsigned type = 0;
    std::string birth;
    std::string generation;
    std::string handle;
};

Traits traitsOf(int descriptor) {
    Traits traits;
    struct statx file {};
    struct stat status {};
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE | STATX_BTIME, &file) == 0) {
        traits.type = file.stx_mode & S_IFMT;
        if ((file.stx_mask & STATX_BTIME) != 0) {
            traits.birth = std::to_string(file.stx_btime.tv_sec) + "." + std::to_string(file.stx_btime.tv_nsec);
        }
    } else if (fstat(descriptor, &status) == 0) {
        traits.type = status.st_mode & S_IFMT;
    }
    long generation = 0;
    if (S_ISREG(traits.type) && ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0) {
        traits.generation = std::to_string(static_cast<unsigned int>(generation));
    }
    constexpr int c_handleForIdentity = 0x200;
    alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    file_handle* const handle = new (room) file_handle;
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(descriptor, "", handle, &mountId, AT_EMPTY_PATH | c_handleForIdentity) == 0) {
        traits.handle = std::to_string(handle->handle_type) + ":" +
                        std::string(reinterpret_cast<const char*>(room + sizeof(file_handle)), handle->handle_bytes);
    }
    return traits;
}

bool tellsApart(const Traits& first, const Traits& second) {
    const auto differ = [](const std::string& one, const std::string& other) {
        return !one.empty() && !other.empty() && one != other;
    };
    return first.type != second.type || differ(first.birth, second.birth) ||
           differ(first.generation, second.generation) || differ(first.handle, second.handle);
}

// The host's descriptor that a child writes into, and where the parent reads what arrived.
struct HostDescriptor {
    int written = -1;
    int read = -1;              // pipe, FIFO and socket: the other end, non-blocking
    std::string path;           // file kinds
    std::string before;         // what the file held before the child wrote
};

class HostDescriptors : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        // The host's signal-driven I/O signals reach this process: a child's write
        // into a pipe or socket, and the parent's read, raise them.
        s_signal = SIGRTMIN + 3;
        s_savedIo = std::signal(SIGIO, SIG_IGN);
        s_savedSignal = std::signal(s_signal, SIG_IGN);
    }

    static void TearDownTestSuite() {
        std::signal(SIGIO, s_savedIo);
        std::signal(s_signal, s_savedSignal);
    }

    void SetUp() override {
        m_dir = hxtest::scratchDir() + "/host_" + nameOf(GetParam());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    void TearDown() override { closeAll(); }

    int kept(int descriptor) {
        if (descriptor >= 0 && std::find(m_open.begin(), m_open.end(), descriptor) == m_open.end()) {
            m_open.push_back(descriptor);
        }
        return descriptor;
    }

    void closeAll() {
        for (const int descriptor : m_open) close(descriptor);
        m_open.clear();
    }

    // A descriptor of the row's kind; for our output, and our file the host reopens,
    // our output is written "ours" first.
    HostDescriptor make(Kind kind) {
        HostDescriptor host;
        const std::string ours = m_dir + "/ours.txt";
        if (kind == Kind::OurFileReopened || kind == Kind::OurOutput) {
            const int output = pwr::openOutputFile(ours, pwr::OutputCreation::Truncate);
            EXPECT_TRUE(pwr::writeAll(output, "ours", 4));
            if (kind == Kind::OurOutput) {
                host.written = kept(output);
                host.path = ours;
                host.before = "ours";
                return host;
            }
            close(output);
        }
        int ends[2] = {-1, -1};
        switch (kind) {
            case Kind::Pipe:
                if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) host = {kept(ends[1]), kept(ends[0]), "", ""};
                break;
            case Kind::Socket:
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0) {
                    host = {kept(ends[1]), kept(ends[0]), "", ""};
                }
                break;
            case Kind::Fifo: {
                const std::string path = m_dir + "/fifo";
                if (mkfifo(path.c_str(), 0600) != 0) break;
                host.read = kept(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                host.written = kept(open(path.c_str(), O_WRONLY | O_CLOEXEC));
                break;
            }
            case Kind::File:
                host.path = m_dir + "/host.txt";
                host.written = kept(open(host.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                break;
            case Kind::OurFileReopened:
                host.path = ours;
                host.before = "ours";
                host.written = kept(open(ours.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                break;
            case Kind::OurOutput:
                break;
        }
        return host;
    }

    // The number of one of our files, marked, written and closed; -1 when it failed.
    int closedEarlierFile() {
        const int earlier = pwr::openOutputFile(m_dir + "/earlier.txt", pwr::OutputCreation::Truncate);
        const bool written = pwr::writeAll(earlier, "earlier", 7);
        return close(earlier) == 0 && written ? earlier : -1;
    }

    // The host's descriptor of `kind` on the number and the inode number of one of our
    // files, marked, written, closed and deleted before the host made its own; none
    // when the filesystem gave no new file that inode number. A filesystem hands a
    // freed inode number to the next file made nearby (ext4 at once, tmpfs never), so
    // the two are made again until that happens, a bounded number of times.
    void onTheInodeOfOursDeleted(Kind kind, HostDescriptor& host) {
        constexpr int c_attempts = 100;
        const std::string ours = m_dir + "/deleted.txt";
        for (int attempt = 0; attempt < c_attempts; ++attempt) {
            const int number = kept(pwr::openOutputFile(ours, pwr::OutputCreation::Truncate));
            ASSERT_GE(number, 0) << std::strerror(errno);
            struct stat deleted {};
            ASSERT_TRUE(pwr::writeAll(number, "deleted", 7)) << std::strerror(errno);
            ASSERT_EQ(fstat(number, &deleted), 0) << std::strerror(errno);
            const Traits oursDeleted = traitsOf(number);
            // Another file holds the number until the host's descriptor is moved there.
            const int holder = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0) << std::strerror(errno);
            ASSERT_EQ(dup3(holder, number, O_CLOEXEC), number) << std::strerror(errno);
            close(holder);
            ASSERT_EQ(unlink(ours.c_str()), 0) << std::strerror(errno);
            host = make(kind);
            struct stat made {};
            ASSERT_GE(host.written, 0) << std::strerror(errno);
            ASSERT_EQ(fstat(host.written, &made), 0) << std::strerror(errno);
            if (made.st_dev == deleted.st_dev && made.st_ino == deleted.st_ino) {
                m_toldApart = tellsApart(oursDeleted, traitsOf(host.written));
                ASSERT_EQ(host.written = moveTo(host.written, number), number) << std::strerror(errno);
                return;
            }
            closeAll();
            host = HostDescriptor{};
            fs::remove(m_dir + "/fifo");
            fs::remove(m_dir + "/host.txt");
        }
    }

    // Moves the descriptor onto `number` (the caller's copy is closed).
    int moveTo(int descriptor, int number) {
        if (descriptor == number) return number;
        if (dup3(descriptor, number, O_CLOEXEC) != number) return -1;
        close(descriptor);
        m_open.erase(std::find(m_open.begin(), m_open.end(), descriptor));
        return kept(number);
    }

    // What arrived where the child wrote.
    std::string arrived(const HostDescriptor& host) {
        if (!host.path.empty()) return readFile(host.path);
        std::string got;
        char part[64];
        for (ssize_t length; (length = read(host.read, part, sizeof(part))) > 0;) {
            got.append(part, static_cast<size_t>(length));
        }
        return got;
    }

    std::string m_dir;
    std::vector<int> m_open;
    bool m_toldApart = false;  // the host's file on the inode number of ours deleted, by the filesystem
    static int s_signal;
    static void (*s_savedIo)(int);
    static void (*s_savedSignal)(int);
};

int HostDescriptors::s_signal = 0;
void (*HostDescriptors::s_savedIo)(int) = SIG_DFL;
void (*HostDescriptors::s_savedSignal)(int) = SIG_DFL;

TEST_P(HostDescriptors, EveryByteAChildWritesArrivesAndTheHostsSettingsStay) {
    const Row row = GetParam();
    // Our own output takes the lowest number free, as any open does: the one our earlier
    // file had. The host makes its descriptor first and moves it there.
    HostDescriptor host;
    if (row.place == Place::OnTheInodeOfOursDeleted) {
        ASSERT_NO_FATAL_FAILURE(onTheInodeOfOursDeleted(row.kind, host));
        if (host.written < 0) {
            GTEST_SKIP() << "the filesystem of " << m_dir << " gave no new file the inode number of one just deleted";
        }
        if (row.setting == Setting::OwnerSelfAsThreadWithUrgentSignal && !m_toldApart) {
            GTEST_SKIP() << "the filesystem of " << m_dir << " keeps no birth time, generation or file handle that "
                         << "tells the host's new file from ours deleted on its inode number, and the host set our "
                         << "mark's owner and signal on it";
        }
    } else {
        if (row.kind != Kind::OurOutput) host = make(row.kind);
        const bool onUsed = row.place == Place::OnANumberOursUsed;
        const int used = onUsed ? closedEarlierFile() : -1;
        ASSERT_TRUE(!onUsed || used >= 0) << std::strerror(errno);
        if (row.kind == Kind::OurOutput) host = make(row.kind);
        ASSERT_GE(host.written, 0) << std::strerror(errno);
        if (onUsed && row.kind == Kind::OurOutput) {
            ASSERT_EQ(host.written, used);
        } else if (onUsed) {
            ASSERT_EQ(host.written = moveTo(host.written, used), used) << std::strerror(errno);
        }
    }
    ASSERT_TRUE(apply(row.setting, host.written, s_signal)) << std::strerror(errno);
    const hxtest::SignalIoSettings set = hxtest::SignalIoSettings::of(host.written);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        s_inChild = true;
        if (row.ending == Ending::QuickExit) _exit(write(host.written, "x", 1) == 1 ? 0 : 1);
        FILE* stream = fdopen(host.written, "w");
        std::exit(stream != nullptr && std::fputc('x', stream) == 'x' ? 0 : 1);
    }
    const hxtest::ChildEnd end =
        hxtest::awaitChild(child, std::chrono::steady_clock::now(), std::chrono::seconds(60), std::chrono::seconds(60));
    ASSERT_TRUE(end.exited);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;

    const std::string expected = row.kind == Kind::OurOutput ? host.before : host.before + "x";
    EXPECT_EQ(arrived(host), expected) << "descriptor " << host.written;
    EXPECT_EQ(hxtest::SignalIoSettings::of(host.written), set);
}

INSTANTIATE_TEST_SUITE_P(Table, HostDescriptors, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Row>& info) { return nameOf(info.param); });

}  // namespace
