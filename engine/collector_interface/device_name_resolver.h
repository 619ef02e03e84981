// Gives every topology entity whose name is not unique an unambiguous device
// name, qualified by its ancestors' names up to the first unique one.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvorix {

// How the resolver reads an entity; specialise for entity types whose
// accessors are named differently.
template <class Entity>
struct DeviceNameTraits {
  static const std::string& name(const Entity& entity) { return entity.getName(); }
  static const Entity* parent(const Entity& entity) { return entity.getParent(); }
};

template <class Entity, class Traits = DeviceNameTraits<Entity>>
class DeviceNameResolver {
 public:
  // Rebuilds the names for the entities of the current system.
  void Reset(const std::vector<const Entity*>& entities) {
    m_names.clear();
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> ambiguous;
    for (const Entity* entity : entities) {
      if (!seen.insert(Traits::name(*entity)).second) ambiguous.insert(Traits::name(*entity));
    }
    for (const Entity* entity : entities) {
      if (ambiguous.count(Traits::name(*entity)) == 0) continue;
      std::string text = Traits::name(*entity);
      for (const Entity* parent = Traits::parent(*entity); parent != nullptr; parent = Traits::parent(*parent)) {
        text = Traits::name(*parent) + "/" + text;
        if (ambiguous.count(Traits::name(*parent)) == 0) break;
      }
      m_names.emplace(entity, std::move(text));
    }
  }

  // The qualified name of an ambiguous entity, else the entity's own name.
  std::string Resolve(const Entity* entity) const {
    const auto found = m_names.find(entity);
    return found != m_names.end() ? found->second : Traits::name(*entity);
  }

 private:
  std::unordered_map<const Entity*, std::string> m_names;
};

}  // namespace halvorix
