/*
 * Sends requests to the plug-in's entry point and checks what each leaves behind: the result code,
 * the host's data slot, the parameter block and the log of dialog-support calls. A session carries
 * the state block's handle in its data slot from one call to the next, so the order of calls
 * within a test decides whether a block already exists. The KeptInfoTest cases skip the entry
 * point and call the kept-info functions directly on a harness's globals.
 */
#include "TestSupport.h"

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  // GoogleTest builds the session member before it calls SetUp, so the reset comes after the
  // session's construction and call counts start from here.
  void SetUp() override {
    SupportReset();
    SupportSetLogging(1);
  }
  void TearDown() override { SupportSetLogging(0); }
  TestSession session{PluginMain};
};

// With an empty data slot the about call still shows its box, but creates no state block. A result
// equal to the preset means no result code was stored.
TEST_F(DispatchTest, AboutWithoutStateShowsBoxAndLeavesResultAlone) {
  EXPECT_EQ(session.CallAbout(), session.resultPreset);
  EXPECT_EQ(session.dataSlot(), 0);
  EXPECT_EQ(session.stats.newHandleCalls, 0);
  EXPECT_EQ(SupportCallCount(kCallInitializePIExpressDialogs), 1);
  EXPECT_EQ(SupportCallCount(kCallDeinitializePIExpressDialogs), 1);
  // Both get the AboutParams' own pointer.
  auto init = LoggedCalls(kCallInitializePIExpressDialogs);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].a, reinterpret_cast<intptr_t>(session.about().basicServices));
}

TEST_F(DispatchTest, AboutWithStateAnswersZeroAndStoresItsParams) {
  ASSERT_EQ(session.Call(kSelectorOptionsContinue), 0);  // creates the state block
  // The count is taken after the first request, so the comparison below covers the about call
  // alone.
  const int32_t dialogsBefore = SupportCallCount(kCallPIDMWinExpressDialog);
  EXPECT_EQ(session.CallAbout(), 0);
  // The data slot holds a handle, a pointer to a pointer, so it takes two dereferences to reach
  // the block.
  auto* globals = reinterpret_cast<PluginGlobals*>(*reinterpret_cast<HostHandle>(session.dataSlot()));
  EXPECT_EQ(static_cast<void*>(globals->params), static_cast<void*>(&session.about()));
  EXPECT_EQ(SupportCallCount(kCallPIDMWinExpressDialog), dialogsBefore);
}

// Tear-down pairs with a successful set-up on the about path: when set-up fails, neither the box
// nor the tear-down call follows, and the error reaches the result.
TEST_F(DispatchTest, FailedDialogSetUpSkipsBoxAndTearDown) {
  SupportSetDialogInitResult(1);
  EXPECT_EQ(session.CallAbout(), kErrDialogInit);
  EXPECT_EQ(SupportCallCount(kCallDeinitializePIExpressDialogs), 0);
  EXPECT_EQ(SupportCallCount(kCallPIDMWinExpressDialog), 0);
  EXPECT_EQ(session.dataSlot(), 0);
}

// Besides the served selectors, the table tries one below zero, one just past kSelectorNoWork and
// both ends of int16_t, so a range check that misses either side shows up.
TEST_F(DispatchTest, SelectorTable) {
  struct Case {
    int16_t selector;
    int16_t result;
  };
  const Case cases[] = {{kSelectorOptionsContinue, 0}, {kSelectorOptionsFinish, 0},
                        {kSelectorNoWork, 0},          {kSelectorUnserved, kErrBadRequest},
                        {-1, kErrBadRequest},          {kSelectorNoWork + 1, kErrBadRequest},
                        {-32768, kErrBadRequest},      {32767, kErrBadRequest}};
  for (const Case& c : cases) {
    EXPECT_EQ(session.Call(c.selector), c.result) << "selector " << c.selector;
  }
  // Every request, failing or not, tears the dialog support down.
  EXPECT_EQ(SupportCallCount(kCallDeinitializePIExpressDialogs), 8);
  // None of these eight requests sets the dialog support up, so their tear-down does not depend on
  // a set-up having run.
  EXPECT_EQ(SupportCallCount(kCallInitializePIExpressDialogs), 0);
  // Every tear-down gets the parameter block's pointer.
  for (const auto& r : LoggedCalls(kCallDeinitializePIExpressDialogs)) {
    EXPECT_EQ(r.a, reinterpret_cast<intptr_t>(session.params().basicServices));
  }
}

TEST_F(DispatchTest, PrepareRequestsClearMemoryRequestAndWindow) {
  // Its address only serves as a non-null pointer, so that a cleared pixelData can be told from an
  // untouched one.
  uint8_t dummy = 0;
  for (int16_t selector :
       {kSelectorReadPrepare, kSelectorOptionsPrepare, kSelectorEstimatePrepare, kSelectorWritePrepare}) {
    session.params().memoryRequest = 1234;
    session.params().pixelData = &dummy;
    EXPECT_EQ(session.Call(selector), 0);
    EXPECT_EQ(session.params().memoryRequest, 0) << selector;
    // The read and options requests must leave the pointer as the host set it; the estimate and
    // write requests must null it.
    const bool clearsWindow = selector == kSelectorEstimatePrepare || selector == kSelectorWritePrepare;
    EXPECT_EQ(session.params().pixelData == nullptr, clearsWindow) << selector;
  }
}

TEST_F(DispatchTest, FirstRequestCreatesZeroedBlockWithBitMasks) {
  ASSERT_EQ(session.Call(kSelectorNoWork), 0);
  ASSERT_NE(session.dataSlot(), 0);
  EXPECT_EQ(session.stats.newHandleCalls, 1);
  auto* globals = reinterpret_cast<PluginGlobals*>(*reinterpret_cast<HostHandle>(session.dataSlot()));

  PluginGlobals expected{};
  // Entry i holds the single bit i: 1, 2, 4 and so on up to 128.
  for (int i = 0; i < 8; ++i) expected.bitMasks[i] = static_cast<uint8_t>(1 << i);
  EXPECT_EQ(globals->params, &session.params());
  EXPECT_EQ(globals->result, 0);
  // The pointer was already compared with the session's parameter block, so copying it here hides
  // nothing from the whole-block comparison.
  expected.params = globals->params;
  // The host's block starts as 0xA5 filler, so any field left unset shows.
  EXPECT_EQ(std::memcmp(globals, &expected, sizeof expected), 0);

  // Later requests reuse it.
  ASSERT_EQ(session.Call(kSelectorOptionsContinue), 0);
  EXPECT_EQ(session.stats.newHandleCalls, 1);
}

TEST_F(DispatchTest, NoHandleForStateBlock) {
  // The failure hits the first handle request alone, so the second request below can create the
  // block.
  session.faults.newHandleFailAt = 1;
  EXPECT_EQ(session.Call(kSelectorOptionsContinue), kErrNoMemory);
  EXPECT_EQ(session.dataSlot(), 0);
  EXPECT_EQ(SupportCallCount(kCallDeinitializePIExpressDialogs), 1);
  // The next request tries again.
  EXPECT_EQ(session.Call(kSelectorOptionsContinue), 0);
  EXPECT_NE(session.dataSlot(), 0);
}

// The key in native byte order gets the answer, while the same key byte-swapped is an unknown one.
// Both requests succeed; only queryAnswer tells them apart.
TEST_F(DispatchTest, PropertyQueryBothWaysRound) {
  session.params().queryKey = kQueryKeyFrot;
  EXPECT_EQ(session.Call(kSelectorPropertyQuery), 0);
  EXPECT_EQ(session.params().queryAnswer, kQueryAnswerFrot);
  session.params().queryKey = __builtin_bswap32(kQueryKeyFrot);
  // With 99 planted, the 0 expected below must have been written by the second query, not left
  // over.
  session.params().queryAnswer = 99;
  EXPECT_EQ(session.Call(kSelectorPropertyQuery), 0);
  EXPECT_EQ(session.params().queryAnswer, 0);
}

TEST_F(DispatchTest, InitPluginGlobalsFillsMasks) {
  PluginGlobals globals{};
  // Set beforehand to show that initialising also clears the flag on a block that was in use.
  globals.damageReported = 1;
  InitPluginGlobals(&globals);
  const uint8_t masks[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  EXPECT_EQ(std::memcmp(globals.bitMasks, masks, 8), 0);
  EXPECT_EQ(globals.damageReported, 0);
}

TEST(KeptInfoTest, CreatedOnceAndZeroed) {
  DirectHarness h;
  EXPECT_EQ(EnsureKeptInfo(&h.globals), 0);
  ASSERT_NE(h.session.params().keptInfo, nullptr);
  KeptInfo* info = GetKeptInfo(&h.globals);
  EXPECT_EQ(info->fileSize, 0u);
  EXPECT_EQ(info->headerOffset, 0);
  EXPECT_EQ(info->dataOffset, 0);
  EXPECT_EQ(info->paletteOffset, 0);
  // The marker would be lost if the second EnsureKeptInfo replaced the block or zeroed it again.
  info->paletteOffset = 77;
  EXPECT_EQ(EnsureKeptInfo(&h.globals), 0);
  EXPECT_EQ(GetKeptInfo(&h.globals)->paletteOffset, 77);
  EXPECT_EQ(h.session.stats.newHandleCalls, 1);
}

// The error is both returned and stored in globals.result, and keptInfo stays null rather than
// pointing at a half-made block.
TEST(KeptInfoTest, NoHandle) {
  DirectHarness h;
  h.session.faults.newHandleFailAt = 1;
  EXPECT_EQ(EnsureKeptInfo(&h.globals), kErrNoMemory);
  EXPECT_EQ(h.globals.result, kErrNoMemory);
  EXPECT_EQ(h.session.params().keptInfo, nullptr);
}

}  // namespace
