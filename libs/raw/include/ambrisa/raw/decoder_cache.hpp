#pragma once
// A per-decoder cache of records keyed by image index, shared by every copy of
// its handle and safe to use from any thread. Records are stored by value and
// handed out as copies; no lock is held while a caller builds a record.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace ambrisa::raw {

template <class Record>
class DecoderCache {
 public:
  DecoderCache() : state_(std::make_shared<State>()) {}

  std::optional<Record> get(std::uint64_t image_index) const {
    std::shared_lock lock(state_->mutex);
    auto it = state_->records.find(image_index);
    if (it == state_->records.end()) return std::nullopt;
    return it->second;
  }
  void set(std::uint64_t image_index, Record record) const {
    std::unique_lock lock(state_->mutex);
    state_->records.insert_or_assign(image_index, std::move(record));
  }

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, Record> records;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ambrisa::raw
