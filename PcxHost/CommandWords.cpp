#include "Commands.h"

// The plug-in's and the host's result codes in words, for one-line failures.
const char* ResultInWords(int16_t code) {
  switch (code) {
    case 0: return "success";
    case -30501: return "not a readable PCX file";
    case -30500: return "a kind of image or request the plug-in does not handle";
    case -108: return "out of memory";
    case -39: return "unexpected end of file";
    case -128: return "canceled";
    case -36: return "input/output error";
    case -50: return "the host refused a parameter or pixel window";
    case -30900: return "the dialog support could not be set up";
    default: return "failed";
  }
}
