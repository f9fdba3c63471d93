// What the About box shows, for hosts with no window to show it in: the title
// of the host's mark-up and the five lines of the standard template.
#pragma once

#include <cstdio>

#include "../resources/ModuleTexts.h"

struct AboutTexts {
  const char* title;
  const char* lines[5];
};

inline constexpr AboutTexts kAboutTexts = {
    PCX_ABOUT_TITLE_TEXT,
    {PCX_ABOUT_LINE1_TEXT, PCX_ABOUT_LINE2_TEXT, PCX_ABOUT_LINE3_TEXT, PCX_ABOUT_LINE4_TEXT, PCX_ABOUT_LINE5_TEXT},
};

// The title, then each line, one to a line.
inline void WriteAboutTexts(std::FILE* out) {
  std::fprintf(out, "%s\n", kAboutTexts.title);
  for (const char* line : kAboutTexts.lines) std::fprintf(out, "%s\n", line);
}
