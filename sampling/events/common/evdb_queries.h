// Database queries the core and uncore event libraries answer alike. Each
// library hands in its own loader and finder, so a library loaded beside
// the others still answers from its own database.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include "kap_status.h"

namespace evdb {

template <typename Event>
struct Database {
    uint32_t (*load)(const char* dir, const char* platform);
    Event* (*find)(const char* name);
};

// The event of that name, or nullptr (also for no name).
template <typename Event>
Event* findByName(std::deque<Event>& events, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (Event& e : events) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Loads the database and finds the named event: 0 with *found set, else the
// loader's error or 9 when no event has that name.
template <typename Event>
uint32_t findLoaded(const Database<Event>& db, const char* dir, const char* name, const char* platform,
                    const Event** found) {
    const uint32_t loaded = db.load(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    *found = db.find(name);
    return *found != nullptr ? 0 : kap::status::UnknownEvent;
}

// 0 when the named event is in the database, else the loader's error or 9.
template <typename Event>
unsigned int eventExists(const Database<Event>& db, const char* dir, const char* name, const char* platform) {
    const Event* e = nullptr;
    return findLoaded(db, dir, name, platform, &e);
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
        return kap::status::InvalidArgument;
    }
    if (out == nullptr) {
        return kap::status::NullRecord;
    }
    *out = e->description.c_str();
    return 0;
}

}  // namespace evdb
