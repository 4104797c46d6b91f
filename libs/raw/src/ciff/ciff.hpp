#pragma once
// CIFF (CRW): a heap of records read into a tree of directories.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

struct CiffEntry {
  std::uint16_t tag = 0;  // the tag word without its location bits
  std::uint16_t typ = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t bytes = 0;
  std::size_t count = 0;
  std::size_t data_offset = 0;
};

struct CiffDirectory {
  std::map<std::uint16_t, CiffEntry> entries;
  std::vector<CiffDirectory> subdirectories;
};

std::expected<CiffDirectory, std::string> read_ciff_file(std::span<const std::uint8_t> file);
const CiffEntry* find_ciff_entry(const CiffDirectory& dir, std::uint16_t tag);
std::vector<std::string> ciff_entry_strings(const CiffEntry& entry);

}  // namespace ambrisa::raw
