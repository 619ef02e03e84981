// Descriptor wrappers that a select group can wait on: the selectable
// interface, the descriptor base and the anonymous pipe (the collection loop's
// signal self-pipe).
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <string>

namespace pwr {

class Selectable {
public:
    virtual ~Selectable() = default;
    virtual void addToReadSet(fd_set* set, int& maxDescriptor) = 0;
    virtual bool isReadable(fd_set* set) = 0;
    virtual std::string toString() = 0;
    // Adds the read descriptor to the first `count` entries (or the entry at `used`, growing `used`).
    virtual void addToReadSet(pollfd* entries, int count, int& used) = 0;
    virtual bool isReadable(pollfd* entries, int count) = 0;
};

class FD : public Selectable {
public:
    FD() = default;
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    ~FD() override = default;

    void addToReadSet(fd_set* set, int& maxDescriptor) override;
    bool isReadable(fd_set* set) override;
    void addToReadSet(pollfd* entries, int count, int& used) override;
    bool isReadable(pollfd* entries, int count) override;
    virtual int open(const char* path) = 0;
    virtual void close() = 0;
    virtual int read(void* buffer, unsigned long length);
    virtual int write(const void* buffer, unsigned long length) const;
    virtual void addToWriteSet(fd_set* set) const;
    virtual void addToWriteSet(pollfd* entries, int count) const;
    virtual bool isOpen() const = 0;

    static int read_i(int descriptor, void* buffer, unsigned long length);
    static int write_i(int descriptor, const void* buffer, unsigned long length);

protected:
    virtual int getReadDescriptor_i() const = 0;
    virtual int getWriteDescriptor_i() const = 0;
};

class Pipe : public FD {
public:
    Pipe() = default;
    ~Pipe() override;

    int open();
    int open(const char* path) override;
    void close() override;
    bool isOpen() const override { return m_read >= 0 && m_write >= 0; }
    std::string toString() override;

protected:
    int getReadDescriptor_i() const override { return m_read; }
    int getWriteDescriptor_i() const override { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

}  // namespace pwr
