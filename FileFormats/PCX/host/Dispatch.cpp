/*
 * Routes each host request to its handler and holds the handlers simple enough to need no file
 * access. The handlers share one PluginGlobals: the dispatcher stores the parameter block and a
 * clean result there, the handler works on both, and the result is copied out to the host at the
 * end. InitPluginGlobals fills the fields that the dispatcher does not reset per request.
 */
#include "PluginGlobals.h"

void InitPluginGlobals(PluginGlobals* globals) {
  // Mask i has just bit i set, counted from the lowest: bitMasks[3] is 8.
  for (int i = 0; i < 8; ++i) globals->bitMasks[i] = static_cast<uint8_t>(1u << i);
  globals->damageReported = 0;
}

void DispatchSelector(int16_t selector, void* params, PluginGlobals* globals, int16_t* result) {
  // For About the block holds the AboutParams pointer; no handler reads it then.
  globals->params = static_cast<FormatParams*>(params);
  // Reset on each request, so an error from an earlier one is not reported again and a case
  // without a handler succeeds.
  globals->result = kNoError;

  switch (selector) {
    case kSelectorAbout:
      break;
    case kSelectorReadPrepare:
      ReadPrepare(globals);
      break;
    case kSelectorReadStart:
      ReadStart(globals);
      break;
    case kSelectorReadContinue:
      ReadContinue(globals);
      break;
    case kSelectorReadFinish:
      ReadFinish(globals);
      break;
    case kSelectorOptionsPrepare:
      OptionsPrepare(globals);
      break;
    case kSelectorOptionsStart:
      OptionsStart(globals);
      break;
    case kSelectorOptionsContinue:
      break;
    case kSelectorOptionsFinish:
      break;
    case kSelectorEstimatePrepare:
      EstimatePrepare(globals);
      break;
    case kSelectorEstimateStart:
      EstimateStart(globals);
      break;
    case kSelectorEstimateContinue:
      EstimateContinue(globals);
      break;
    case kSelectorEstimateFinish:
      EstimateFinish(globals);
      break;
    case kSelectorWritePrepare:
      WritePrepare(globals);
      break;
    case kSelectorWriteStart:
      WriteStart(globals);
      break;
    case kSelectorWriteContinue:
      WriteContinue(globals);
      break;
    case kSelectorWriteFinish:
      WriteFinish(globals);
      break;
    case kSelectorPropertyQuery:
      AnswerPropertyQuery(globals);
      break;
    // Succeeds with nothing done, unlike selector 17, which has no case and falls to the default.
    case kSelectorNoWork:
      break;
    default:
      globals->result = kErrBadRequest;
      break;
  }

  *result = globals->result;
}

void ReadPrepare(PluginGlobals* globals) { globals->params->memoryRequest = 0; }

void OptionsPrepare(PluginGlobals* globals) { globals->params->memoryRequest = 0; }

// Asks for no host memory and clears pixelData, so no pointer from an earlier request stays in the
// block.
void EstimatePrepare(PluginGlobals* globals) {
  globals->params->memoryRequest = 0;
  globals->params->pixelData = nullptr;
}

void WritePrepare(PluginGlobals* globals) {
  globals->params->memoryRequest = 0;
  globals->params->pixelData = nullptr;
}

void AnswerPropertyQuery(PluginGlobals* globals) {
  FormatParams* params = globals->params;
  // Any other key is answered with 0, and the result code stays kNoError.
  params->queryAnswer = params->queryKey == kQueryKeyFrot ? kQueryAnswerFrot : 0;
}
