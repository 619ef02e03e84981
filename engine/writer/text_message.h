// Free texts, report headers and the system description as writer messages.
// A text message pushes itself through the process's writer stream on every setMessage.
#pragma once

#include <string>

#include "writer/writer_message.h"

class WriterStream;

namespace pwr {

class SystemMetadata;

class TextMessage : public WriterMessage {
public:
    // Throws the C string "ERROR: Writer stream is not initialized" without a stream.
    TextMessage();
    std::uint8_t getMessageType() const override { return MESSAGE_TEXT; }

    // Replaces the text and pushes the message; the push result.
    int setMessage(const std::string& text);
    const std::string& getMessage() const { return m_text; }

private:
    std::string m_text;
    WriterStream* m_stream;
};

class HeaderTextMessage : public TextMessage {
public:
    std::uint8_t getMessageType() const override { return MESSAGE_HEADER_TEXT; }
};

class SystemMessage : public WriterMessage {
public:
    explicit SystemMessage(SystemMetadata& metadata) : m_metadata(metadata) {}
    std::uint8_t getMessageType() const override { return MESSAGE_SYSTEM; }
    SystemMetadata& getSystemMetadata() const { return m_metadata; }

private:
    SystemMetadata& m_metadata;
};

}  // namespace pwr
