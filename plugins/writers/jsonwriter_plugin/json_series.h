// In-memory time series of the two JSON trace writers: every metric sample
// becomes a point of a series (one metric, one entity, and for delta metrics
// one state) whose values are keyed by numeric state ids; the document is
// written from these series when the writer is finalised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messages/metric.h"
#include "writer_plugins/bulk_memory.h"

// The values one point carries: (state id, value) entries in the order added;
// never empty. The first entry is held inline, as most points carry one.
class Value {
public:
    using Entry = std::pair<unsigned int, double>;

    Value(unsigned int id, double value) : m_first(id, value) {}
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;

    void addValue(unsigned int id, double value);
    // Replaces every id by map[id]; every id must index the map.
    void remapValues(const std::vector<unsigned int>& map);
    std::vector<Entry> getValues() const;
    std::size_t size() const { return 1 + (m_more ? m_more->size() : 0); }
    const Entry& operator[](std::size_t i) const { return i == 0 ? m_first : (*m_more)[i - 1]; }

private:
    Entry m_first;
    std::unique_ptr<std::vector<Entry>> m_more;
};

// One time slice [start, end] of a series, in microseconds since the collection start.
class Point {
public:
    Point(unsigned long start, unsigned long end, const Value& value) : m_start(start), m_end(end), m_value(value) {}
    Point(unsigned long start, unsigned long end, Value&& value)
        : m_start(start), m_end(end), m_value(std::move(value)) {}
    void remapValues(const std::vector<unsigned int>& map) { m_value.remapValues(map); }
    unsigned long getStartTimestamp() const { return m_start; }
    unsigned long getEndTimestamp() const { return m_end; }
    const Value& getValue() const { return m_value; }
    Value& getValue() { return m_value; }

private:
    unsigned long m_start;
    unsigned long m_end;
    Value m_value;
};

// The points of a series in order, in chunks that double from 64 points up to
// 64 KiB, then 64 KiB chunks of the writer's arena, which fill large pages and
// are reused by its next collection (2 MiB chunks of their own without an
// arena): a long series grows without moving its points, a short one takes
// little memory.
class PointList {
public:
    class const_iterator {
    public:
        const_iterator(const PointList* list, std::size_t chunk, std::size_t offset)
            : m_list(list), m_chunk(chunk), m_offset(offset) {}
        const Point& operator*() const { return m_list->m_chunks[m_chunk].points()[m_offset]; }
        const_iterator& operator++() {
            if (++m_offset == m_list->m_chunks[m_chunk].size) {
                ++m_chunk;
                m_offset = 0;
            }
            return *this;
        }
        bool operator!=(const const_iterator& other) const {
            return m_chunk != other.m_chunk || m_offset != other.m_offset;
        }

    private:
        const PointList* m_list;
        std::size_t m_chunk;
        std::size_t m_offset;
    };

    // Chunks past 64 KiB come from `arena` when there is one.
    explicit PointList(hxwriters::ChunkArena* arena = nullptr) : m_arena(arena) {}
    ~PointList();
    PointList(PointList&& other) noexcept = default;
    PointList& operator=(PointList&&) = delete;
    PointList(const PointList&) = delete;
    PointList& operator=(const PointList&) = delete;

    void push_back(Point&& point);
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Point i, i < size().
    const Point& operator[](std::size_t i) const;
    Point& back() { return m_chunks.back().points()[m_chunks.back().size - 1]; }
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, m_chunks.size(), 0); }
    // Replaces every state id of every point by map[id].
    void remapValues(const std::vector<unsigned int>& map);

private:
    struct Chunk {
        // Empty for a chunk of the arena.
        hxwriters::Block memory;
        char* bytes = nullptr;
        std::size_t size = 0;
        std::size_t capacity = 0;
        Point* points() const { return reinterpret_cast<Point*>(bytes); }
    };

    hxwriters::ChunkArena* m_arena;
    std::vector<Chunk> m_chunks;
    std::size_t m_size = 0;
};

// One unit a series can be shown in; a calculated rate divides the values by
// the length of their time slice.
class JsonUnit {
public:
    JsonUnit(const std::string& name, const std::string& units, double rateConversion)
        : JsonUnit(name, units, rateConversion, false) {}
    JsonUnit(const std::string& name, const std::string& units, double rateConversion, bool calculatedRate)
        : m_name(name), m_units(units), m_rateConversion(rateConversion), m_calculatedRate(calculatedRate) {}
    std::string getName() const { return m_name; }
    std::string getUnits() const { return m_units; }
    double getRateConversion() const { return m_rateConversion; }
    bool isCalculatedRate() const { return m_calculatedRate; }

private:
    std::string m_name;
    std::string m_units;
    double m_rateConversion;
    bool m_calculatedRate;
};

// One series. State ids are dense: the n states have ids 0..n-1 in order of
// first use, until updateStates gives them the ids of a category-wide map.
class Series {
public:
    // The points' large chunks come from `arena` when there is one; it must outlive the series.
    Series(const std::string& category, const std::vector<JsonUnit>& units, const std::string& key,
           const std::string& name, pwr::Metric::MetricType type, bool hasStates,
           hxwriters::ChunkArena* arena = nullptr);

    std::string getCategory() const { return m_category; }
    std::string getKey() const { return m_key; }
    std::string getName() const { return m_name; }
    std::vector<JsonUnit> getUnits() const { return m_units; }
    const std::vector<JsonUnit>& units() const { return m_units; }
    pwr::Metric::MetricType getType() const { return m_type; }
    bool hasStates() const { return m_hasStates; }
    std::vector<Point> getData() const;
    const PointList& points() const { return m_points; }
    // Entry i names the state with id i.
    std::vector<std::string> getStates() const;

    void addState(const std::string& name) { getStateId(name); }
    unsigned int getStateId(const std::string& name);
    void addData(unsigned long start, unsigned long end, const std::string& state, double value);
    void addData(unsigned long start, unsigned long end, const std::string& state, double low, double high);
    // Adds (state, value) to the last point; the series must hold a point.
    void appendData(const std::string& state, double value);
    // Renumbers to the given ids; every state of the series must be in the map.
    void updateStates(std::unordered_map<std::string, unsigned int>& ids);

    // Texts of state ids: filled and read by the trace-event writer only.
    std::map<unsigned int, std::string> stateTexts;

private:
    std::string m_category;
    std::vector<JsonUnit> m_units;
    std::string m_name;
    std::string m_key;
    pwr::Metric::MetricType m_type;
    bool m_hasStates;
    PointList m_points;
    unsigned int m_nextStateId = 0;
    std::unordered_map<std::string, unsigned int> m_stateIds;
};

// Prefix tree of byte words, used to find the prefix all state names share.
class Trie {
public:
    Trie() = default;
    ~Trie();
    Trie(const Trie&) = delete;
    Trie& operator=(const Trie&) = delete;

    void addWord(const std::string& word);
    void getWordsStartingWith(const std::string& prefix, std::set<std::string>& words,
                              const std::string& soFar) const;
    void getWords(std::set<std::string>& words, const std::string& soFar) const;

private:
    std::map<char, std::unique_ptr<Trie>> m_children;
    bool m_wordEnd = false;
};
