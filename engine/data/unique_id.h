// Process-wide 64-bit identity of everything the engine names in its output.
// Ids come from one counter that is never reset, so ids are never reused.
#pragma once

#include <cstdint>

namespace pwr {

struct IdGenerator {
    static std::uint64_t s_nextId;
};

class UniqueId {
public:
    virtual ~UniqueId() = default;
    // 0 for a quantity, 1 for a data handle.
    virtual int getIdType() const = 0;
    std::uint64_t getId() const { return m_id; }

    // Creates the id registry when none exists.
    static void initialize();
    // Destroys the registry and every object registered in it.
    static void destroy();

protected:
    UniqueId() : m_id(IdGenerator::s_nextId++) {}
    // A copy keeps the id of its source and consumes none.
    UniqueId(const UniqueId&) = default;
    UniqueId& operator=(const UniqueId&) = delete;

private:
    std::uint64_t m_id;
};

}  // namespace pwr
