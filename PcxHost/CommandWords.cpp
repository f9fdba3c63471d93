/*
 * Turns a result code into a fixed phrase with a single switch; the phrases are string literals,
 * so callers must not free them.
 */
#include "Commands.h"
#include "HostRecords.h"

// The plug-in's and the host's result codes in words, for one-line failures.
const char* ResultInWords(int16_t code) {
  switch (code) {
    case kNoError:
      return "success";
    case kErrBadFile:
      return "not a readable PCX file";
    case kErrBadRequest:
      return "a kind of image or request the plug-in does not handle";
    case kErrNoMemory:
      return "out of memory";
    case kErrEndOfFile:
      return "unexpected end of file";
    case kErrCanceled:
      return "canceled";
    case kErrIo:
      return "input/output error";
    case kErrParameter:
      return "the host refused a parameter or pixel window";
    case kErrDialogInit:
      return "the dialog support could not be set up";
    // Any code without its own case lands here, so the result is never null.
    default:
      return "failed";
  }
}
