/*
 * Redraws a single line of standard error in place whenever the whole percentage changes, and
 * wipes it when the bar ends or is destroyed. The flag gBarDrawn is shared by all bars, so that
 * LineStart can tell a message to clear the line first.
 */
#include "ProgressBar.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <utility>

namespace {
// Only one bar is ever drawn at once.
bool gBarDrawn = false;
}  // namespace

bool ProgressBar::OnTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

std::string ProgressBar::LineStart() { return gBarDrawn ? "\r\033[K" : ""; }

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), terminal_(OnTerminal()) {}

ProgressBar::~ProgressBar() { End(); }

void ProgressBar::UpdateRows(int32_t done, int32_t total, int64_t imageBytes) {
  if (imageBytes < kWorthShowingBytes) return;
  Update(done, total);
}

void ProgressBar::Update(int64_t done, int64_t total) {
  if (!terminal_ || total <= 0) return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 40;
  char bar[kWidth + 1];
  // Rounded down: 37 percent fills 14 of the 40 cells, and only 100 fills them all.
  const int filled = percent * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, percent);
  std::fflush(stderr);
  drawn_ = gBarDrawn = true;
}

void ProgressBar::End() {
  // Makes a second call harmless, such as the destructor's after an explicit End.
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);  // leave the line clear for what follows
  std::fflush(stderr);
  drawn_ = gBarDrawn = false;
}
