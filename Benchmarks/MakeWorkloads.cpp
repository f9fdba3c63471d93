// Writes the benchmark workloads as netpbm files: pcx_make_workloads DIR [W H]
#include <cstdio>
#include <string>

#include "Workloads.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: pcx_make_workloads DIR [WIDTH HEIGHT]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  // Both sizes must be given to count; with only a width, the two defaults stand.
  const int32_t w = argc > 3 ? std::atoi(argv[2]) : 8000;
  const int32_t h = argc > 3 ? std::atoi(argv[3]) : 6000;
  for (const WorkloadInfo& info : kWorkloads) {
    const HostImage image = MakeWorkload(info.kind, w, h);
    const bool bitmap = image.mode == HostMode::Bitmap;
    const std::string path = dir + "/" + info.name + (bitmap ? ".pbm" : ".ppm");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    // P4 has no maximum-value line, while P6 needs the 255 before its pixels.
    std::fprintf(f, bitmap ? "P4\n%d %d\n" : "P6\n%d %d\n255\n", w, h);
    // Bitmap and RGB pixels go out as they are stored; an indexed image has to be looked up in its
    // palette first, a row at a time, since P6 holds only colours.
    if (bitmap || image.mode == HostMode::Rgb) {
      std::fwrite(image.pixels.data(), 1, image.pixels.size(), f);
    } else {
      std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = image.Row(y);
        for (int32_t x = 0; x < w; ++x) {
          row[3 * x] = image.red[src[x]];
          row[3 * x + 1] = image.green[src[x]];
          row[3 * x + 2] = image.blue[src[x]];
        }
        std::fwrite(row.data(), 1, row.size(), f);
      }
    }
    // Buffered bytes may reach the disk only at the close, so a late write error shows up here.
    if (std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
