// The benchmark images, made deterministically so every run sees the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostImage.h"

enum class Workload { PhotoRgb, LineArt8, Dither1, Planes16 };

struct WorkloadInfo {
  Workload kind;
  const char* name;
};

constexpr WorkloadInfo kWorkloads[] = {
    {Workload::PhotoRgb, "photo-rgb"},
    {Workload::LineArt8, "lineart-8bit"},
    {Workload::Dither1, "dither-1bit"},
    {Workload::Planes16, "planes-16colour"},
};

HostImage MakeWorkload(Workload kind, int32_t width, int32_t height);

// The decoded bytes a read produces, the figure benchmarks report against.
inline size_t DecodedBytes(const HostImage& image) { return image.pixels.size(); }
