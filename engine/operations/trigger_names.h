// The trigger names of a message. A configured message names a few of the
// eight triggers the configuration knows (BEGIN, END, FINI, INIT, NOTIFIER,
// POLL, REQUIREMENTS, TRACEPOINT); they are kept as bits, so that the tens of
// thousands of messages of a configuration take no allocation for them. Any
// other name is kept in a set of its own. Reads like an ordered set of names:
// iteration in name order, and it converts to one for the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "framework/pw_set.h"

namespace pwr {

class TriggerNames {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return m_bit == other.m_bit && m_other == other.m_other;
        }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        friend class TriggerNames;
        const_iterator(const TriggerNames* names, unsigned bit, PWSet<std::string>::const_iterator other);
        // The next known name at or after `bit`.
        void skipAbsent_i();
        bool knownFirst_i() const;

        const TriggerNames* m_names;
        unsigned m_bit;
        PWSet<std::string>::const_iterator m_other;
    };
    using iterator = const_iterator;
    using value_type = std::string;
    using size_type = std::size_t;

    TriggerNames() = default;
    TriggerNames(std::initializer_list<std::string_view> names);

    // True when the name was not held yet.
    bool insert(std::string_view name);
    std::size_t count(std::string_view name) const;
    bool empty() const { return m_known == 0 && m_others.empty(); }
    std::size_t size() const;
    void clear();
    const_iterator begin() const;
    const_iterator end() const;

    // The names as a set of strings (records and queries keep them so).
    operator PWSet<std::string>() const { return PWSet<std::string>(begin(), end()); }

    friend bool operator==(const TriggerNames& a, const TriggerNames& b) {
        return a.m_known == b.m_known && a.m_others == b.m_others;
    }
    friend bool operator!=(const TriggerNames& a, const TriggerNames& b) { return !(a == b); }
    friend bool operator==(const TriggerNames& a, const PWSet<std::string>& b);
    friend bool operator==(const PWSet<std::string>& a, const TriggerNames& b) { return b == a; }
    friend bool operator!=(const TriggerNames& a, const PWSet<std::string>& b) { return !(a == b); }
    friend bool operator!=(const PWSet<std::string>& a, const TriggerNames& b) { return !(b == a); }

private:
    // The bit of a known name; -1 for any other.
    static int bitOf_i(std::string_view name);

    uint8_t m_known = 0;
    PWSet<std::string> m_others;
};

}  // namespace pwr
