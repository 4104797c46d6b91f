#pragma once

// What the computer's displays can show: whether any active display supports
// or has switched on high dynamic range (advanced colour), how many are
// active, their SDR white level and the screen's colour profile.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::desktop::devices {

struct DisplayCapabilities {
  bool advanced_color_supported = false;
  bool advanced_color_enabled = false;
  bool wide_color_enforced = false;
  std::uint32_t display_count = 0;
  std::optional<std::uint32_t> sdr_white_level;  // 1000 stands for 80 nits
  std::optional<std::string> display_profile_path;
  std::string source;
};

// The kernel's display connectors under `drm_root` (/sys/class/drm): each
// connected, enabled connector is one active display; its EDID's HDR static
// metadata block (PQ or HLG transfer) marks HDR as supported. This system
// reports no switched-on HDR, white level, enforced wide colour or screen
// profile path.
std::expected<DisplayCapabilities, std::string> probe_display_capabilities(
    const std::filesystem::path& drm_root = "/sys/class/drm");

// Whether an EDID (base block and extensions) declares an HDR transfer.
bool edid_declares_hdr(std::string_view edid);

}  // namespace ambrisa::desktop::devices
