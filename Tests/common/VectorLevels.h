// Tests run at every vector level the processor has, down to no shuffles:
// the codec's kernels and the host library's (and pcxhost's) fast paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "HostKernels.h"
#include "codec/Kernels.h"

class AtEachVectorLevel : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    LimitCodecVectorLevel(GetParam());
    LimitHostVectorLevel(GetParam());
    if (CodecVectorLevel() != GetParam()) GTEST_SKIP() << "the processor lacks vector level " << GetParam();
  }
  void TearDown() override {
    LimitCodecVectorLevel(2);
    LimitHostVectorLevel(2);
  }
};
