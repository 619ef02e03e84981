#include "writer/continuous_file_numbers.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace pwr {

namespace {

struct Counters {
    std::mutex mutex;
    std::map<std::string, uint64_t> next;
};

// Never destroyed: the stop that ends a continuous collection at the process's
// exit still numbers its last files.
Counters& counters() {
    static Counters* const s_counters = new Counters;
    return *s_counters;
}

}  // namespace

uint64_t nextContinuousFileNumber(const std::string& extension) {
    Counters& all = counters();
    const std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = all.next.find(extension);
    return found != all.next.end() ? found->second : 0;
}

void continuousFileWritten(const std::string& extension, uint64_t number) {
    Counters& all = counters();
    const std::lock_guard<std::mutex> lock(all.mutex);
    uint64_t& next = all.next[extension];
    next = std::max(next, number + 1);
}

}  // namespace pwr
