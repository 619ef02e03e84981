// A per-thread output stream for encoding one record at a time: it starts
// every record in the formatting state of a fresh stream and collects the
// bytes in a reusable buffer, so encoding allocates nothing per record.
// Encoders must only write to the stream (its str() stays empty).
#pragma once

#include <ios>
#include <sstream>
#include <streambuf>
#include <string>

class EncodeStream {
 public:
  EncodeStream() { m_stream.std::ios::rdbuf(&m_sink); }
  EncodeStream(const EncodeStream&) = delete;
  EncodeStream& operator=(const EncodeStream&) = delete;

  // Empties the bytes and restores the formatting state of a new stream.
  std::ostringstream& fresh() {
    m_sink.bytes.clear();
    m_stream.flags(std::ios_base::skipws | std::ios_base::dec);
    m_stream.precision(6);
    m_stream.width(0);
    m_stream.fill(' ');
    m_stream.clear();
    return m_stream;
  }

  const std::string& bytes() const { return m_sink.bytes; }

 private:
  class Sink : public std::streambuf {
   public:
    std::string bytes;

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(traits_type::to_char_type(c));
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      bytes.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };

  Sink m_sink;
  std::ostringstream m_stream;
};
