// The library's own exception family, thrown behind the C interface and
// mapped to result codes at the boundary.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace qv::core {

class QvlException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SessionNotInitializedException : public QvlException {
public:
    SessionNotInitializedException() : QvlException("QVL session is not initialized") {}
};

// Carries a collector's nonzero result.
class CollectorApiException : public QvlException {
public:
    explicit CollectorApiException(uint32_t code) : QvlException("Collector API returned error"), m_code(code) {}
    uint32_t Code() const { return m_code; }

private:
    uint32_t m_code;
};

class CollectorApiUnavailableException : public QvlException {
public:
    CollectorApiUnavailableException() : QvlException("Collector API unavailable") {}
};

}  // namespace qv::core
