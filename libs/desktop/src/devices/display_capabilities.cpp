/*
 * Counts the active displays below a DRM connector directory and tells whether at least one
 * declares HDR. A connector's status and enabled files decide whether it counts, then its edid
 * file goes through the EDID parser. A missing root directory gives zero displays, while other
 * errors opening it are returned.
 */
#include "ambrisa/desktop/devices/display_capabilities.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace ambrisa::desktop::devices {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a connector without a status file is passed
// over.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool edid_declares_hdr(std::string_view edid) {
  constexpr std::size_t kBlock = 128;
  if (edid.size() < kBlock) return false;
  const std::size_t extensions = static_cast<unsigned char>(edid[126]);
  // The declared block count is capped by the bytes present: with 256 bytes and a count of 3, only
  // block 1 is read.
  for (std::size_t e = 1; e <= extensions && (e + 1) * kBlock <= edid.size(); ++e) {
    const std::string_view block = edid.substr(e * kBlock, kBlock);
    if (static_cast<unsigned char>(block[0]) != 0x02) continue;  // a CTA-861 extension
    // Byte 2 is the offset where the data blocks end, limited here to stay inside the block.
    const std::size_t data_end = std::min<std::size_t>(static_cast<unsigned char>(block[2]), kBlock - 1);
    for (std::size_t at = 4; at < data_end;) {
      const auto header = static_cast<unsigned char>(block[at]);
      // The low five bits are the payload length and the top three the tag: 0xe3 is tag 7 with 3
      // bytes, so the next header lies 4 bytes on.
      const std::size_t length = header & 0x1f;
      // Extended tag 6: HDR static metadata; its first byte lists the transfers.
      if ((header >> 5) == 7 && length >= 2 && at + 2 < data_end && static_cast<unsigned char>(block[at + 1]) == 6) {
        const auto transfers = static_cast<unsigned char>(block[at + 2]);
        if (transfers & 0x0c) return true;  // SMPTE ST 2084 (PQ) or HLG
      }
      at += 1 + length;
    }
  }
  return false;
}

std::expected<DisplayCapabilities, std::string> probe_display_capabilities(const fs::path& drm_root) {
  DisplayCapabilities capabilities;
  capabilities.source = "Linux DRM connectors";
  std::error_code error;
  fs::directory_iterator entries(drm_root, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected("display connectors cannot be read: " + error.message());
  }
  std::set<std::string> active;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path connector = entries->path();
    if (read_text(connector / "status") != "connected") continue;
    // A connector without an enabled file still counts on its status alone.
    if (fs::exists(connector / "enabled", error) && read_text(connector / "enabled") != "enabled") continue;
    if (!active.insert(connector.filename().string()).second) continue;
    std::ifstream in(connector / "edid", std::ios::binary);
    const std::string edid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (edid_declares_hdr(edid)) capabilities.advanced_color_supported = true;
  }
  capabilities.display_count = static_cast<std::uint32_t>(active.size());
  return capabilities;
}

}  // namespace ambrisa::desktop::devices
