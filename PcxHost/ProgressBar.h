// A bar on standard error, drawn only on a terminal: rows of one large image,
// or files of a batch.
#pragma once

#include <cstdint>
#include <string>

class ProgressBar {
 public:
  // Images smaller than this read and save too fast to need one.
  static constexpr int64_t kWorthShowingBytes = 8 << 20;

  explicit ProgressBar(std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // done of total; drawn when it says a new percent.
  void Update(int64_t done, int64_t total);
  // Rows of an image of imageBytes host bytes; nothing for a small one.
  void UpdateRows(int32_t done, int32_t total, int64_t imageBytes);
  void End();

  // What a message line starts with: a clear line while a bar is drawn.
  static std::string LineStart();
  static bool OnTerminal();

 private:
  std::string label_;
  bool terminal_;
  bool drawn_ = false;
  int lastPercent_ = -1;
};
