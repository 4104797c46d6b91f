/*
 * Copies of a source share one immutable buffer by reference count, so copying never duplicates
 * the file's bytes.
 */
#pragma once
// The RAW input: the whole file's bytes, shared read-only, and its path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::raw {

class RawSource {
 public:
  // Holds an empty vector, not null, because bytes() and size() dereference unchecked.
  RawSource() : bytes_(std::make_shared<std::vector<std::uint8_t>>()) {}
  explicit RawSource(std::vector<std::uint8_t> bytes, std::string path = {})
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), path_(std::move(path)) {}

  // The span borrows the buffer, so some source sharing it must outlive the span.
  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  std::size_t size() const { return bytes_->size(); }
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::string path_;
};

}  // namespace ambrisa::raw
