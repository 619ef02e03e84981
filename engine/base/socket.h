// Socket kinds of the descriptor family (a TCP listener with one client and a
// client connection) and the 8-byte framing {u32 length, u32 type, payload}
// of typed messages on a socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"

namespace pwr {

class Socket : public FD {
public:
    Socket() = default;
    ~Socket() override;

    int read(void* buffer, unsigned long length) override;
    int write(const void* buffer, unsigned long length) const override;
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    std::string toString() override;

    virtual void setFD(int fd) { m_fd = fd; }
    virtual int getFD() const { return m_fd; }
    // Forgets the descriptor without closing it.
    virtual void reset() { m_fd = -1; }

protected:
    virtual int getConnectedFD_i() const { return m_fd; }
    int getReadDescriptor_i() const override { return m_fd; }
    int getWriteDescriptor_i() const override { return m_fd; }

    int m_fd = -1;
};

// A listener on the loopback interface that serves one client at a time.
class ServerSocket : public Socket {
public:
    explicit ServerSocket(int port);
    ~ServerSocket() override;

    int open(const char* path) override;
    void close() override;
    void closeConnected();
    bool isOpen() const override { return m_fd >= 0 || m_client >= 0; }
    int read(void* buffer, unsigned long length) override;
    void addToReadSet(fd_set* set, int& maxDescriptor) override;
    bool isReadable(fd_set* set) override;
    std::string toString() override;

    void setFD(int fd) override { m_client = fd; }
    int getFD() const override { return m_client; }
    virtual void releaseFD() { m_client = -1; }
    virtual bool isNewClientWaiting() const { return m_newClient; }
    virtual bool isDataWaiting() const { return m_dataWaiting; }
    virtual int accept() = 0;

    std::string getPortAsString() const { return std::to_string(m_port); }

protected:
    int getConnectedFD_i() const override { return m_client; }
    virtual int getSockType_i() const = 0;

    int m_port;
    int m_client = -1;
    bool m_newClient = false;
    bool m_dataWaiting = false;
};

class TCPServerSocket : public ServerSocket {
public:
    explicit TCPServerSocket(int port) : ServerSocket(port) {}
    int accept() override;

protected:
    int getSockType_i() const override;
};

class ClientSocket : public Socket {
public:
    // Connects to "host:port" (an empty host is the local machine).
    int open(const char* path) override;

protected:
    virtual int getSockType_i() const = 0;
    // Splits "[blanks][host]:digits" into new texts (free with free()); 0 on success, 1 otherwise.
    static int parsePath_i(const char* path, char** host, char** port);
};

class TCPClientSocket : public ClientSocket {
protected:
    int getSockType_i() const override;
};

// Message types are agreed between the communicating components.
enum MsgType : uint32_t {};

int writeData(Socket& socket, const void* data, unsigned long length, MsgType type);
// The payload length, 0 at end of stream or for an empty payload, -1 on failure.
int readData(Socket& socket, std::vector<char>& data, MsgType& type);

}  // namespace pwr
