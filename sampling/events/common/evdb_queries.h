// Database queries the core and uncore event libraries answer alike. Each
// library hands in its own loader and finder, so a library loaded beside
// the others still answers from its own database.
#pragma once

#include <cstdint>
#include <cstring>

namespace evdb {

template <typename Event>
struct Database {
    uint32_t (*load)(const char* dir, const char* platform);
    Event* (*find)(const char* name);
};

// 0 when the named event is in the database, else the loader's error or 9.
template <typename Event>
unsigned int eventExists(const Database<Event>& db, const char* dir, const char* name, const char* platform) {
    const uint32_t loaded = db.load(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    return db.find(name) != nullptr ? 0 : 9;
}

// The event's text under the tag "DESCRIPTION": 0, the loader's error, 22 for
// an unknown event or tag or a database whose platform keeps no descriptions
// (`described` false), 36 without `out`.
template <typename Event>
unsigned int descriptionTag(const Database<Event>& db, const char* dir, const char* name, const char* tag,
                            const char** out, const char* platform, bool (*described)()) {
    const uint32_t loaded = db.load(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const Event* e = db.find(name);
    if (e == nullptr || tag == nullptr || std::strcmp(tag, "DESCRIPTION") != 0 || !described()) {
        return 22;
    }
    if (out == nullptr) {
        return 36;
    }
    *out = e->description.c_str();
    return 0;
}

}  // namespace evdb
