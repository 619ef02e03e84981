/*
 * Exercises message framing, path parsing, the listening socket, pipes and select groups through
 * their return values and exact error texts. Framing is checked first on a socket fed from memory,
 * which makes read sizes and truncated input predictable, then across a connected socket pair. The
 * listener tests open on port 0, so the kernel picks a free port, and ask the bound socket for it
 * before a client connects. Standard error is captured ahead of each call whose message is
 * compared.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/select_group.h"

namespace {

// A socket reading from memory, returning at most what each read asks for.
class MemorySocket : public pwr::Socket {
public:
    explicit MemorySocket(std::string bytes) : m_bytes(std::move(bytes)) {}
    int open(const char*) override { return 0; }
    int read(void* buffer, unsigned long length) override {
        asked.push_back(length);
        // Once the bytes run out this is 0, so the reader meets an end of stream; a request for 10
        // bytes with 3 left yields 3.
        const size_t n = std::min<size_t>(length, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    // The lengths requested, not those delivered, so a test can see how a payload was split.
    std::vector<unsigned long> asked;

private:
    std::string m_bytes;
    size_t m_pos = 0;
};

// Both fields are in host byte order. The length is not tied to what follows, so a test can
// announce more than it supplies.
std::string header(uint32_t length, uint32_t type) {
    std::string h(8, '\0');
    std::memcpy(&h[0], &length, 4);
    std::memcpy(&h[4], &type, 4);
    return h;
}

TEST(Framing, ReadsLargePayloadsInPieces) {
    MemorySocket socket(header(100000, 3) + std::string(100000, 'p'));
    // The old byte must be replaced, not appended to: a leftover would make the size 100001.
    std::vector<char> data{'x'};
    pwr::MsgType type{};
    EXPECT_EQ(pwr::readData(socket, data, type), 100000);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(data.size(), 100000u);
    // First the 8-byte header, then 100000 payload bytes as 65536 + 34464.
    EXPECT_EQ(socket.asked, (std::vector<unsigned long>{8, 65536, 34464}));
}

TEST(Framing, EmptyPayloadEndOfStreamAndShortPayload) {
    pwr::MsgType type{};
    std::vector<char> data{'x'};
    MemorySocket empty(header(0, 5));
    EXPECT_EQ(pwr::readData(empty, data, type), 0);
    EXPECT_EQ(type, 5u);
    EXPECT_TRUE(data.empty());

    MemorySocket closed("");
    EXPECT_EQ(pwr::readData(closed, data, type), 0);
    // The previous call left 5 here, so 0 shows that the type is reset at end of stream.
    EXPECT_EQ(type, 0u);

    testing::internal::CaptureStderr();
    // The header promises 10 bytes and 3 arrive: the result is -1, but the partial payload stays
    // in the vector.
    MemorySocket shortPayload(header(10, 1) + "abc");
    EXPECT_EQ(pwr::readData(shortPayload, data, type), -1);
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR/EOF while reading data!\n");
}

// Adds only open(), so reads and writes are Socket's own, on the descriptor given to setFD.
class ConnectedSocket : public pwr::Socket {
public:
    int open(const char*) override { return 0; }
};

TEST(Framing, RoundTripOverASocketPair) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ConnectedSocket writer, reader;
    writer.setFD(ends[0]);
    reader.setFD(ends[1]);
    const uint32_t command = 42;
    // The result counts the 4 payload bytes and leaves out the 8 of the header.
    EXPECT_EQ(pwr::writeData(writer, &command, sizeof(command), static_cast<pwr::MsgType>(3)), 4);
    std::vector<char> data;
    pwr::MsgType type{};
    EXPECT_EQ(pwr::readData(reader, data, type), 4);
    EXPECT_EQ(type, 3u);
    uint32_t got = 0;
    std::memcpy(&got, data.data(), 4);
    EXPECT_EQ(got, 42u);
    EXPECT_EQ(writer.toString(), "Socket: " + std::to_string(ends[0]));
}

class TestClient : public pwr::ClientSocket {
public:
    using pwr::ClientSocket::parsePath_i;

protected:
    int getSockType_i() const override { return SOCK_STREAM; }
};

class TestServer : public pwr::TCPServerSocket {
public:
    TestServer() : pwr::TCPServerSocket(0) {}
    int port() const { return ntohs(bound().sin_port); }
    // The address the listening socket is bound to, as text.
    std::string address() const {
        const sockaddr_in at = bound();
        char text[INET_ADDRSTRLEN] = {};
        return inet_ntop(AF_INET, &at.sin_addr, text, sizeof(text)) != nullptr ? text : "";
    }

private:
    // Reads m_fd because getFD() of a server gives the connected client, not the listener. If
    // getsockname fails, the zeroed address remains and the loopback test fails on 0.0.0.0.
    sockaddr_in bound() const {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return address;
    }
};

struct PathCase {
    const char* path;
    int result;
    const char* host;  // null = none
    const char* port;
    const char* error;
};

class ParsePath : public testing::TestWithParam<PathCase> {};

TEST_P(ParsePath, AcceptsOptionalHostColonDigits) {
    const PathCase& c = GetParam();
    // Both start null, so a missing host or a failed parse can be told from a text that was set;
    // free() accepts null in those cases.
    char* host = nullptr;
    char* port = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TestClient::parsePath_i(c.path, &host, &port), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    if (c.host != nullptr) {
        EXPECT_STREQ(host, c.host);
    } else {
        EXPECT_EQ(host, nullptr);
    }
    if (c.port != nullptr) {
        EXPECT_STREQ(port, c.port);
    } else {
        EXPECT_EQ(port, nullptr);
    }
    std::free(host);
    std::free(port);
}

// In "  :9" the blanks are skipped and the empty host stays null with port 9. In "host:80a" one
// trailing letter rejects the whole path, and neither text is handed out.
INSTANTIATE_TEST_SUITE_P(Cases, ParsePath,
                         testing::Values(PathCase{"localhost:8080", 0, "localhost", "8080", ""},
                                         PathCase{"  :9", 0, nullptr, "9", ""},
                                         PathCase{"host:80a", 1, nullptr, nullptr, "ERROR: invalid port number in path host:80a\n"},
                                         PathCase{"host:", 1, nullptr, nullptr, "ERROR: invalid port number in path host:\n"},
                                         PathCase{"host", 1, nullptr, nullptr, "ERROR: invalid path format host\n"},
                                         PathCase{" \t", 1, nullptr, nullptr, "ERROR: empty path\n"}));

TEST(ServerSocket, ServesOneClientOnLoopbackAndReplacesIt) {
    TestServer server;
    ASSERT_EQ(server.open(nullptr), 0);
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    TestClient first, second;
    // Connecting before accept() works on a single thread because the kernel completes the
    // connection in the listen queue.
    ASSERT_EQ(first.open(where.c_str()), 0);
    ASSERT_EQ(server.accept(), 0);
    const int firstFd = server.getFD();
    ASSERT_EQ(second.open(where.c_str()), 0);
    ASSERT_EQ(server.accept(), 0);
    // The numbers differ only if the second client is accepted while the first is still open;
    // closing first would free the number for reuse.
    EXPECT_NE(server.getFD(), firstFd);
    EXPECT_EQ(fcntl(firstFd, F_GETFD), -1);  // the replaced client was closed
    const char text[] = "hi";
    EXPECT_EQ(second.write(text, 2), 2);
    char got[2] = {};
    EXPECT_EQ(server.read(got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    server.close();
    // A server counts as open while either its listener or its client descriptor is valid, so
    // close() must drop both.
    EXPECT_FALSE(server.isOpen());
}

// The listener takes clients of this machine only: it is bound to the loopback
// address, not to every interface (0.0.0.0).
TEST(ServerSocket, ListensOnTheLoopbackAddressOnly) {
    TestServer server;
    ASSERT_EQ(server.open(nullptr), 0);
    EXPECT_EQ(server.address(), "127.0.0.1");
    EXPECT_GT(server.port(), 0);
}

TEST(ServerSocket, NegativePortIsRefused) {
    pwr::TCPServerSocket server(-1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(server.open(nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: cannot open a server socket with an invalid port (-1)!\n");
}

TEST(Pipe, OpenCloseAndText) {
    pwr::Pipe pipe;
    EXPECT_FALSE(pipe.isOpen());
    ASSERT_EQ(pipe.open(), 0);
    EXPECT_TRUE(pipe.isOpen());
    // Only the prefix is compared, since the descriptor numbers vary from run to run.
    EXPECT_EQ(pipe.toString().rfind("Pipe: read = ", 0), 0u);
    pipe.close();
    EXPECT_FALSE(pipe.isOpen());
    EXPECT_EQ(pipe.toString(), "Pipe: read = -1, write = -1");
}

TEST(SelectGroup, ReportsReadablePipesInListOrder) {
    pwr::Pipe quiet, busy;
    ASSERT_EQ(quiet.open(), 0);
    ASSERT_EQ(busy.open(), 0);
    pwr::SelectGroup group;
    group.addRead(&quiet);
    group.addRead(&busy);
    // Added twice on purpose: duplicates are kept, and busy is then reported once per entry.
    group.addRead(&busy);
    std::vector<pwr::Selectable*> ready;
    // Running out of time with nothing readable is a success with an empty result.
    EXPECT_EQ(group.select(ready, 0, 1000), 0);
    EXPECT_TRUE(ready.empty());
    const char byte = 1;
    ASSERT_EQ(busy.write(&byte, 1), 1);
    EXPECT_EQ(group.select(ready), 0);
    EXPECT_EQ(ready, (std::vector<pwr::Selectable*>{&busy, &busy}));
    ready.clear();
    // The byte in busy is still unread, yet nothing is reported, because this call is limited to
    // quiet.
    EXPECT_EQ(group.select(ready, {&quiet}, 0, 500), 0);
    EXPECT_TRUE(ready.empty());
}

}  // namespace
