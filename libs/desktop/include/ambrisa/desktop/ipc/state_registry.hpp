#pragma once

// The shell's registry of shared states: at most one value per type, looked up
// by type. Commands that need a state the registry does not hold yet are
// rejected before their body runs.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace ambrisa::desktop::ipc {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. False (and nothing changes) when
  // a T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace ambrisa::desktop::ipc
