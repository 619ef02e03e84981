// The JSON series model: state numbering, points and the prefix tree.
#include "jsonwriter_plugin/json_series.h"

#include <algorithm>
#include <new>

Value::Value(const Value& other)
    : m_first(other.m_first), m_more(other.m_more ? std::make_unique<std::vector<Entry>>(*other.m_more) : nullptr) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        m_first = other.m_first;
        // An m_more that is null in the source also drops this value's extra entries.
        m_more = other.m_more ? std::make_unique<std::vector<Entry>>(*other.m_more) : nullptr;
    }
    return *this;
}

// The vector is allocated only for the second entry. Ids are not merged: adding an id already
// present appends another entry, which is how a low and high pair is kept.
void Value::addValue(unsigned int id, double value) {
    if (!m_more) {
        m_more = std::make_unique<std::vector<Entry>>();
    }
    m_more->emplace_back(id, value);
}

// With map {2, 0}, entries (0, 2.5), (1, 7.0) become (2, 2.5), (0, 7.0). An id outside the map
// makes at() throw std::out_of_range, and the entries rewritten before it keep their new ids.
void Value::remapValues(const std::vector<unsigned int>& map) {
    m_first.first = map.at(m_first.first);
    if (m_more) {
        for (Entry& entry : *m_more) {
            entry.first = map.at(entry.first);
        }
    }
}

std::vector<Value::Entry> Value::getValues() const {
    std::vector<Entry> entries{m_first};
    if (m_more) {
        entries.insert(entries.end(), m_more->begin(), m_more->end());
    }
    return entries;
}

// Points are built by placement new in raw chunk memory, so nothing else runs their destructors,
// and a point with several values would leak its vector. The owned blocks are released after this
// body; arena chunks stay with the arena.
PointList::~PointList() {
    for (Chunk& chunk : m_chunks) {
        for (std::size_t i = 0; i < chunk.size; ++i) {
            chunk.points()[i].~Point();
        }
    }
}

void PointList::push_back(Point&& point) {
    if (m_chunks.empty() || m_chunks.back().size == m_chunks.back().capacity) {
        constexpr std::size_t c_firstBytes = 64 * sizeof(Point);
        const std::size_t limit = m_arena != nullptr ? hxwriters::ChunkArena::c_chunkSize : hxwriters::c_largePageSize;
        // Each chunk doubles the capacity of the one before until the byte limit caps it. A capped
        // chunk may hold slightly less than the limit after rounding down to whole points, but
        // doubling it still exceeds the limit, so the size stays there.
        const std::size_t bytes =
            m_chunks.empty() ? c_firstBytes : std::min(2 * m_chunks.back().capacity * sizeof(Point), limit);
        Chunk chunk;
        // The arena is asked only once the size has reached exactly one arena chunk; smaller
        // chunks are always allocated on their own.
        if (m_arena != nullptr && bytes == limit) {
            chunk.bytes = m_arena->take();
        } else {
            chunk.memory = hxwriters::allocateBlock(bytes);
            chunk.bytes = chunk.memory.get();
        }
        chunk.capacity = bytes / sizeof(Point);
        m_chunks.push_back(std::move(chunk));
    }
    Chunk& chunk = m_chunks.back();
    // The slot is raw memory without a live object, so the point must be constructed there, not
    // assigned.
    new (chunk.points() + chunk.size) Point(std::move(point));
    ++chunk.size;
    ++m_size;
}

// Skips whole chunks, so the cost grows with their number. With a full first chunk of 64 points, i
// = 64 becomes offset 0 of chunk 1.
const Point& PointList::operator[](std::size_t i) const {
    std::size_t chunk = 0;
    while (i >= m_chunks[chunk].size) {
        i -= m_chunks[chunk].size;
        ++chunk;
    }
    return m_chunks[chunk].points()[i];
}

void PointList::remapValues(const std::vector<unsigned int>& map) {
    for (Chunk& chunk : m_chunks) {
        for (std::size_t i = 0; i < chunk.size; ++i) {
            chunk.points()[i].remapValues(map);
        }
    }
}

Series::Series(const std::string& category, const std::vector<JsonUnit>& units, const std::string& key,
               const std::string& name, pwr::Metric::MetricType type, bool hasStates, hxwriters::ChunkArena* arena)
    : m_category(category),
      m_units(units),
      m_name(name),
      m_key(key),
      m_type(type),
      m_hasStates(hasStates),
      m_points(arena) {}

// Copies each point, including its extra values; points() gives access without the copy.
std::vector<Point> Series::getData() const {
    std::vector<Point> points;
    points.reserve(m_points.size());
    for (const Point& point : m_points) {
        points.push_back(point);
    }
    return points;
}

std::vector<std::string> Series::getStates() const {
    std::vector<std::string> names(m_stateIds.size());
    for (const auto& [name, id] : m_stateIds) {
        // After updateStates the ids can exceed the number of names: {"a": 0, "b": 3} starts with
        // two entries and grows to four, with entries 1 and 2 left empty.
        if (id >= names.size()) {
            names.resize(id + 1);
        }
        names[id] = name;
    }
    return names;
}

unsigned int Series::getStateId(const std::string& name) {
    const auto found = m_stateIds.find(name);
    if (found != m_stateIds.end()) {
        return found->second;
    }
    m_stateIds.emplace(name, m_nextStateId);
    return m_nextStateId++;
}

void Series::addData(unsigned long start, unsigned long end, const std::string& state, double value) {
    const unsigned int id = getStateId(state);
    m_points.push_back(Point(start, end, Value(id, value)));
}

// A range becomes two entries under the same state id, low first.
void Series::addData(unsigned long start, unsigned long end, const std::string& state, double low, double high) {
    const unsigned int id = getStateId(state);
    Value value(id, low);
    value.addValue(id, high);
    m_points.push_back(Point(start, end, std::move(value)));
}

void Series::appendData(const std::string& state, double value) {
    const unsigned int id = getStateId(state);
    m_points.back().getValue().addValue(id, value);
}

// Builds a table from old id to new id, then rewrites the points through it. With C6 = 0 and C0 =
// 1 renumbered to C0 = 0, C1 = 1, C6 = 2, the table is {2, 0}. A name absent from ids throws
// before any point is changed. Afterwards getStates also lists names that only the given map had.
void Series::updateStates(std::unordered_map<std::string, unsigned int>& ids) {
    std::vector<unsigned int> table(m_stateIds.size(), 0);
    for (const auto& [name, id] : m_stateIds) {
        if (id >= table.size()) {
            table.resize(id + 1, 0);
        }
        table[id] = ids.at(name);
    }
    m_points.remapValues(table);
    if (&ids != &m_stateIds) {
        m_stateIds = ids;
    }
}

// The walks below keep their own stack: a state name of any length is one
// level per character, far more than the call stack holds.
Trie::~Trie() {
    // Children are moved out to this list before their parent dies, so each node is destroyed with
    // nothing left below it and its destructor does not recurse.
    std::vector<std::unique_ptr<Trie>> pending;
    const auto adopt = [&pending](Trie& node) {
        for (auto& entry : node.m_children) {
            if (entry.second) pending.push_back(std::move(entry.second));
        }
    };
    adopt(*this);
    while (!pending.empty()) {
        std::unique_ptr<Trie> node = std::move(pending.back());
        pending.pop_back();
        adopt(*node);
    }
}

// An empty word marks nothing, and adding a word twice changes nothing.
void Trie::addWord(const std::string& word) {
    Trie* node = this;
    for (const char c : word) {
        std::unique_ptr<Trie>& child = node->m_children[c];
        if (!child) {
            child = std::make_unique<Trie>();
        }
        node = child.get();
    }
    if (node != this) {
        node->m_wordEnd = true;
    }
}

void Trie::getWordsStartingWith(const std::string& prefix, std::set<std::string>& words,
                                const std::string& soFar) const {
    const Trie* node = this;
    for (const char c : prefix) {
        const auto child = node->m_children.find(c);
        if (child == node->m_children.end()) {
            return;
        }
        node = child->second.get();
    }
    // The prefix is put back in front, so the set receives whole words and not just the rest after
    // the prefix.
    node->getWords(words, soFar + prefix);
}

// Walks depth first; word spells soFar plus the path to the node on top of the stack.
void Trie::getWords(std::set<std::string>& words, const std::string& soFar) const {
    struct Frame {
        const Trie* node;
        std::map<char, std::unique_ptr<Trie>>::const_iterator next;
    };
    std::string word = soFar;
    if (m_wordEnd) {
        words.insert(word);
    }
    std::vector<Frame> stack{{this, m_children.begin()}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->m_children.end()) {
            stack.pop_back();
            // The starting node added no character to word, so nothing is removed when its frame,
            // the last one, goes.
            if (!stack.empty()) {
                word.pop_back();
            }
            continue;
        }
        const char c = top.next->first;
        const Trie* child = top.next->second.get();
        // The iterator must advance before the push below, which may reallocate the stack and
        // leave top dangling.
        ++top.next;
        word.push_back(c);
        if (child->m_wordEnd) {
            words.insert(word);
        }
        stack.push_back({child, child->m_children.begin()});
    }
}
