// The floor of a whole-process conversion: read the input file and write an
// output of the given size, with no decoding in between.
//   pcx_floor IN OUT BYTES
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: pcx_floor IN OUT BYTES\n", stderr);
    return 2;
  }
  std::vector<unsigned char> buffer(1 << 20);
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) return 1;
  while (std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size()) {
  }
  std::fclose(in);
  long long left = std::atoll(argv[3]);
  while (left > 0) {
    const size_t n = left < static_cast<long long>(buffer.size()) ? static_cast<size_t>(left) : buffer.size();
    if (std::fwrite(buffer.data(), 1, n, out) != n) return 1;
    left -= static_cast<long long>(n);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
