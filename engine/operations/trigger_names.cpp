/*
 * Splits a set of names between one byte of bits and an overflow set, and merges the two again
 * when read. insert and count both ask bitOf_i which side a name belongs to, so a name sits on one
 * side only and is never held twice. The iterator walks both sides at once as a two-way merge,
 * which needs the table of known names and the overflow set to be in the same string order.
 */
#include "operations/trigger_names.h"

#include <algorithm>
#include <array>
#include <bitset>

namespace pwr {

namespace {
// All eight bits of the uint8_t in m_known are taken; a ninth name needs a wider field and a wider
// cast in insert.
constexpr unsigned c_knownCount = 8;

// The known names in name order; a name's bit is its index.
const std::array<std::string, c_knownCount>& knownNames() {
    // Never destroyed: a result's reading may make it first, also one that another thread's
    // exit() lets finish after the statics made since the collection's start are gone.
    static const std::array<std::string, c_knownCount>& s_names = *new std::array<std::string, c_knownCount>{
        "BEGIN", "END", "FINI", "INIT", "NOTIFIER", "POLL", "REQUIREMENTS", "TRACEPOINT"};
    return s_names;
}
}  // namespace

int TriggerNames::bitOf_i(std::string_view name) {
    const auto& names = knownNames();
    for (unsigned bit = 0; bit < c_knownCount; ++bit) {
        // The length test comes first, so an empty name is turned away before its first letter is
        // read.
        const std::string& known = names[bit];
        // Length and first letter tell the known names apart; the compare confirms.
        if (known.size() == name.size() && known[0] == name[0] && std::string_view(known) == name) {
            return static_cast<int>(bit);
        }
    }
    return -1;
}

TriggerNames::TriggerNames(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        insert(name);
    }
}

bool TriggerNames::insert(std::string_view name) {
    const int bit = bitOf_i(name);
    if (bit < 0) {
        return m_others.emplace(name).second;
    }
    const auto mask = static_cast<uint8_t>(1u << bit);
    const bool added = (m_known & mask) == 0;
    m_known |= mask;
    return added;
}

std::size_t TriggerNames::count(std::string_view name) const {
    const int bit = bitOf_i(name);
    if (bit < 0) {
        return m_others.count(std::string(name));
    }
    return (m_known >> bit) & 1u;
}

std::size_t TriggerNames::size() const { return std::bitset<c_knownCount>(m_known).count() + m_others.size(); }

void TriggerNames::clear() {
    m_known = 0;
    m_others.clear();
}

TriggerNames::const_iterator TriggerNames::begin() const {
    const_iterator it(this, 0, m_others.begin());
    it.skipAbsent_i();
    return it;
}

TriggerNames::const_iterator TriggerNames::end() const {
    // Iteration arrives at this same pair, because skipAbsent_i stops at c_knownCount when no
    // further bit is set.
    return const_iterator(this, c_knownCount, m_others.end());
}

bool operator==(const TriggerNames& a, const PWSet<std::string>& b) {
    // Sizes are compared first because std::equal takes only the start of the second range and
    // would otherwise run past its end.
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
}

TriggerNames::const_iterator::const_iterator(const TriggerNames* names, unsigned bit,
                                             PWSet<std::string>::const_iterator other)
    : m_names(names), m_bit(bit), m_other(other) {}

void TriggerNames::const_iterator::skipAbsent_i() {
    // With BEGIN (bit 0) and POLL (bit 5) held, stepping on from BEGIN starts at 1 and stops at 5.
    while (m_bit < c_knownCount && ((m_names->m_known >> m_bit) & 1u) == 0) {
        ++m_bit;
    }
}

bool TriggerNames::const_iterator::knownFirst_i() const {
    if (m_bit >= c_knownCount) {
        return false;
    }
    // With POLL and "PO" held, "POLL" < "PO" is false, so "PO" is read first. The two sides never
    // hold equal names, so no tie can arise.
    return m_other == m_names->m_others.end() || knownNames()[m_bit] < *m_other;
}

TriggerNames::const_iterator::reference TriggerNames::const_iterator::operator*() const {
    return knownFirst_i() ? knownNames()[m_bit] : *m_other;
}

TriggerNames::const_iterator& TriggerNames::const_iterator::operator++() {
    if (knownFirst_i()) {
        ++m_bit;
        skipAbsent_i();
    } else {
        ++m_other;
    }
    return *this;
}

}  // namespace pwr
