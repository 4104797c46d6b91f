// Pointing the asset references of an operation list at this machine's store.
#include "ambrisa/editing/managed_assets.hpp"

namespace ambrisa::editing {

namespace {

namespace fs = std::filesystem;
namespace ops = operations;

// Joined once per operation list, so visiting each operation reuses these paths instead of
// building them again.
struct Folders {
  fs::path skies, patches, luts, masks, flat_field, draw_layers, external_edits;
  explicit Folders(const fs::path& root)
      : skies(root / "skies"),
        patches(root / "patches"),
        luts(root / "luts"),
        masks(root / "masks"),
        flat_field(root / "flat-field"),
        draw_layers(root / "draw-layers"),
        external_edits(root / "external-edits") {}
};

// An absent record stays absent instead of turning into an empty path, so the resolver can tell
// the two apart.
std::optional<fs::path> path_of(const std::optional<RecordedPath>& recorded) {
  if (!recorded) return std::nullopt;
  return fs::path(recorded->text);
}

// Resolves one reference and rewrites its path when the store has the blob.
void rebind(const fs::path& folder, const std::string& blob, std::optional<RecordedPath>& path, bool image_check,
            bool lut = false) {
  // An unresolved blob leaves the recorded path as it was; nothing is cleared or reported. A
  // lookup table must also load from the resolved file before its path is replaced, and that test
  // runs only when lut is set.
  auto resolved = resolve_managed_edit_asset(folder, blob, path_of(path), image_check);
  if (!resolved || (lut && !managed_lut_loads(*resolved))) return;
  path = RecordedPath{resolved->string()};
}

// Visitor that edits an operation in place. It holds references only, so it must not outlive the
// folders and root it was built from. The named overloads win over the template at the end; a new
// kind that refers to a stored asset needs its own overload, or its path silently stays as
// recorded.
struct Rebinder {
  const Folders& folders;
  const fs::path& root;

  void mask(ZevirMaskRef& m) const { rebind_mask_asset_path(root, m); }
  void operator()(ops::DrawLayer& op) const {
    rebind(folders.draw_layers, op.params.layer_blob, op.params.layer_path, true);
  }
  void operator()(ops::ExternalEditBase& op) const {
    rebind(folders.external_edits, op.output_blob, op.output_path, true);
  }
  void operator()(ops::Lut3d& op) const { rebind(folders.luts, op.lut_blob, op.lut_path, false, true); }
  void operator()(ops::FlatField& op) const {
    rebind(folders.flat_field, op.calibration_blob, op.calibration_path, true);
  }
  void operator()(ops::DepthRangeLocal& op) const { rebind(folders.masks, op.depth_blob, op.depth_path, true); }
  void operator()(ops::LensBlur& op) const { rebind(folders.masks, op.depth_blob, op.depth_path, true); }
  // Depth masks can sit in three places here: the depth map itself, one optional mask and each
  // layer of the stack.
  void operator()(ops::DepthRelight& op) const {
    rebind(folders.masks, op.depth_blob, op.depth_path, true);
    if (op.mask) mask(*op.mask);
    for (auto& layer : op.mask_stack) mask(layer.mask);
  }
  void operator()(ops::SkyReplacement& op) const {
    rebind(folders.skies, op.sky_blob, op.sky_path, true);
    mask(op.mask);
  }
  // The mask may be recorded twice, as a plain blob and path pair and as a full mask reference;
  // both are looked up under "masks".
  void operator()(ops::GeneratedPatch& op) const {
    rebind(folders.patches, op.patch_blob, op.patch_path, true);
    rebind(folders.masks, op.mask_blob, op.mask_path, true);
    if (op.mask) mask(*op.mask);
  }
  void operator()(ops::GeneratedCanvas& op) const { rebind(folders.patches, op.patch_blob, op.patch_path, true); }
  void operator()(ops::RestorationProtection& op) const { mask(op.mask); }
  void operator()(ops::Local& op) const { mask(op.mask); }
  void operator()(ops::PortraitRetouch& op) const { mask(op.mask); }
  void operator()(ops::AtmosphereLocal& op) const { mask(op.mask); }
  // No other kind refers to a stored asset that is rebound here.
  template <class Operation>
  void operator()(Operation&) const {}
};

}  // namespace

void rebind_mask_asset_path(const fs::path& edit_assets_root, ZevirMaskRef& mask) {
  rebind(edit_assets_root / "masks", mask.mask_blob, mask.mask_path, true);
}

// The list is taken by value and handed back with the same operations in the same order, so a
// caller can move its own list in to avoid a copy.
std::vector<ZevirOperation> rebind_edit_asset_paths(const fs::path& edit_assets_root,
                                                    std::vector<ZevirOperation> operations) {
  const Folders folders(edit_assets_root);
  const Rebinder rebinder{folders, edit_assets_root};
  for (auto& operation : operations) std::visit(rebinder, operation);
  return operations;
}

}  // namespace ambrisa::editing
