#pragma once

// The render tests' GPU context on the test device; a test fails on any
// validation message (with AMBRISA_GPU_VALIDATION set).

#include <gtest/gtest.h>

#include <memory>

#include "ambrisa/render/gpu_context.hpp"
#include "gpu_test_device.hpp"

namespace ambrisa::render::testing {

class GpuContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = RapidGpuContext::create(gpu::testing::test_device_options());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    context_ = *made;
  }
  void TearDown() override {
    if (context_) {
      EXPECT_EQ(context_->device().validation_message_count(), 0u);
    }
  }
  std::shared_ptr<RapidGpuContext> context_;
};

}  // namespace ambrisa::render::testing
