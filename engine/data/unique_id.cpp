/*
 * Holds the id counter and ties the registry's lifetime to two calls; teardown clears the
 * processes before the registry.
 */
#include "data/unique_id.h"

#include "data/id_manager.h"
#include "data/process.h"

namespace pwr {

std::uint64_t IdGenerator::s_nextId = 0;

void UniqueId::initialize() { IdManager::instance(); }

void UniqueId::destroy() {
    ProcessManager::instance().clear();
    IdManager::s_instance.reset();
}

}  // namespace pwr
