/*
 * Formats a tile header as text for a log, with each number passing through one hexadecimal helper
 * and each edge flag through another. It only reads the header.
 */
#include "crx_tile.hpp"

#include <charconv>

namespace ambrisa::raw {

namespace {

std::string hex(std::uint64_t v) {
  // A 64-bit value needs at most 16 hexadecimal digits, so the conversion always fits; it writes
  // no terminator, hence the explicit end.
  char digits[17];
  const auto end = std::to_chars(digits, digits + sizeof digits, v, 16).ptr;
  return "0x" + std::string(digits, end);
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string crx_tile_text(const CrxTileHeader& t) {
  // An absent record prints as NONE, which keeps it distinct from a record of zeros.
  const std::string quantisation = t.quantisation ? " qp_data_size: " + hex(t.quantisation->qp_data_size) +
                                                        " extra_size: " + hex(t.quantisation->extra_size) +
                                                        ", terminator: " + hex(t.quantisation->terminator)
                                                  : "NONE";
  return "Tile " + hex(t.tile) + " size: " + hex(t.size) + " tile_size: " + hex(t.tile_size) + " flags: " + hex(t.flags) +
         " counter: " + hex(t.counter) + " tail_sign: " + hex(t.tail_sign) + " extra: " + quantisation + "\n   top: " +
         flag(t.top) + ", left: " + flag(t.left) + ", bottom: " + flag(t.bottom) + ", right: " + flag(t.right);
}

}  // namespace ambrisa::raw
