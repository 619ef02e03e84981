/*
 * Provides IPv4 sockets for the listening and the connecting side, and a message format of header
 * and payload on top of them. A server opens its listener, then accepts one client at a time; a
 * client parses "host:port" and connects. Data moves through Socket::read and Socket::write on the
 * descriptor that getConnectedFD_i supplies, and writeData and readData build on these two.
 * Descriptors are owned by the objects, with -1 meaning none, and most failures are reported on
 * standard error and returned as a nonzero code.
 */
#include "base/socket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pwr {

namespace {

constexpr size_t c_maxPathLength = 1024;
// Upper bound for one step of a payload read, so memory grows with the bytes that arrive and not
// with the length a header announces.
constexpr unsigned long c_readPiece = 65536;

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// Reads exactly n bytes unless the stream ends or fails first; the bytes read, or -1.
long readFully(Socket& socket, char* buffer, unsigned long n) {
    unsigned long done = 0;
    while (done < n) {
        // A stream may deliver fewer bytes than asked for, so 8 header bytes can take several
        // reads.
        const int got = socket.read(buffer + done, n - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<unsigned long>(got);
    }
    return static_cast<long>(done);
}

}  // namespace

Socket::~Socket() { Socket::close(); }

int Socket::read(void* buffer, unsigned long length) {
    // A result of 0 means that the peer has closed its side; it is passed on and is not an error.
    const ssize_t n = recv(getConnectedFD_i(), buffer, length, 0);
    if (n < 0) {
        std::perror("recv error");
        return -1;
    }
    return static_cast<int>(n);
}

int Socket::write(const void* buffer, unsigned long length) const {
    const char* bytes = static_cast<const char*>(buffer);
    unsigned long sent = 0;
    while (sent < length) {
        // send may take only part of the data, so the loop continues after the bytes already sent.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = send(getConnectedFD_i(), bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send error");
            return -1;
        }
        sent += static_cast<unsigned long>(n);
    }
    return static_cast<int>(length);
}

void Socket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Resetting the descriptor makes a repeated close do nothing; otherwise it could close an
        // unrelated file that was given the same number.
        m_fd = -1;
    }
}

std::string Socket::toString() { return "Socket: " + std::to_string(m_fd); }

ServerSocket::ServerSocket(int port) : m_port(port) {}

// Closes client and listener; the base destructor that follows then finds -1 and does nothing.
ServerSocket::~ServerSocket() { ServerSocket::close(); }

int ServerSocket::open(const char*) {
    if (m_port < 0) {
        std::fprintf(stderr, "ERROR: cannot open a server socket with an invalid port (%d)!\n", m_port);
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = getSockType_i();
    // Without AI_PASSIVE and a host the listener binds to the loopback interface only.
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(nullptr, getPortAsString().c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: getaddrinfo error: %s\n", gai_strerror(rc));
        return 1;
    }
    const AddrInfoPtr list(found);
    const int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        return 1;
    }
    const int on = 1;
    const char* failure = nullptr;
    // Lets the port be bound again while old connections on it are still in their closing wait; it
    // has to be set before bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        failure = "setsockopt error";
    } else if (bind(fd, list->ai_addr, list->ai_addrlen) != 0) {
        failure = "bind error";
    } else if (listen(fd, 10) != 0) {
        failure = "listen error";
    }
    if (failure != nullptr) {
        // The message is printed before the close, which could change errno.
        std::perror(failure);
        ::close(fd);
        return 1;
    }
    // The member is replaced only once the new listener is ready, so a failure above leaves m_fd
    // as it was. A connected client is kept.
    Socket::close();
    m_fd = fd;
    return 0;
}

void ServerSocket::close() {
    closeConnected();
    Socket::close();
}

void ServerSocket::closeConnected() {
    if (m_client >= 0) {
        ::close(m_client);
        m_client = -1;
    }
}

int ServerSocket::read(void* buffer, unsigned long length) {
    // The read uses up the readiness that isReadable recorded; the next isReadable sets the flag
    // again if more data is there.
    m_dataWaiting = false;
    return Socket::read(buffer, length);
}

void ServerSocket::addToReadSet(fd_set* set, int& maxDescriptor) {
    FD_SET(m_fd, set);
    if (m_fd > maxDescriptor) maxDescriptor = m_fd;
    if (m_client >= 0) {
        FD_SET(m_client, set);
        if (m_client > maxDescriptor) maxDescriptor = m_client;
    }
}

// The flags outlast the call: a new client stays reported until accept and waiting data until
// read, even if a later set shows neither.
bool ServerSocket::isReadable(fd_set* set) {
    if (m_fd >= 0 && FD_ISSET(m_fd, set)) m_newClient = true;
    if (m_client >= 0 && FD_ISSET(m_client, set)) m_dataWaiting = true;
    return m_newClient || m_dataWaiting;
}

std::string ServerSocket::toString() {
    return "ServerSocket: " + std::to_string(m_fd) + ", " + std::to_string(m_client);
}

int TCPServerSocket::accept() {
    m_newClient = false;
    const int client = ::accept(m_fd, nullptr, nullptr);
    if (client < 0) {
        std::perror("accept error in ServerSocket::accept");
        return 1;
    }
    // The former client is dropped only after the new one has been accepted, so a failed accept
    // keeps the existing connection.
    closeConnected();
    m_client = client;
    return 0;
}

int TCPServerSocket::getSockType_i() const { return SOCK_STREAM; }

int TCPClientSocket::getSockType_i() const { return SOCK_STREAM; }

// Splits "host:port" after leading blanks. "localhost:7000" gives "localhost" and "7000", while
// ":7000" leaves the host null. On success the caller must release both strings with free; on
// failure both are null.
int ClientSocket::parsePath_i(const char* path, char** host, char** port) {
    *host = nullptr;
    *port = nullptr;
    const std::string text = path != nullptr ? std::string(path, strnlen(path, c_maxPathLength)) : std::string();
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        std::fprintf(stderr, "ERROR: empty path\n");
        return 1;
    }
    // The first colon separates the parts, so "a:b:1" yields the port text "b:1" and is rejected
    // for not being all digits.
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
        std::fprintf(stderr, "ERROR: invalid path format %s\n", text.c_str());
        return 1;
    }
    const std::string portText = text.substr(colon + 1);
    bool digits = !portText.empty();
    for (char c : portText) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!digits) {
        std::fprintf(stderr, "ERROR: invalid port number in path %s\n", text.c_str());
        return 1;
    }
    if (colon > start) {
        *host = ::strndup(text.c_str() + start, colon - start);
    }
    *port = ::strndup(portText.c_str(), portText.size());
    return 0;
}

int ClientSocket::open(const char* path) {
    char* hostText = nullptr;
    char* portText = nullptr;
    if (parsePath_i(path, &hostText, &portText) != 0) {
        std::fprintf(stderr, "ERROR: parsing path %s\n", path != nullptr ? path : "");
        return -1;
    }
    const std::unique_ptr<char, FreeDeleter> host(hostText);
    const std::unique_ptr<char, FreeDeleter> port(portText);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = getSockType_i();
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.get(), port.get(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: getaddrinfo error: %s\n", gai_strerror(rc));
        return -1;
    }
    const AddrInfoPtr list(found);
    const int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        std::perror("socket error");
        return -1;
    }
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // An earlier connection is given up only now, so a failed open leaves it usable.
            Socket::close();
            m_fd = fd;
            return 0;
        }
        std::perror("connect error");
    }
    ::close(fd);
    return -1;
}

// Sends 8 header bytes, the length and then the type as 32-bit values in the machine's own byte
// order, followed by the payload. For 5 bytes of data, 13 bytes go out and the result is 5; an
// empty message sends the header alone and returns 0.
int writeData(Socket& socket, const void* data, unsigned long length, MsgType type) {
    char header[8];
    const uint32_t length32 = static_cast<uint32_t>(length);
    const uint32_t type32 = static_cast<uint32_t>(type);
    std::memcpy(header, &length32, 4);
    std::memcpy(header + 4, &type32, 4);
    const int n = socket.write(header, sizeof(header));
    if (n == 0) {
        return 0;
    }
    if (n < 0) {
        std::fprintf(stderr, "ERROR: writing data!\n");
        return -1;
    }
    return length32 > 0 ? socket.write(data, length32) : 0;
}

// Receives one message sent by writeData and returns its payload length. The result is 0 both for
// an empty message and for a stream that ended before a header; in the latter case type is 0 and
// data keeps its old content.
int readData(Socket& socket, std::vector<char>& data, MsgType& type) {
    char header[8];
    const long got = readFully(socket, header, sizeof(header));
    if (got == 0) {
        type = static_cast<MsgType>(0);
        return 0;
    }
    // Between 1 and 7 bytes mean that the stream ended inside a header, which is an error, as is
    // -1.
    if (got != static_cast<long>(sizeof(header))) {
        std::fprintf(stderr, "ERROR: reading header!\n");
        return -1;
    }
    uint32_t length = 0;
    uint32_t type32 = 0;
    std::memcpy(&length, header, 4);
    std::memcpy(&type32, header + 4, 4);
    type = static_cast<MsgType>(type32);
    data.clear();
    // The length is returned as an int, so a larger value could not be told from an error.
    if (length > static_cast<uint32_t>(INT32_MAX)) {
        std::fprintf(stderr, "ERROR: reading header!\n");
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    std::vector<char> piece;
    unsigned long remaining = length;
    while (remaining > 0) {
        // A length of 150000 is requested as 65536, 65536 and 18928 bytes when each read is
        // filled.
        piece.resize(remaining < c_readPiece ? remaining : c_readPiece);
        const int n = socket.read(piece.data(), piece.size());
        if (n <= 0) {
            std::fprintf(stderr, "ERROR/EOF while reading data!\n");
            return -1;
        }
        // Only the first n bytes of piece are fresh, as a read may return less than its size.
        data.insert(data.end(), piece.begin(), piece.begin() + n);
        remaining -= static_cast<unsigned long>(n);
    }
    return static_cast<int>(length);
}

}  // namespace pwr
