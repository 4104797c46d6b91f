/*
 * Gives the C++ side the record layouts and function-pointer types needed to call a C library that
 * finds faces. A landmarker is made from MpOptions and an image from raw bytes; both come back
 * through void** out-parameters and are then passed to the detect call, which fills an
 * MpFaceResult. Each call that returns an int also has a char** for error text, and results,
 * images, landmarkers and error strings each have their own release type.
 */
#pragma once

// The face landmarker library's C interface: the records it reads and fills
// and the seven functions the binding resolves by name. Layouts are the
// library's own on 64-bit targets; the asserts pin every offset read.
#include <cstddef>
#include <cstdint>

namespace ambrisa::ml::mediapipe_abi {

extern "C" {

// Members must keep this order and width, because the library reads the record by byte position.
// The padding members spell out the gaps alignment would leave anyway: the size ends at 12, but
// the pointer after it must start at 16.
struct MpOptions {
  const void* model_buffer;      // 0
  std::uint32_t model_buffer_size;  // 8
  std::uint32_t padding0;        // 12
  const char* task_path;         // 16
  std::int32_t base_words[4];    // 24: -1, 0, 0, 3
  std::uint8_t zero[32];         // 40
  std::int32_t running_mode;     // 72: 1, single images
  std::uint32_t num_faces;       // 76
  float min_face_detection_confidence;  // 80
  float min_face_presence_confidence;   // 84
  float min_tracking_confidence;        // 88
  std::uint8_t output_face_blendshapes;  // 92
  std::uint8_t output_transformation_matrices;  // 93
  std::uint8_t padding1[2];      // 94
  const void* result_callback;   // 96
};

struct MpList {
  // The element type is not recorded, so the reader must pick the cast from the result member the
  // list came from; a wrong record type also gives a wrong stride.
  void* entries;
  std::uint32_t count;
};

struct MpLandmark {
  float x;                 // 0
  float y;                 // 4
  float z;                 // 8
  // A one-byte flag before a float leaves three unused bytes, so visibility starts at 16, not 13.
  std::uint8_t has_visibility;  // 12
  float visibility;        // 16
  std::uint8_t has_presence;    // 20
  float presence;          // 24
  // The pointer needs 8-byte alignment, so four bytes after presence are skipped and an array of
  // landmarks has a stride of 40.
  const char* name;        // 32
};

struct MpCategory {
  std::int32_t index;      // 0
  float score;             // 4
  const char* category_name;  // 8
  const char* display_name;   // 16
};

struct MpFaceResult {
  MpList* face_landmarks;      // 0
  std::uint32_t face_landmarks_count;  // 8
  MpList* face_blendshapes;    // 16
  std::uint32_t face_blendshapes_count;  // 24
  void* transformation_matrices;  // 32
  std::uint32_t transformation_matrices_count;  // 40
};

using MpErrorFreeFn = void (*)(char* error);
using MpImageCreateFn = int (*)(std::int32_t format, std::int32_t width, std::int32_t height, const std::uint8_t* data,
                               std::int32_t byte_count, void** image, char** error);
using MpImageFreeFn = void (*)(void* image);
using MpFaceLandmarkerCreateFn = int (*)(const MpOptions* options, void** landmarker, char** error);
using MpFaceLandmarkerDetectFn = int (*)(void* landmarker, void* image, const void* processing_options,
                                         MpFaceResult* result, char** error);
using MpFaceLandmarkerCloseResultFn = void (*)(MpFaceResult* result);
using MpFaceLandmarkerCloseFn = int (*)(void* landmarker, char** error);

}  // extern "C"

// With 4-byte pointers each member after the first would move, so such a build stops here.
static_assert(sizeof(void*) == 8, "the landmarker library's records are laid out for 64-bit targets");
static_assert(sizeof(MpOptions) == 104);
static_assert(offsetof(MpOptions, task_path) == 16);
static_assert(offsetof(MpOptions, base_words) == 24);
static_assert(offsetof(MpOptions, running_mode) == 72);
static_assert(offsetof(MpOptions, num_faces) == 76);
static_assert(offsetof(MpOptions, min_tracking_confidence) == 88);
static_assert(offsetof(MpOptions, output_face_blendshapes) == 92);
static_assert(offsetof(MpOptions, result_callback) == 96);
static_assert(sizeof(MpList) == 16);
static_assert(sizeof(MpLandmark) == 40);
static_assert(offsetof(MpLandmark, has_presence) == 20);
static_assert(offsetof(MpLandmark, presence) == 24);
static_assert(sizeof(MpCategory) == 24);
static_assert(offsetof(MpCategory, score) == 4);
static_assert(offsetof(MpCategory, category_name) == 8);
static_assert(sizeof(MpFaceResult) == 48);
static_assert(offsetof(MpFaceResult, face_blendshapes) == 16);
static_assert(offsetof(MpFaceResult, face_blendshapes_count) == 24);

inline constexpr std::int32_t kImageFormatSrgb = 1;
inline constexpr std::int32_t kRunningModeImage = 1;

}  // namespace ambrisa::ml::mediapipe_abi
