// Stand-in face landmarker. Its task file is plain text, one directive a line:
//
//   face L T R B        a face whose 478-point mesh fills the box (fractions)
//   points N            point count of the last face (default 478)
//   presence V          presence of every point of the last face (default 0.9)
//   presence-missing K  point K of the last face carries no presence
//   nose F              nose tip x of the last face, fraction of its box width (0.5)
//   blink L R           eyeBlinkLeft / eyeBlinkRight blendshapes of the last face
//   nan-point K         point K of the last face has a non-finite x
//   size W H            the last face is reported only in pictures of W x H pixels
//   create-error TEXT   creating the landmarker fails with TEXT
//   detect-error TEXT   detection fails with TEXT
//   detect-status N     detection fails with status N and no error text
//
// Mesh key points sit where a frontal face has them: outer eye corners 33 and
// 263, iris centres 468 and 473, nose tip 1, mouth corners 61 and 291.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mediapipe/mediapipe_abi.hpp"

using namespace ambrisa::ml::mediapipe_abi;

namespace {

struct FacePlan {
  float left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t points = 478;
  float presence = 0.9F;
  int presence_missing = -1;
  int nan_point = -1;
  float nose = 0.5F;
  std::optional<std::pair<float, float>> blink;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

struct Landmarker {
  std::vector<FacePlan> faces;
  std::string detect_error;
  int detect_status = 0;
};

struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

char* copy_text(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

int fail(char** error, const std::string& text, int status = 2) {
  if (error != nullptr) *error = copy_text(text);
  return status;
}

void place(MpLandmark& l, const FacePlan& f, float fx, float fy) {
  l.x = f.left + (f.right - f.left) * fx;
  l.y = f.top + (f.bottom - f.top) * fy;
}

MpList build_mesh(const FacePlan& f) {
  auto* entries = static_cast<MpLandmark*>(std::calloc(f.points, sizeof(MpLandmark)));
  for (std::uint32_t i = 0; i < f.points; ++i) {
    place(entries[i], f, static_cast<float>(i % 22) / 21.0F, static_cast<float>(std::min(i / 22, 21U)) / 21.0F);
    entries[i].has_presence = static_cast<int>(i) == f.presence_missing ? 0 : 1;
    entries[i].presence = f.presence;
  }
  auto key = [&](std::uint32_t i, float fx, float fy) {
    if (i < f.points) place(entries[i], f, fx, fy);
  };
  key(33, 0.2F, 0.4F);
  key(263, 0.8F, 0.4F);
  key(468, 0.3F, 0.4F);
  key(473, 0.7F, 0.4F);
  key(1, f.nose, 0.6F);
  key(61, 0.35F, 0.8F);
  key(291, 0.65F, 0.8F);
  if (f.nan_point >= 0 && static_cast<std::uint32_t>(f.nan_point) < f.points) {
    entries[f.nan_point].x = std::numeric_limits<float>::quiet_NaN();
  }
  return MpList{entries, f.points};
}

MpList build_blendshapes(const FacePlan& f) {
  if (!f.blink) return MpList{nullptr, 0};
  auto* entries = static_cast<MpCategory*>(std::calloc(3, sizeof(MpCategory)));
  entries[0] = MpCategory{0, 0.1F, "browDownLeft", nullptr};
  entries[1] = MpCategory{9, f.blink->first, "eyeBlinkLeft", nullptr};
  entries[2] = MpCategory{10, f.blink->second, "eyeBlinkRight", nullptr};
  return MpList{entries, 3};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void MpErrorFree(char* error) { std::free(error); }

__attribute__((visibility("default"))) int MpImageCreateFromUint8Data(std::int32_t format, std::int32_t width,
                                                                      std::int32_t height, const std::uint8_t* data,
                                                                      std::int32_t byte_count, void** image,
                                                                      char** error) {
  if (format != kImageFormatSrgb) return fail(error, "unsupported image format");
  if (width <= 0 || height <= 0 || data == nullptr ||
      static_cast<std::int64_t>(byte_count) != static_cast<std::int64_t>(width) * height * 3) {
    return fail(error, "image bytes do not match its size");
  }
  *image = new Image{width, height};
  return 0;
}

__attribute__((visibility("default"))) void MpImageFree(void* image) { delete static_cast<Image*>(image); }

__attribute__((visibility("default"))) int MpFaceLandmarkerCreate(const MpOptions* options, void** landmarker,
                                                                  char** error) {
  if (options == nullptr || options->task_path == nullptr) return fail(error, "no task file given");
  if (options->running_mode != kRunningModeImage || options->base_words[0] != -1 || options->base_words[3] != 3) {
    return fail(error, "unsupported landmarker options");
  }
  std::ifstream in(options->task_path);
  if (!in) return fail(error, std::string("unable to open task file: ") + options->task_path);
  auto made = new Landmarker;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    FacePlan* last = made->faces.empty() ? nullptr : &made->faces.back();
    if (word == "face") {
      FacePlan f;
      words >> f.left >> f.top >> f.right >> f.bottom;
      made->faces.push_back(f);
    } else if (word == "create-error") {
      std::string text;
      std::getline(words >> std::ws, text);
      delete made;
      return fail(error, text);
    } else if (word == "detect-error") {
      std::getline(words >> std::ws, made->detect_error);
    } else if (word == "detect-status") {
      words >> made->detect_status;
    } else if (last == nullptr) {
      continue;
    } else if (word == "points") {
      words >> last->points;
    } else if (word == "presence") {
      words >> last->presence;
    } else if (word == "presence-missing") {
      words >> last->presence_missing;
    } else if (word == "nose") {
      words >> last->nose;
    } else if (word == "nan-point") {
      words >> last->nan_point;
    } else if (word == "size") {
      std::int32_t w = 0, h = 0;
      words >> w >> h;
      last->size = std::make_pair(w, h);
    } else if (word == "blink") {
      float l = 0, r = 0;
      words >> l >> r;
      last->blink = std::make_pair(l, r);
    }
  }
  // Faces beyond the requested number are not reported.
  if (made->faces.size() > options->num_faces) made->faces.resize(options->num_faces);
  *landmarker = made;
  return 0;
}

__attribute__((visibility("default"))) int MpFaceLandmarkerDetectImage(void* landmarker, void* image,
                                                                       const void* /*processing_options*/,
                                                                       MpFaceResult* result, char** error) {
  auto* lm = static_cast<Landmarker*>(landmarker);
  if (lm == nullptr || image == nullptr || result == nullptr) return fail(error, "null argument");
  if (!lm->detect_error.empty()) return fail(error, lm->detect_error);
  if (lm->detect_status != 0) return lm->detect_status;
  const auto* picture = static_cast<const Image*>(image);
  std::vector<const FacePlan*> shown;
  for (const auto& f : lm->faces) {
    if (!f.size || (f.size->first == picture->width && f.size->second == picture->height)) shown.push_back(&f);
  }
  const auto n = static_cast<std::uint32_t>(shown.size());
  *result = MpFaceResult{};
  if (n == 0) return 0;
  result->face_landmarks = static_cast<MpList*>(std::calloc(n, sizeof(MpList)));
  result->face_landmarks_count = n;
  result->face_blendshapes = static_cast<MpList*>(std::calloc(n, sizeof(MpList)));
  result->face_blendshapes_count = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    result->face_landmarks[i] = build_mesh(*shown[i]);
    result->face_blendshapes[i] = build_blendshapes(*shown[i]);
  }
  return 0;
}

__attribute__((visibility("default"))) void MpFaceLandmarkerCloseResult(MpFaceResult* result) {
  if (result == nullptr) return;
  for (std::uint32_t i = 0; i < result->face_landmarks_count; ++i) std::free(result->face_landmarks[i].entries);
  for (std::uint32_t i = 0; i < result->face_blendshapes_count; ++i) std::free(result->face_blendshapes[i].entries);
  std::free(result->face_landmarks);
  std::free(result->face_blendshapes);
  *result = MpFaceResult{};
}

__attribute__((visibility("default"))) int MpFaceLandmarkerClose(void* landmarker, char** /*error*/) {
  delete static_cast<Landmarker*>(landmarker);
  return 0;
}

}  // extern "C"
