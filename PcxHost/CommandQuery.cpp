// pcxhost query: the module's property query.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Help.h"
#include "Messages.h"
#include "Options.h"
#include "HostSession.h"

// The key has to be in the session's parameters before the call, and the answer is read back from
// the same parameters afterwards. It is printed only for result 0; any other result is reported by
// number with exit status 1.
int CommandQuery(const CommandContext& context) {
  CommandOptions options;
  std::string error;
  if (!ParseOptions(context.args, 0, options, error)) return UsageError("query", error);
  if (options.help) {
    std::fputs(CommandHelp("query"), stdout);
    return 0;
  }
  if (!options.files.empty()) return UsageError("query", "query takes no files");
  HostSession session(context.entry);
  session.params().queryKey = kQueryKeyFrot;
  const int16_t result = session.Call(kSelectorPropertyQuery);
  if (result != 0) {
    SayFailure("property query failed (" + std::to_string(result) + ")");
    return 1;
  }
  std::printf("property query 'frot': %d\n", session.params().queryAnswer);
  return 0;
}
