/*
 * Pins down the data around a face identity model: the record check, the normalisation of raw
 * model output, and the layout of the input tensor. The record cases start from good_record() and
 * change one thing, so a refusal can be put down to that change. Normalised output is also fed
 * back into the record check, which ties the two together: what one produces, the other must
 * accept. Messages are compared in full, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/ml/face_identity.hpp"

namespace ambrisa::ml {
namespace {

const platform::Uuid kProfile = *platform::Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");

// Valid baseline: a single 1 in slot 0 gives the vector length 1, and both digests have 64 hex
// digits. Cases rely on this when they edit slot 0 to set the length directly.
FaceIdentityEmbedding good_record() {
  FaceIdentityEmbedding r;
  r.face_instance_id = "0";
  r.source_blob_hash = std::string(64, 'a');
  r.aligned_input_sha256 = std::string(64, 'b');
  r.embedding.assign(kIdentityDimensions, 0.0F);
  r.embedding[0] = 1.0F;
  r.identity_profile_id = kProfile;
  return r;
}

// The length may differ from 1 by about 1e-5: 1.000009 passes, 1.00002 is refused. Hex digits may
// be upper case, and a profile mismatch is reported without the "embedding is invalid" prefix.
TEST(IdentityRecord, Checks) {
  struct Case {
    const char* name;
    void (*change)(FaceIdentityEmbedding&);
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"unit vector", [](FaceIdentityEmbedding&) {}, nullptr},
      {"upper-case digest", [](FaceIdentityEmbedding& r) { r.aligned_input_sha256 = std::string(64, 'F'); }, nullptr},
      {"norm within 1e-5", [](FaceIdentityEmbedding& r) { r.embedding[0] = 1.000009F; }, nullptr},
      {"other profile",
       [](FaceIdentityEmbedding& r) { r.identity_profile_id = platform::Uuid{}; },
       "face identity profile does not match the face detection profile"},
      {"511 values", [](FaceIdentityEmbedding& r) { r.embedding.pop_back(); },
       "face identity embedding is invalid: embedding must contain 512 finite values"},
      {"not a number", [](FaceIdentityEmbedding& r) { r.embedding[7] = std::numeric_limits<float>::quiet_NaN(); },
       "face identity embedding is invalid: embedding must contain 512 finite values"},
      {"63-digit digest", [](FaceIdentityEmbedding& r) { r.aligned_input_sha256.pop_back(); },
       "face identity embedding is invalid: aligned input digest is malformed"},
      {"digest with g", [](FaceIdentityEmbedding& r) { r.aligned_input_sha256[3] = 'g'; },
       "face identity embedding is invalid: aligned input digest is malformed"},
      {"norm 1.00002", [](FaceIdentityEmbedding& r) { r.embedding[0] = 1.00002F; },
       "face identity embedding is invalid: embedding is not L2 normalized"},
      {"all zero", [](FaceIdentityEmbedding& r) { r.embedding[0] = 0.0F; },
       "face identity embedding is invalid: embedding is not L2 normalized"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps one change from leaking into the next.
    auto r = good_record();
    c.change(r);
    const auto checked = check_identity_record(r, kProfile);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      // Must be fatal, because error() may only be read on a failed result.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.message) << c.name;
    }
  }
}

TEST(IdentityOutput, Normalisation) {
  std::vector<float> out(512, 0.5F);
  const auto n = normalize_identity_output(out, kBuffaloInputLayout);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 512U);
  // The squares sum to 512 * 0.25 = 128, so each value becomes 0.5 / sqrt(128), about 0.0442.
  EXPECT_NEAR((*n)[0], 0.5F / std::sqrt(128.0F), 1e-7);

  // Layout 0 takes 128 values. The only non-zero one, -2, is divided by the length 2 and gives -1;
  // slots 128 to 511 are filled with zeros, which leaves the length at 1.
  std::vector<float> sface(128, 0.0F);
  sface[3] = -2.0F;
  const auto padded = normalize_identity_output(sface, 0);
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 512U);
  EXPECT_FLOAT_EQ((*padded)[3], -1.0F);
  for (std::size_t i = 128; i < 512; ++i) ASSERT_EQ((*padded)[i], 0.0F);
  auto rec = good_record();
  rec.embedding = *padded;
  EXPECT_TRUE(check_identity_record(rec, kProfile));

  auto with_nan = out;
  with_nan[9] = std::numeric_limits<float>::quiet_NaN();
  // 3e38 is still a finite float, so that row passes the finite check and fails on the length:
  // 3e38 * sqrt(512) is about 6.8e39, beyond the float range.
  struct Case {
    const char* name;
    std::vector<float> values;
    std::uint8_t layout;
    const char* message;
  } cases[] = {
      {"513 values", std::vector<float>(513, 0.1F), 3, "face model output must be 512 finite values"},
      {"one not a number", with_nan, 3, "face model output must be 512 finite values"},
      {"all zero", std::vector<float>(512, 0.0F), 3, "face model output has an invalid norm"},
      {"huge values overflow", std::vector<float>(512, 3e38F), 2, "face model output has an invalid norm"},
      {"SFace 512 values", std::vector<float>(512, 0.1F), 0, "SFace must output 128 finite values"},
      {"SFace zero", std::vector<float>(128, 0.0F), 0, "SFace output has an invalid norm"},
  };
  for (const auto& c : cases) {
    const auto r = normalize_identity_output(c.values, c.layout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), std::string("face identity embedding is invalid: ") + c.message) << c.name;
  }
}

TEST(IdentityInput, PlanesByLayout) {
  AlignedFaceCrop crop;
  crop.bytes[0] = 255;  // R of pixel 0
  crop.bytes[1] = 0;    // G
  crop.bytes[2] = 51;   // B
  // The crop interleaves its colours per pixel while the tensor stores whole planes, so plane p
  // starts at p * 12544.
  constexpr std::size_t plane = 112 * 112;
  // Layout 0 keeps raw values in R, G, B order. The others map x to x / 127.5 - 1, so 51 becomes
  // -0.6, and layout 2 also puts B first.
  struct Case {
    std::uint8_t layout;
    std::array<float, 3> planes;  // first value of each plane
  } cases[] = {
      {0, {255, 0, 51}},
      {2, {51 / 127.5F - 1, -1, 1}},
      {3, {1, -1, 51 / 127.5F - 1}},
      {1, {1, -1, 51 / 127.5F - 1}},
  };
  for (const auto& c : cases) {
    const auto t = identity_input_tensor(crop, c.layout);
    ASSERT_EQ(t.size(), kIdentityInputValues);
    // int{} makes the layout print as a number; a std::uint8_t would be streamed as a character.
    for (std::size_t p = 0; p < 3; ++p) EXPECT_FLOAT_EQ(t[p * plane], c.planes[p]) << int{c.layout} << " " << p;
  }
}

}  // namespace
}  // namespace ambrisa::ml
