// Shared helpers for the white-box tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestSession.h"
#include "SupportTesting.h"
#include "host/PluginGlobals.h"

// A session whose callbacks are live outside a request, with a state block
// wired to its parameter block, for calling plug-in functions directly.
struct DirectHarness {
  TestSession session{PluginMain};
  PluginGlobals globals{};
  HostSession* previous = HostSession::active;

  DirectHarness() {
    SupportReset();
    InitPluginGlobals(&globals);
    globals.params = &session.params();
    HostSession::active = &session;
  }
  ~DirectHarness() { HostSession::active = previous; }
};

// Entries of the support library's call log, optionally of one kind only.
inline std::vector<SupportCallRecord> LoggedCalls(int32_t only = -1) {
  std::vector<SupportCallRecord> calls;
  for (size_t i = 0; i < SupportLogSize(); ++i) {
    SupportCallRecord r = SupportLogEntry(i);
    if (only < 0 || r.call == only) calls.push_back(r);
  }
  return calls;
}

inline std::vector<uint8_t> PatternBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
  return bytes;
}
