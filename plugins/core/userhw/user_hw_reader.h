// The work of the user-space hardware collector's reader threads: a message
// (one record's resources and its reusable record buffer) and a reader (the
// messages of one CPU and the private file its records go to).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/hx_thread.h"
#include "driver/driver_record.h"
#include "userhw/hw_resource.h"

namespace hxuser {

// Actions a reader is signalled with: the when-types of the read triggers.
enum ReaderAction : int { READ_BEGIN = 0, READ_POLL = 1, READ_END = 4 };

class Message {
public:
    // `header` carries the routing ids, the CPU and the payload length.
    Message(const hx_driver_msg& header, std::vector<std::unique_ptr<HWResource>> resources, uint8_t triggerMask,
            std::string feature);

    // Opens every resource: true when all of them opened (the message is then initialised).
    bool initialize();
    void markInitialized() { m_initialized = true; }
    // Stamps the time and reads (or writes) every resource into the payload: 0, or -22.
    int execute();

    bool runsOn(int action) const { return (m_triggerMask & (1u << action)) != 0; }
    // The record in its stored form: 15 header bytes, then the payload.
    const uint8_t* record() const { return m_record.data(); }
    size_t recordSize() const { return m_record.size(); }
    const uint8_t* payload() const { return m_record.data() + pwr::c_recordHeaderSize; }
    const std::string& feature() const { return m_feature; }
    const std::vector<std::unique_ptr<HWResource>>& resources() const { return m_resources; }

private:
    std::vector<uint8_t> m_record;
    std::vector<std::unique_ptr<HWResource>> m_resources;
    uint8_t m_triggerMask;
    bool m_initialized = false;
    std::string m_feature;
};

class Reader : public pwr::HXThreadActor {
public:
    explicit Reader(size_t cpu) : m_cpu(cpu) {}
    ~Reader() override;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void addMessage(std::unique_ptr<Message> message) { m_messages.push_back(std::move(message)); }
    bool hasMessages() const { return !m_messages.empty(); }

    int action(int command, unsigned long size, const void* payload, int& result) override;
    // Initialises the messages and opens the record file: 0, or 1 when nothing can run.
    int initialize() override;
    // Runs the messages of one action and keeps their records: 0, the last
    // failing message's result, or -5 when the record file could not be written.
    int execute(int action);
    // Copies the records kept so far to `output`: 0, or the negated errno.
    int appendResults(FILE* output) const;
    // Closes the record file and lets the devices go.
    void release();

    size_t cpu() const { return m_cpu; }
    uint64_t recordBytes() const { return m_bytes; }

private:
    // Writes `size` bytes at `offset` of the record file; false after the stream warning `what`.
    bool writeAt_i(const uint8_t* bytes, size_t size, uint64_t offset, const char* what) const;

    size_t m_cpu;
    int m_descriptor = -1;
    uint64_t m_bytes = 0;
    std::vector<std::unique_ptr<Message>> m_messages;
};

}  // namespace hxuser
