// The JSON series model: state numbering, points and the prefix tree.
#include "jsonwriter_plugin/json_series.h"

Value::Value(const Value& other)
    : m_first(other.m_first), m_more(other.m_more ? std::make_unique<std::vector<Entry>>(*other.m_more) : nullptr) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        m_first = other.m_first;
        m_more = other.m_more ? std::make_unique<std::vector<Entry>>(*other.m_more) : nullptr;
    }
    return *this;
}

void Value::addValue(unsigned int id, double value) {
    if (!m_more) {
        m_more = std::make_unique<std::vector<Entry>>();
    }
    m_more->emplace_back(id, value);
}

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

void PointList::push_back(Point&& point) {
    if (m_size % c_chunk == 0) {
        m_chunks.emplace_back();
        m_chunks.back().reserve(c_chunk);
    }
    m_chunks.back().push_back(std::move(point));
    ++m_size;
}

Series::Series(const std::string& category, const std::vector<JsonUnit>& units, const std::string& key,
               const std::string& name, pwr::Metric::MetricType type, bool hasStates)
    : m_category(category), m_units(units), m_name(name), m_key(key), m_type(type), m_hasStates(hasStates) {}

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

void Series::updateStates(std::unordered_map<std::string, unsigned int>& ids) {
    std::vector<unsigned int> table(m_stateIds.size(), 0);
    for (const auto& [name, id] : m_stateIds) {
        if (id >= table.size()) {
            table.resize(id + 1, 0);
        }
        table[id] = ids.at(name);
    }
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        m_points[i].remapValues(table);
    }
    if (&ids != &m_stateIds) {
        m_stateIds = ids;
    }
}

void Trie::addWord(const std::string& word) {
    if (word.empty()) {
        return;
    }
    std::unique_ptr<Trie>& child = m_children[word[0]];
    if (!child) {
        child = std::make_unique<Trie>();
    }
    if (word.size() == 1) {
        child->m_wordEnd = true;
    }
    child->addWord(word.substr(1));
}

void Trie::getWordsStartingWith(const std::string& prefix, std::set<std::string>& words,
                                const std::string& soFar) const {
    if (prefix.empty()) {
        getWords(words, soFar);
        return;
    }
    const auto child = m_children.find(prefix[0]);
    if (child != m_children.end()) {
        child->second->getWordsStartingWith(prefix.substr(1), words, soFar + prefix[0]);
    }
}

void Trie::getWords(std::set<std::string>& words, const std::string& soFar) const {
    if (m_wordEnd) {
        words.insert(soFar);
    }
    for (const auto& [c, child] : m_children) {
        child->getWords(words, soFar + c);
    }
}
