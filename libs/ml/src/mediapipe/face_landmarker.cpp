/*
 * Loads the MediaPipe face landmarker from a shared library at run time and turns its C results
 * into checked C++ values. load_face_landmarker binds the symbols, creates a landmarker and hands
 * both to a MediaPipeFaceSession, which closes the landmarker when it is destroyed.
 * detect_face_landmarks wraps the pixels as a library image, runs detection, lets read_result copy
 * out faces, meshes and blink scores, and only then gives the library its memory back.
 */
#include "ambrisa/ml/face_landmarker.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ambrisa/platform/utf8.hpp"
#include "mediapipe_abi.hpp"

namespace ambrisa::ml {

namespace abi = mediapipe_abi;

// The entry points a session needs after loading. The create function is not among them because
// load_face_landmarker calls it once and keeps it local.
struct MediaPipeFaceSession::Functions {
  abi::MpErrorFreeFn error_free = nullptr;
  abi::MpImageCreateFn image_create = nullptr;
  abi::MpImageFreeFn image_free = nullptr;
  abi::MpFaceLandmarkerDetectFn detect_image = nullptr;
  abi::MpFaceLandmarkerCloseResultFn close_result = nullptr;
  abi::MpFaceLandmarkerCloseFn close = nullptr;
};

namespace {

bool unit_fraction(float v) { return std::isfinite(v) && v >= 0.0F && v <= 1.0F; }

// NaN passes through unchanged, since comparisons with it are false, so read_face tests for finite
// values before it clamps.
float unit_clamp(float v) { return std::min(std::max(v, 0.0F), 1.0F); }

// dlerror forgets its message once read, so a second call for the same failure gives the fallback
// text.
std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

// The failure of a library call: its error text (freed) or its status.
MlError status_error(abi::MpErrorFreeFn error_free, int status, char* error) {
  if (error != nullptr) {
    // The text must be copied before error_free, which ends the life of the buffer.
    std::string text = platform::utf8_lossy(error);
    error_free(error);
    return face_provider_failure(std::move(text));
  }
  return face_provider_failure("MediaPipe status " + std::to_string(status));
}

// A missing symbol leaves out untouched and the reason in dlerror, where loader_error can pick it
// up.
template <class Fn>
bool bind(void* library, const char* name, Fn& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

// One face before its mesh is checked. Points and presence stay apart from the box because the
// mesh may still be rejected while the box is kept.
struct FaceRead {
  FaceInstanceDetection face;
  std::vector<FacePoint> points;
  std::optional<std::vector<float>> presence;
};

// The box is the smallest rectangle around the clamped points: x values 0.2, 0.5 and 1.1 give left
// 0.2 and right 1.0. An error here makes read_result fail as a whole, not just for this face.
std::expected<FaceRead, MlError> read_face(const abi::MpList& list, std::uint16_t index) {
  if (list.count == 0 || list.entries == nullptr) {
    return std::unexpected(face_provider_failure("MediaPipe returned an empty face landmark list"));
  }
  const auto* entries = static_cast<const abi::MpLandmark*>(list.entries);
  FaceRead read;
  read.points.reserve(list.count);
  std::vector<float> presence;
  bool presence_complete = true;
  // These inverted starts are enough because clamped values lie in [0, 1], so the first point sets
  // both ends.
  float min_x = 1, max_x = 0, min_y = 1, max_y = 0;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const auto& l = entries[i];
    if (!std::isfinite(l.x) || !std::isfinite(l.y)) {
      return std::unexpected(face_provider_failure("MediaPipe returned a non-finite face landmark"));
    }
    const float x = unit_clamp(l.x);
    const float y = unit_clamp(l.y);
    read.points.push_back({x, y});
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    // Presence is all or nothing: one point without a finite score drops the scores of the whole
    // face, while its points stay.
    if (l.has_presence != 0 && std::isfinite(l.presence)) {
      presence.push_back(unit_clamp(l.presence));
    } else {
      presence_complete = false;
    }
  }
  // The count is narrowed to 16 bits below, where 65536 would become 0.
  if (list.count > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(face_provider_failure("MediaPipe returned too many face landmarks"));
  }
  if (presence_complete) read.presence = std::move(presence);
  read.face = {min_x, min_y, max_x, max_y, index, static_cast<std::uint16_t>(list.count)};
  if (auto checked = validate_face_box(read.face); !checked) {
    return std::unexpected(face_provider_failure(checked.error().message()));
  }
  return read;
}

// Gives scores only when both eyes are found. Entries without a name are skipped, and if a name
// occurs twice the later score wins.
std::optional<EyeBlinkScores> read_blinks(const abi::MpList& list) {
  if (list.entries == nullptr) return std::nullopt;
  const auto* categories = static_cast<const abi::MpCategory*>(list.entries);
  std::optional<float> left, right;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const auto& c = categories[i];
    if (c.category_name == nullptr) continue;
    if (std::strcmp(c.category_name, "eyeBlinkLeft") == 0) left = c.score;
    if (std::strcmp(c.category_name, "eyeBlinkRight") == 0) right = c.score;
  }
  if (!left || !right) return std::nullopt;
  return EyeBlinkScores{*left, *right};
}

std::expected<MediaPipeFaceResult, MlError> read_result(const abi::MpFaceResult& r) {
  // Keeps the casts of the face index and of face_count below within 16 bits.
  if (r.face_landmarks_count > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(face_provider_failure("MediaPipe returned too many faces"));
  }
  if (r.face_landmarks_count != 0 && r.face_landmarks == nullptr) {
    return std::unexpected(face_provider_failure("MediaPipe returned a null face landmarks array"));
  }
  MediaPipeFaceResult out;
  std::vector<FaceLandmarks> meshes;
  bool meshes_ok = true;
  for (std::uint32_t i = 0; i < r.face_landmarks_count; ++i) {
    auto face = read_face(r.face_landmarks[i], static_cast<std::uint16_t>(i));
    if (!face) return std::unexpected(face.error());
    out.faces.push_back(face->face);
    auto mesh = face_landmarks_with_presence(std::move(face->points), std::move(face->presence));
    if (mesh) {
      meshes.push_back(std::move(*mesh));
    } else {
      meshes_ok = false;
    }
  }
  // One rejected mesh leaves landmarks unset for the whole result, though the boxes stay. With no
  // faces it is set to an empty list, which add_keypoint_faces can still append to.
  if (meshes_ok) out.landmarks = std::move(meshes);

  if (r.face_blendshapes_count != 0 && r.face_blendshapes != nullptr) {
    for (std::uint32_t i = 0; i < r.face_blendshapes_count; ++i) {
      // A face without both scores adds nothing, so positions in eye_blinks match those in faces
      // only when the two sizes are equal.
      if (auto blink = read_blinks(r.face_blendshapes[i])) out.eye_blinks.push_back(*blink);
    }
  }
  // The score is that of the least open face: blinks of 0.2 and 0.4 give 0.7, a second face with
  // 0.9 and 0.7 gives 0.2, and the result is 0.2. If one face has no scores, the total stays
  // unset.
  if (!out.eye_blinks.empty() && out.eye_blinks.size() == r.face_landmarks_count) {
    float lowest = std::numeric_limits<float>::infinity();
    for (const auto& b : out.eye_blinks) lowest = std::min(lowest, 1.0F - (b.left + b.right) / 2.0F);
    out.eyes_open_score = unit_clamp(lowest);
  }
  out.face_count = static_cast<std::uint16_t>(r.face_landmarks_count);
  return out;
}

}  // namespace

// Takes over the landmarker: from here on release() closes it.
MediaPipeFaceSession::MediaPipeFaceSession(const Functions& functions, void* library, void* landmarker)
    : functions_(std::make_unique<Functions>(functions)), library_(library), landmarker_(landmarker) {}

// The source is left with null handles, so its destructor closes nothing.
MediaPipeFaceSession::MediaPipeFaceSession(MediaPipeFaceSession&& other) noexcept
    : functions_(std::move(other.functions_)),
      library_(std::exchange(other.library_, nullptr)),
      landmarker_(std::exchange(other.landmarker_, nullptr)) {}

MediaPipeFaceSession& MediaPipeFaceSession::operator=(MediaPipeFaceSession&& other) noexcept {
  if (this != &other) {
    // Must run before functions_ is replaced, because the old landmarker has to be closed through
    // its own library's table.
    release();
    functions_ = std::move(other.functions_);
    library_ = std::exchange(other.library_, nullptr);
    landmarker_ = std::exchange(other.landmarker_, nullptr);
  }
  return *this;
}

MediaPipeFaceSession::~MediaPipeFaceSession() { release(); }

void MediaPipeFaceSession::release() {
  // A moved-from session has no landmarker and no function table, so there is nothing to close.
  if (landmarker_ == nullptr || !functions_) return;
  char* error = nullptr;
  (void)functions_->close(landmarker_, &error);
  // Cleared so that a repeated call does not close the same landmarker twice.
  landmarker_ = nullptr;
  if (error != nullptr) functions_->error_free(error);
}

std::expected<MediaPipeFaceSession, MlError> load_face_landmarker(const std::filesystem::path& library_path,
                                                                    const std::filesystem::path& task_path,
                                                                    const LandmarkerOptions& options) {
  (void)dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at a later call, and RTLD_LOCAL keeps
  // the library's symbols out of the lookups of libraries loaded afterwards.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(face_provider_failure("cannot load MediaPipe library: " + loader_error()));
  // The error argument is built before the library is unloaded. That order matters because
  // status_error calls into the library to free its text.
  auto unload_with = [&](MlError e) -> std::expected<MediaPipeFaceSession, MlError> {
    dlclose(library);
    return std::unexpected(std::move(e));
  };

  MediaPipeFaceSession::Functions fns;
  abi::MpFaceLandmarkerCreateFn create = nullptr;
  // The chain stops at the first missing symbol, so loader_error below reports that one.
  const bool bound = bind(library, "MpErrorFree", fns.error_free) &&
                     bind(library, "MpImageCreateFromUint8Data", fns.image_create) &&
                     bind(library, "MpImageFree", fns.image_free) && bind(library, "MpFaceLandmarkerCreate", create) &&
                     bind(library, "MpFaceLandmarkerDetectImage", fns.detect_image) &&
                     bind(library, "MpFaceLandmarkerCloseResult", fns.close_result) &&
                     bind(library, "MpFaceLandmarkerClose", fns.close);
  if (!bound) return unload_with(face_provider_failure("missing MediaPipe symbol: " + loader_error()));

  const std::string path_text = task_path.string();
  // A C string ends at its first null byte, so such a path would reach the library cut short.
  if (path_text.find('\0') != std::string::npos) {
    return unload_with(face_provider_failure("path contains a null byte: " + path_text));
  }
  const std::string task_utf8 = platform::utf8_lossy(path_text);

  abi::MpOptions record{};
  // The record only borrows this pointer, so task_utf8 must stay alive until create has returned.
  record.task_path = task_utf8.c_str();
  record.base_words[0] = -1;
  record.base_words[3] = 3;
  record.running_mode = abi::kRunningModeImage;
  record.num_faces = options.num_faces;
  record.min_face_detection_confidence = options.min_face_detection_confidence;
  record.min_face_presence_confidence = options.min_face_presence_confidence;
  record.min_tracking_confidence = options.min_tracking_confidence;
  record.output_face_blendshapes = 1;
  record.output_transformation_matrices = 0;

  void* landmarker = nullptr;
  char* error = nullptr;
  const int status = create(&record, &landmarker, &error);
  if (status != 0) return unload_with(status_error(fns.error_free, status, error));
  // A zero status alone does not count as success; a session must start with a real landmarker.
  if (landmarker == nullptr) return unload_with(face_provider_failure("MediaPipe returned a null FaceLandmarker"));
  return MediaPipeFaceSession(fns, library, landmarker);
}

std::expected<MediaPipeFaceResult, MlError> detect_face_landmarks(MediaPipeFaceSession& session,
                                                                    const RgbImage& image) {
  if (!session.open()) return std::unexpected(face_provider_failure("MediaPipe face landmarker is closed"));
  const auto& fns = *session.functions_;
  // Sides and byte count are passed as signed 32-bit values. A 4000 by 3000 image has 36,000,000
  // bytes and fits; 30000 by 30000 would have 2,700,000,000 and is refused.
  constexpr std::uint64_t limit = 2147483647;
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 3;
  if (image.width > limit || image.height > limit || bytes > limit || image.pixels.size() != bytes) {
    return std::unexpected(face_output_contract());
  }
  void* mp_image = nullptr;
  char* error = nullptr;
  int status = fns.image_create(abi::kImageFormatSrgb, static_cast<std::int32_t>(image.width),
                                static_cast<std::int32_t>(image.height), image.pixels.data(),
                                static_cast<std::int32_t>(bytes), &mp_image, &error);
  if (status != 0) return std::unexpected(status_error(fns.error_free, status, error));

  abi::MpFaceResult result{};
  error = nullptr;
  status = fns.detect_image(session.landmarker_, mp_image, nullptr, &result, &error);
  // A failed detection still has to free the image, but there is no result to close on this path.
  if (status != 0) {
    fns.image_free(mp_image);
    return std::unexpected(status_error(fns.error_free, status, error));
  }
  // read holds its own copies, so the result and the image can be released whether or not reading
  // succeeded. Closing the result earlier would leave read_result with freed arrays.
  auto read = read_result(result);
  fns.close_result(&result);
  fns.image_free(mp_image);
  return read;
}

// Both ends of [0, 1] are accepted and NaN is refused. Values are not clamped here, so callers
// must do that beforehand.
std::expected<FaceLandmarks, MlError> face_landmarks_from_points(std::vector<FacePoint> points) {
  if (points.size() != kFaceMeshPointCount) {
    return std::unexpected(face_identity_input("expected exactly 478 face landmarks"));
  }
  for (const auto& p : points) {
    if (!unit_fraction(p.x) || !unit_fraction(p.y)) {
      return std::unexpected(face_identity_input("face landmarks must be finite normalized coordinates"));
    }
  }
  return FaceLandmarks{std::move(points), std::nullopt};
}

// Mesh errors come before presence errors. Absent presence gives a mesh without scores, but scores
// of the wrong length or out of range reject the mesh too.
std::expected<FaceLandmarks, MlError> face_landmarks_with_presence(std::vector<FacePoint> points,
                                                                     std::optional<std::vector<float>> presence) {
  auto mesh = face_landmarks_from_points(std::move(points));
  if (!mesh || !presence) return mesh;
  if (presence->size() != kFaceMeshPointCount || !std::all_of(presence->begin(), presence->end(), unit_fraction)) {
    return std::unexpected(face_identity_input("face presence scores are invalid"));
  }
  mesh->presence = std::move(presence);
  return mesh;
}

// Widening to double shows the exact float value: a score of 0.1 is written as about
// 0.10000000149.
nlohmann::json eye_blink_scores_to_json(const EyeBlinkScores& scores) {
  return nlohmann::json{{"eyeBlinkLeft", static_cast<double>(scores.left)},
                        {"eyeBlinkRight", static_cast<double>(scores.right)}};
}

}  // namespace ambrisa::ml
