/*
 * Checks the face geometry steps on small synthetic pictures whose results can be worked out by
 * hand: box validation, the fit of five points to a fixed template, the crop made from that fit,
 * the pose gate and the sharpness score. Landmarks, keypoints and boxes are fractions of the
 * picture size, while the template and the sampler work in pixels. The helpers build pictures and
 * meshes in which one property varies at a time, so a failing case points at one rule. Failures
 * come back as values with fixed messages, which the tests compare word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ambrisa/ml/face_alignment.hpp"

namespace ambrisa::ml {
namespace {

// The channels follow different formulas, so a swapped channel or a shifted sample changes the
// bytes. Values wrap at 256: at x = 40, y = 0 the first channel is 280 % 256 = 24.
RgbImage gradient_image(std::uint32_t w, std::uint32_t h) {
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
      p[1] = static_cast<std::uint8_t>((x * 2 + y * 5) % 256);
      p[2] = static_cast<std::uint8_t>((x * y) % 256);
    }
  }
  return img;
}

RgbImage grey_image(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return RgbImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, v)};
}

// The landmark count defaults to 5 so that a case about bounds cannot fail for lack of landmarks.
FaceInstanceDetection box(float l, float t, float r, float b, std::uint16_t count = 5) {
  return {l, t, r, b, 0, count};
}

// Bounds must satisfy 0 <= left < right <= 1, and the same from top to bottom. Negative zero
// passes because it compares equal to zero, while 1.0000001F is stored as the next float above 1
// and is refused. NaN fails every ordered comparison, so a check written as "reject if out of
// range" would let it through.
TEST(FaceBox, Check) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    FaceInstanceDetection face;
    bool ok;
  } cases[] = {
      {"ordinary", box(0.1F, 0.2F, 0.5F, 0.6F), true},
      {"whole picture", box(0, 0, 1, 1, 478), true},
      {"negative zero left", box(-0.0F, 0.2F, 0.5F, 0.6F), true},
      {"left equals right", box(0.5F, 0.2F, 0.5F, 0.6F), false},
      {"top above bottom", box(0.1F, 0.7F, 0.5F, 0.6F), false},
      {"just above one", box(0.1F, 0.2F, 1.0000001F, 0.6F), false},
      {"negative", box(-0.1F, 0.2F, 0.5F, 0.6F), false},
      {"not a number", box(0.1F, nan, 0.5F, 0.6F), false},
      {"no landmarks", box(0.1F, 0.2F, 0.5F, 0.6F, 0), false},
  };
  for (const auto& c : cases) {
    const auto r = validate_face_box(c.face);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Each refusal carries the same message, whichever bound or count caused it.
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "face instances require finite ordered normalized bounds and landmarks");
    }
  }
}

TEST(TemplateFit, TemplatePointsMapToThemselves) {
  const auto t = fit_template_similarity(kIdentityTemplate);
  ASSERT_TRUE(t);
  // The six values are two rows of three: x' = m0 * x + m1 * y + m2, and y' likewise from m3 to
  // m5.
  const std::array<float, 6> identity{1, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(t->m[i], identity[i], 1e-4) << i;
  for (const auto& p : kIdentityTemplate) {
    EXPECT_NEAR(t->m[0] * p.x + t->m[1] * p.y + t->m[2], p.x, 1e-3);
    EXPECT_NEAR(t->m[3] * p.x + t->m[4] * p.y + t->m[5], p.y, 1e-3);
  }
}

TEST(TemplateFit, DoubledTemplateHalvesTheScale) {
  std::array<FacePoint, 5> doubled{};
  // The fit maps the given points onto the template, so points twice as far apart need a scale of
  // 0.5, with no rotation in m1 and m3.
  for (std::size_t i = 0; i < 5; ++i) doubled[i] = {kIdentityTemplate[i].x * 2, kIdentityTemplate[i].y * 2};
  const auto t = fit_template_similarity(doubled);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->m[0], 0.5F, 1e-5);
  EXPECT_NEAR(t->m[4], 0.5F, 1e-5);
  EXPECT_NEAR(t->m[1], 0.0F, 1e-5);
  EXPECT_NEAR(t->m[3], 0.0F, 1e-5);
}

TEST(TemplateFit, IdenticalPointsHaveNoTransform) {
  // Coinciding points have no spread, so neither a scale nor a rotation can be derived from them.
  // The fit reports this itself, and each of the two crop functions turns it into its own message.
  const std::array<FacePoint, 5> same{{{10, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 10}}};
  EXPECT_FALSE(fit_template_similarity(same));

  FaceLandmarks mesh{std::vector<FacePoint>(kFaceMeshPointCount, FacePoint{0.5F, 0.5F}), std::nullopt};
  const auto crop = align_face_from_mesh(gradient_image(40, 40), mesh);
  ASSERT_FALSE(crop);
  EXPECT_EQ(crop.error(), "face landmarks cannot produce an affine transform");
  // Ten zeros put all five keypoints on the picture's origin, which is the same degenerate case.
  const auto flat = align_face_from_keypoints(gradient_image(40, 40), std::array<float, 10>{});
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "YuNet landmarks cannot produce an affine transform");
}

TEST(Alignment, EmptyPictureIsRefused) {
  // These points coincide as well, so the expected message also shows that the picture size is
  // checked before the fit is tried.
  FaceLandmarks mesh{std::vector<FacePoint>(kFaceMeshPointCount), std::nullopt};
  EXPECT_EQ(align_face_from_mesh(RgbImage{}, mesh).error(), "face image has an empty dimension");
  EXPECT_EQ(align_face_from_keypoints(RgbImage{}, {}).error(), "face image has an empty dimension");
}

// Keypoints in slot order that put the template exactly onto a 112 x 112 picture.
std::array<float, 10> template_keypoints() {
  const auto& t = kIdentityTemplate;
  auto frac = [](FacePoint p) { return std::array<float, 2>{p.x / 112.0F, p.y / 112.0F}; };
  // The keypoint slots hold the first two and the last two template points in swapped order; only
  // the middle point keeps its index. Filling the slots in template order would describe a
  // mirrored face.
  const std::array<FacePoint, 5> slots{t[1], t[0], t[2], t[4], t[3]};
  std::array<float, 10> k{};
  for (std::size_t s = 0; s < 5; ++s) {
    const auto f = frac(slots[s]);
    k[2 * s] = f[0];
    k[2 * s + 1] = f[1];
  }
  return k;
}

// The fitted transform is close to the identity, so crop pixel i samples picture pixel i. Rounding
// in the fit can move a sample by a tiny fraction of a pixel, hence the tolerance of one level per
// byte.
TEST(Alignment, TemplateKeypointsGiveThePictureBack) {
  const auto img = gradient_image(112, 112);
  const auto crop = align_face_from_keypoints(img, template_keypoints());
  ASSERT_TRUE(crop) << crop.error();
  int worst = 0;
  for (std::size_t i = 0; i < kAlignedFaceBytes; ++i) {
    worst = std::max(worst, std::abs(int{crop->bytes[i]} - int{img.pixels[i]}));
  }
  EXPECT_LE(worst, 1);
  // A second run on the same input must give the same digest, which is 64 characters long as
  // SHA-256 in hexadecimal is.
  EXPECT_EQ(aligned_crop_sha256(*crop), aligned_crop_sha256(*align_face_from_keypoints(img, template_keypoints())));
  EXPECT_EQ(aligned_crop_sha256(*crop).size(), 64U);
}

// Fills the five mesh indexes that the alignment reads and leaves the other points at the centre.
// Indexes 468 and 473 lie near the end of the list, so the mesh must have its full size.
FaceLandmarks mesh_with(FacePoint iris_a, FacePoint iris_b, FacePoint nose, FacePoint mouth_a, FacePoint mouth_b) {
  FaceLandmarks mesh{std::vector<FacePoint>(kFaceMeshPointCount, FacePoint{0.5F, 0.5F}), std::nullopt};
  mesh.points[468] = iris_a;
  mesh.points[473] = iris_b;
  mesh.points[1] = nose;
  mesh.points[61] = mouth_a;
  mesh.points[291] = mouth_b;
  return mesh;
}

TEST(Alignment, EyesAndMouthCornersAreOrderedByX) {
  const auto img = gradient_image(200, 160);
  const FacePoint left_eye{0.35F, 0.4F}, right_eye{0.62F, 0.41F}, nose{0.5F, 0.55F};
  const FacePoint left_mouth{0.38F, 0.7F}, right_mouth{0.6F, 0.71F};
  const auto a = align_face_from_mesh(img, mesh_with(left_eye, right_eye, nose, left_mouth, right_mouth));
  // Swapping both pairs must not change one byte, so the alignment has to sort each pair by x
  // before matching it to the template. The picture is not square, which also makes x and y scale
  // differently.
  const auto b = align_face_from_mesh(img, mesh_with(right_eye, left_eye, nose, right_mouth, left_mouth));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(aligned_crop_sha256(*a), aligned_crop_sha256(*b));
}

TEST(Alignment, PointsOutsideThePictureRepeatTheEdge) {
  RgbImage img = grey_image(4, 3, 0);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    for (unsigned c = 0; c < 3; ++c) img.pixels[(y * 4 + x) * 3 + c] = v;
  };
  set(0, 0, 10);
  set(1, 0, 20);
  set(3, 2, 200);
  struct Case {
    float x, y;
    std::uint8_t want;
  } cases[] = {{-5, -5, 10}, {0, 0, 10}, {0.5F, 0, 15}, {0.25F, -1, 13}, {50, 50, 200}, {3, 2, 200}};
  // Coordinates are clamped to the picture before blending. (0.5, 0) is halfway between 10 and 20
  // and gives 15; (0.25, -1) clamps to row 0 and gives 12.5, which rounds up to 13; (50, 50)
  // clamps to the last pixel, 200.
  for (const auto& c : cases) {
    EXPECT_EQ(sample_rgb_bilinear(img, c.x, c.y)[0], c.want) << c.x << "," << c.y;
  }
  // A face near the left edge: crop pixels mapped beyond the picture repeat
  // its first column. Template points shifted 20 pixels left map crop column
  // u to picture column u - 20.
  RgbImage edge = grey_image(112, 112, 50);
  // Only the first column differs from the grey of 50, and it has another value in each row, from
  // 100 to 211. A repeated edge pixel therefore shows which row it came from.
  for (std::uint32_t y = 0; y < 112; ++y) {
    for (unsigned c = 0; c < 3; ++c) edge.pixels[(y * 112) * 3 + c] = static_cast<std::uint8_t>(100 + y);
  }
  auto shifted = template_keypoints();
  for (std::size_t s = 0; s < 5; ++s) shifted[2 * s] -= 20.0F / 112.0F;
  const auto crop = align_face_from_keypoints(edge, shifted);
  ASSERT_TRUE(crop);
  for (std::uint32_t v = 0; v < 112; ++v) {
    for (std::uint32_t u = 0; u < 112; ++u) {
      const int got = crop->bytes[(v * 112 + u) * 3];
      // Column u samples picture column u - 20, so u = 19 lands on -1 and repeats the edge, and u
      // = 21 lands on column 1, which is grey. At u = 20 a small rounding error could blend both
      // columns, so -1 marks it as not checked.
      const int want = u <= 19 ? static_cast<int>(100 + v) : (u >= 21 ? 50 : -1);
      if (want >= 0) {
        ASSERT_NEAR(got, want, 1) << u << "," << v;
      }
    }
  }
}

TEST(FacePose, RollYawAndPresence) {
  // Two eye points 0.4 apart at the same height with the nose midway between them: no roll and no
  // yaw. The cases start from this and change one thing each.
  auto level = [] {
    FaceLandmarks mesh{std::vector<FacePoint>(kFaceMeshPointCount, FacePoint{0.5F, 0.5F}), std::nullopt};
    mesh.points[33] = {0.3F, 0.4F};
    mesh.points[263] = {0.7F, 0.4F};
    mesh.points[1] = {0.5F, 0.6F};
    return mesh;
  };
  const auto flat = assess_face_pose(level());
  EXPECT_FLOAT_EQ(flat.roll_degrees, 0.0F);
  EXPECT_FLOAT_EQ(flat.yaw_asymmetry, 0.0F);
  // Without a presence list the fraction is absent instead of zero, and the face can still be
  // accepted.
  EXPECT_FALSE(flat.low_presence_fraction);
  EXPECT_TRUE(flat.accepted);

  struct Case {
    const char* name;
    float roll_degrees;
    float nose_x;
    int low_presence;  // -1: no presence list
    bool accepted;
  } cases[] = {
      {"tilted 34.9", 34.9F, 0.5F, -1, true},
      {"tilted 35.1", 35.1F, 0.5F, -1, false},
      {"nose off centre 0.44", 0.0F, 0.5F + 0.44F * 0.4F, -1, true},
      {"nose off centre 0.46", 0.0F, 0.5F + 0.46F * 0.4F, -1, false},
      {"71 hidden points", 0.0F, 0.5F, 71, true},
      {"72 hidden points", 0.0F, 0.5F, 72, false},
  };
  // The cases sit on both sides of each limit. A nose shifted by 0.44 * 0.4 = 0.176 over an eye
  // distance of 0.4 gives an asymmetry of 0.44, below the limit of 0.45; 71 of 478 points is
  // 0.1485 and 72 is 0.1506, around the limit of 0.15.
  for (const auto& c : cases) {
    auto mesh = level();
    const float rad = c.roll_degrees / 57.29578F;
    // Turns the second eye point around the first at a constant distance of 0.4; 57.29578 is the
    // number of degrees in a radian.
    mesh.points[263] = {0.3F + 0.4F * std::cos(rad), 0.4F + 0.4F * std::sin(rad)};
    mesh.points[1].x = c.nose_x;
    // The turn moves the midpoint between the eyes, so the nose follows it in x; otherwise a roll
    // case could be refused for yaw.
    if (c.roll_degrees != 0) mesh.points[1].x = (mesh.points[33].x + mesh.points[263].x) / 2;
    if (c.low_presence >= 0) {
      std::vector<float> presence(kFaceMeshPointCount, 0.9F);
      for (int i = 0; i < c.low_presence; ++i) presence[static_cast<std::size_t>(i)] = 0.2F;
      mesh.presence = presence;
    }
    const auto pose = assess_face_pose(mesh);
    EXPECT_EQ(pose.accepted, c.accepted) << c.name << " roll " << pose.roll_degrees << " yaw " << pose.yaw_asymmetry;
    EXPECT_EQ(pose.low_presence_fraction.has_value(), c.low_presence >= 0) << c.name;
  }
}

// The score is the variance of the four-neighbour Laplacian over the pixels inside the box that
// have all their neighbours in it. In the checkerboard a white pixel gives 4 * 0 - 4 * 255 = -1020
// and a black one +1020; the mean is zero, so the variance is 1020 * 1020 = 1040400.
TEST(FaceSharpness, LaplacianVariance) {
  RgbImage checker = grey_image(6, 6, 0);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      if ((x + y) % 2 == 0) {
        for (unsigned c = 0; c < 3; ++c) checker.pixels[(y * 6 + x) * 3 + c] = 255;
      }
    }
  }
  RgbImage ramp = grey_image(8, 8, 0);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      // On a linear ramp the left and right neighbours add up to twice the centre, so the
      // Laplacian is zero although the picture is not flat.
      for (unsigned c = 0; c < 3; ++c) ramp.pixels[(y * 8 + x) * 3 + c] = static_cast<std::uint8_t>(x * 20);
    }
  }
  struct Case {
    const char* name;
    RgbImage image;
    FaceInstanceDetection face;
    float want;
  } cases[] = {
      // Interior 4 x 4: eight pixels at -1020 and eight at +1020.
      {"checkerboard", checker, box(0, 0, 1, 1), 1040400.0F},
      {"uniform grey", grey_image(10, 10, 128), box(0, 0, 1, 1), 0.0F},
      {"linear ramp", ramp, box(0, 0, 1, 1), 0.0F},
      // 3 x 3 box: one interior pixel, no variance.
      {"three by three", checker, box(0, 0, 0.5F, 0.5F), 0.0F},
      // floor(0.1 * 6) = 0, ceil(0.3 * 6) = 2: two columns.
      {"narrower than three", checker, box(0.1F, 0, 0.3F, 1), 0.0F},
  };
  for (const auto& c : cases) {
    const auto s = measure_face_sharpness(c.image, c.face);
    ASSERT_TRUE(s) << c.name;
    EXPECT_FLOAT_EQ(*s, c.want) << c.name;
  }
  // A box without width is an error, whereas a valid box too small to measure scores 0.
  EXPECT_FALSE(measure_face_sharpness(checker, box(0.5F, 0, 0.5F, 1)));
}

}  // namespace
}  // namespace ambrisa::ml
