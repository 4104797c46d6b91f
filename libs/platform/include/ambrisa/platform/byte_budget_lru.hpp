#pragma once

// A cache of shared values, each charged a byte size,
// least recently used out first once the total passes the budget. A value
// that leaves the cache lives on in every holder of its handle.

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ambrisa::platform {

enum class LruEviction {
  AfterInsert,   // insert, then evict the oldest while over budget (never the entry just inserted)
  BeforeInsert,  // evict the oldest while the new entry would not fit, then insert
};

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ByteBudgetLru {
 public:
  ByteBudgetLru(std::uint64_t budget, LruEviction eviction) : budget_(budget), eviction_(eviction) {}

  // A hit moves the key to the most recently used end.
  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, found->second.position);
    return found->second.value;
  }

  // Inserts or replaces the entry of `key`, charged `bytes`.
  void insert(const Key& key, Value value, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      total_ -= std::min(total_, found->second.bytes);
      order_.erase(found->second.position);
      entries_.erase(found);
    }
    if (eviction_ == LruEviction::BeforeInsert) {
      while (!order_.empty() && saturating_add(total_, bytes) > budget_) evict_oldest();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), bytes, std::prev(order_.end())});
    total_ = saturating_add(total_, bytes);
    if (eviction_ == LruEviction::AfterInsert) {
      while (total_ > budget_ && order_.size() > 1) evict_oldest();
    }
  }

  bool contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
  }
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  std::uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    Value value;
    std::uint64_t bytes;
    typename std::list<Key>::iterator position;
  };

  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  void evict_oldest() {
    auto found = entries_.find(order_.front());
    total_ -= std::min(total_, found->second.bytes);
    entries_.erase(found);
    order_.pop_front();
  }

  const std::uint64_t budget_;
  const LruEviction eviction_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
  std::list<Key> order_;  // oldest first
  std::uint64_t total_ = 0;
};

}  // namespace ambrisa::platform
