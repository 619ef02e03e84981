// The identity the marks of output files keep: two files that differ in one part
// alone, all else the same, are two files; the same parts are one file. Each row
// changes one part of a regular file's facts (a filesystem that gives every part).
// What is read of a descriptor's file is every part its filesystem gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "output_file_identity.h"

namespace {

// Gives a fresh copy on each call, so a row's change to one copy never reaches the other copy or
// another row.
pwr::FileFacts ourFile() {
    pwr::FileFacts facts;
    // STATX_BTIME has to be in the mask: without it identityFrom leaves the birth time's word at
    // 0, and the two birth rows would compare equal.
    facts.status.stx_mask = STATX_TYPE | STATX_INO | STATX_BTIME;
    facts.status.stx_mode = S_IFREG | 0644;
    facts.status.stx_ino = 131074;
    facts.status.stx_dev_major = 8;
    facts.status.stx_dev_minor = 1;
    facts.status.stx_btime.tv_sec = 1700000000;
    // Joined with the seconds this makes the word 1700000000123456789; the birthNanoseconds row
    // raises it by just 1.
    facts.status.stx_btime.tv_nsec = 123456789;
    facts.hasGeneration = true;
    // Above 2^31, so the top bit is set and must survive the shift into the upper half of the
    // identity's fourth word.
    facts.generation = 3141592653u;
    facts.hasHandle = true;
    facts.handleType = 1;
    // Only these 8 bytes enter the hash; the rest of the array stays zero from its initialiser.
    facts.handleBytes = 8;
    const unsigned char handle[] = {0x02, 0x00, 0x02, 0x00, 0x4d, 0x3c, 0x52, 0xbb};
    std::memcpy(facts.handle, handle, sizeof(handle));
    return facts;
}

// One case: what to change in the second copy of the facts, and whether the two identities must
// still be equal.
struct Row {
    const char* name;
    std::function<void(pwr::FileFacts&)> change;
    bool sameFile;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FileIdentity : public testing::TestWithParam<Row> {};

TEST_P(FileIdentity, TellsFilesApartByAnyOnePartTheyDifferIn) {
    pwr::FileFacts marked = ourFile();
    pwr::FileFacts now = ourFile();
    GetParam().change(now);
    pwr::Identity before{};
    pwr::Identity after{};
    pwr::identityFrom(marked, before);
    pwr::identityFrom(now, after);
    // Asked in both orders, since the answer must not depend on which identity was read first.
    EXPECT_EQ(pwr::sameFile(before, after), GetParam().sameFile);
    EXPECT_EQ(pwr::sameFile(after, before), GetParam().sameFile);
}

// For the handleLength row, the four bytes added by going from 8 to 12 are all zero; the length is
// hashed too, ahead of the bytes.
INSTANTIATE_TEST_SUITE_P(
    Parts, FileIdentity,
    testing::Values(
        Row{"nothing", [](pwr::FileFacts&) {}, true},
        // Settings of the open file, and times that change as the file is written,
        // are no part of it.
        Row{"permissionsAndModificationTime",
            [](pwr::FileFacts& facts) {
                // identityFrom masks the mode with S_IFMT, so 0600 against 0644 leaves the same
                // type bits.
                facts.status.stx_mode = S_IFREG | 0600;
                facts.status.stx_mtime.tv_sec = 1800000000;
            },
            true},
        Row{"device", [](pwr::FileFacts& facts) { facts.status.stx_dev_minor = 2; }, false},
        Row{"deviceMajor", [](pwr::FileFacts& facts) { facts.status.stx_dev_major = 9; }, false},
        Row{"inodeNumber", [](pwr::FileFacts& facts) { facts.status.stx_ino = 131075; }, false},
        Row{"typeFifo", [](pwr::FileFacts& facts) { facts.status.stx_mode = S_IFIFO | 0644; }, false},
        Row{"typeSocket", [](pwr::FileFacts& facts) { facts.status.stx_mode = S_IFSOCK | 0644; }, false},
        Row{"birthSeconds", [](pwr::FileFacts& facts) { facts.status.stx_btime.tv_sec = 1700000001; }, false},
        Row{"birthNanoseconds", [](pwr::FileFacts& facts) { facts.status.stx_btime.tv_nsec = 123456790; }, false},
        Row{"generation", [](pwr::FileFacts& facts) { facts.generation = 3141592654u; }, false},
        Row{"generationHighBit", [](pwr::FileFacts& facts) { facts.generation ^= 0x80000000u; }, false},
        Row{"handleLastByte", [](pwr::FileFacts& facts) { facts.handle[7] = 0xbc; }, false},
        Row{"handleFirstByte", [](pwr::FileFacts& facts) { facts.handle[0] = 0x03; }, false},
        Row{"handleType", [](pwr::FileFacts& facts) { facts.handleType = 0xf8; }, false},
        Row{"handleLength", [](pwr::FileFacts& facts) { facts.handleBytes = 12; }, false}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

enum class Descriptor { RegularFile, Fifo, Pipe, Socket };

std::string nameOf(const testing::TestParamInfo<Descriptor>& info) {
    switch (info.param) {
        case Descriptor::RegularFile: return "regularFile";
        case Descriptor::Fifo: return "fifo";
        case Descriptor::Pipe: return "pipe";
        case Descriptor::Socket: return "socket";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

// Owns the descriptors that make() opens, so a test that stops at a failed ASSERT still has them
// closed.
class FileFactsRead : public testing::TestWithParam<Descriptor> {
protected:
    void TearDown() override {
        for (const int descriptor : m_open) close(descriptor);
    }

    // Returns the descriptor to examine, or -1 with errno left by the call that failed, which the
    // test prints.
    int make(Descriptor kind) {
        const std::string path = hxtest::scratchDir() + "/facts_" + std::to_string(static_cast<int>(kind));
        // A FIFO left by an earlier run would make mkfifo fail with EEXIST; that nothing is there
        // is no error.
        unlink(path.c_str());
        int ends[2] = {-1, -1};
        switch (kind) {
            case Descriptor::RegularFile:
                ends[0] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                break;
            case Descriptor::Fifo:
                // On Linux O_RDWR opens a FIFO at once, where O_WRONLY would wait for a reader.
                if (mkfifo(path.c_str(), 0600) == 0) ends[0] = open(path.c_str(), O_RDWR | O_CLOEXEC);
                break;
            case Descriptor::Pipe:
                if (pipe2(ends, O_CLOEXEC) != 0) ends[0] = -1;
                break;
            case Descriptor::Socket:
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ends[0] = -1;
                break;
        }
        // Both ends of a pipe or socket pair are kept for closing, though only the first is
        // returned.
        for (const int end : ends) {
            if (end >= 0) m_open.push_back(end);
        }
        return ends[0];
    }

    std::vector<int> m_open;
};

// Each part as the filesystem gives it, asked here of the descriptor itself: the
// generation of a regular file alone, and the file handle for identification only
// (AT_HANDLE_FID).
TEST_P(FileFactsRead, EveryPartTheFilesystemGives) {
    const int descriptor = make(GetParam());
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    pwr::FileFacts facts;
    ASSERT_TRUE(pwr::readFacts(descriptor, facts));

    // fstat is a second source for what readFacts normally takes from statx.
    struct stat status {};
    ASSERT_EQ(fstat(descriptor, &status), 0) << std::strerror(errno);
    EXPECT_EQ(facts.status.stx_mode & S_IFMT, status.st_mode & S_IFMT);
    EXPECT_EQ(facts.status.stx_ino, status.st_ino);
    EXPECT_EQ(makedev(facts.status.stx_dev_major, facts.status.stx_dev_minor), status.st_dev);

    struct statx file {};
    // statx can succeed without giving a birth time, so the mask is checked as well. Where the
    // call is refused, readFacts falls back to a mask without STATX_BTIME, and both sides are
    // false.
    const bool birth =
        statx(descriptor, "", AT_EMPTY_PATH, STATX_BTIME, &file) == 0 && (file.stx_mask & STATX_BTIME) != 0;
    ASSERT_EQ((facts.status.stx_mask & STATX_BTIME) != 0, birth);
    if (birth) {
        EXPECT_EQ(facts.status.stx_btime.tv_sec, file.stx_btime.tv_sec);
        EXPECT_EQ(facts.status.stx_btime.tv_nsec, file.stx_btime.tv_nsec);
    }

    // Starts at zero and has a long's room, as the request's number names a long while filesystems
    // write an int.
    long generation = 0;
    const bool hasGeneration =
        GetParam() == Descriptor::RegularFile && ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0;
    ASSERT_EQ(facts.hasGeneration, hasGeneration);
    if (hasGeneration) {
        EXPECT_EQ(facts.generation, static_cast<std::uint32_t>(generation));
    }

    // The handle's bytes follow the struct directly, so the buffer holds both and is aligned for
    // the struct.
    alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    file_handle* const handle = new (room) file_handle;
    // Read by the call as the room available and overwritten with the length used, so it must be
    // set first.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    const bool hasHandle = name_to_handle_at(descriptor, "", handle, &mountId, AT_EMPTY_PATH | 0x200) == 0;
    ASSERT_EQ(facts.hasHandle, hasHandle);
    if (hasHandle) {
        EXPECT_EQ(facts.handleType, handle->handle_type);
        // Must hold before the bytes are compared, as this length bounds the memcmp over both
        // buffers.
        ASSERT_EQ(facts.handleBytes, handle->handle_bytes);
        EXPECT_EQ(std::memcmp(facts.handle, room + sizeof(file_handle), facts.handleBytes), 0);
    }
}

// Pipes and sockets have no path in a filesystem, yet readFacts must still succeed on them.
INSTANTIATE_TEST_SUITE_P(Kinds, FileFactsRead,
                         testing::Values(Descriptor::RegularFile, Descriptor::Fifo, Descriptor::Pipe,
                                         Descriptor::Socket),
                         nameOf);

}  // namespace
