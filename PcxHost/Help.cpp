/*
 * Builds the words pcxhost prints about its own use from fixed texts, put together by joining
 * string literals, with macros choosing the wording for PNG support and for Windows. CommandHelp
 * looks up a command's text, UsageLine cuts the usage lines off its front, and UsageError prints
 * those after a failure line and gives the exit status. GeneralHelp joins its text at run time,
 * because the example cause in it comes from ResultText.
 */
#include "Help.h"

#include <cstdio>

#include "HostRecords.h"
#include "Messages.h"
#include "PcxInput.h"

namespace {

#if PCX_HAVE_PNG
// These macros are bare string literals so that they join with their neighbours in the help texts.
// This one has no space at either end and must read well after "a", since the save texts supply
// both.
#define PCX_HELP_TYPES "PNG or netpbm (.pam .ppm .pgm .pbm)"
// Whole lines, the last newline included, because the open help puts it between two lines of its
// own.
#define PCX_HELP_OUT_TYPES                                                     \
  "OUT's extension chooses the type: .png, or the binary netpbm forms .pam,\n" \
  ".ppm, .pgm and .pbm; --to TYPE chooses it where the name cannot.\n"
// Empty rather than undefined, so that the general help can name it in every build without a test
// there.
#define PCX_HELP_PNG_NOTE ""
#else
#define PCX_HELP_TYPES "netpbm (.pam .ppm .pgm .pbm)"
#define PCX_HELP_OUT_TYPES                                                       \
  "OUT's extension chooses the type: the binary netpbm forms .pam, .ppm, .pgm\n" \
  "and .pbm; --to TYPE chooses it where the name cannot.\n"
// The second newline keeps a blank line before the command list once the note is put in.
#define PCX_HELP_PNG_NOTE "This build has no PNG support: it reads and writes netpbm images only.\n\n"
#endif

#if defined(_WIN32)
// No full stop or newline at the end: the about help adds a full stop and a newline, the general
// help only a newline.
#define PCX_HELP_ABOUT "run the About request, which shows the About box"
#else
#define PCX_HELP_ABOUT "run the About request and print the About box's texts"
#endif

// The usage lines come first and a blank line ends them, here and in each other command's text,
// because UsageLine cuts at that blank line. The type names repeat those FormatByName takes, so a
// change there needs one here.
const char kOpenHelp[] =
    "usage: pcxhost open IN.pcx OUT [--to TYPE] [--page N] [--strict] [-n] [-q] [-v]\n"
    "       pcxhost open IN.pcx... --out-dir DIR [--to TYPE] [--page N] [-j N] [--strict] [-n] [-q] [-v]\n"
    "\n"
    "Reads PCX files through the plug-in and writes each as an image.\n" PCX_HELP_OUT_TYPES
    "A DCX file (PCX pages in one file, known by its content) writes each page,\n"
    "OUT-1, OUT-2, ... (OUT for a one-page file), or with --page N that page to\n"
    "OUT; each page opens as a PCX file of its own, its warnings naming it.\n"
    "'-' as IN reads standard input; '-' as OUT writes to standard output (PAM\n"
    "unless --to says otherwise).\n"
    "With --out-dir, every IN becomes DIR/NAME.png (or the --to type), spread over\n"
    "-j N workers (default: one a core); a file that fails is reported and the\n"
    "others go on; a summary line ends the run.\n"
    "A damaged file opens with what could be read and one warning; with --strict\n"
    "it is a failure and nothing is written.\n"
    "  --to TYPE         png, pam, ppm, pgm or pbm\n"
    "  --page N          a DCX file's page N only (from 1)\n"
    "  --out-dir DIR     write each output into DIR (a DCX file's pages as\n"
    "                    DIR/NAME-N)\n"
    "  -j, --jobs N      workers for --out-dir\n"
    "  --strict          a damaged file (or page) fails\n"
    "  -n, --no-clobber  refuse any target that exists\n"
    "  -q, --quiet       no status lines or warnings\n"
    "  -v, --verbose     the time each file took\n";

// The text holds a bare percent sign, so it must be printed as data and never as a printf format.
// The mode names are also tested one by one in the option parser, and the limit of 1023 pages is
// the bound it puts on --page; keep them in step.
const char kSaveHelp[] =
    "usage: pcxhost save IN OUT.pcx [--mode MODE] [--force] [-n] [-q] [-v]\n"
    "       pcxhost save IN... --out-dir DIR [--mode MODE] [-j N] [-n] [-q] [-v]\n"
    "       pcxhost save IN... --dcx OUT.dcx [--mode MODE] [--force] [-n] [-q] [-v]\n"
    "\n"
    "Saves a " PCX_HELP_TYPES
    " image as a PCX file through the\n"
    "plug-in's whole save sequence. '-' as IN reads standard input; '-' as OUT\n"
    "writes the PCX file to standard output. With --out-dir, every IN becomes\n"
    "DIR/NAME.pcx, spread over -j N workers. With --dcx, the INs become the pages\n"
    "of one DCX file, each saved as a PCX file (at most 1023); a page that fails\n"
    "leaves nothing written.\n"
    "  --mode MODE       auto (default): 1-bit gray or PBM -> bitmap, other gray ->\n"
    "                    grayscale, palette -> indexed, RGB -> rgb; bitmap: a 50%\n"
    "                    threshold of luminance; grayscale: by luminance; indexed:\n"
    "                    at most 256 colours; rgb\n"
    "  -f, --force       write OUT even when its name says another image type\n"
    "                    (.png, .ppm, ...)\n"
    "  --out-dir DIR     write each output into DIR\n"
    "  --dcx OUT.dcx     write every IN as a page of one DCX file\n"
    "  -j, --jobs N      workers for --out-dir\n"
    "  -n, --no-clobber  refuse any target that exists\n"
    "  -q, --quiet       no status lines or warnings\n"
    "  -v, --verbose     the time each file took\n"
    "16-bit samples are reduced to 8 bits and alpha is dropped, each said once.\n";

const char kInfoHelp[] =
    "usage: pcxhost info IN.pcx... [--json]\n"
    "\n"
    "Prints each file's header fields and what the plug-in made of them (colour\n"
    "mode, layout, size, resolution, palette source), one 'key: value' a line, a\n"
    "blank line between files. A DCX file gives its page count, then each page's\n"
    "fields. A file that is not PCX gets one error line naming what it is.\n"
    "  --json            one JSON object a file (an array for several); a file\n"
    "                    that fails in any way has an \"error\" member. A name\n"
    "                    that is not UTF-8 shows U+FFFD for each byte that is\n"
    "                    not, and \"file_bytes\" gives its bytes, two hex digits each;\n"
    "                    a DCX file's pages are a \"pages\" array of such objects\n";

// Even so short a help keeps the blank line after its usage line; without it UsageLine would
// return the description as well.
const char kAboutHelp[] = "usage: pcxhost about\n\n" PCX_HELP_ABOUT ".\n";
const char kQueryHelp[] = "usage: pcxhost query\n\nAsks the module's property query ('frot') and prints the answer.\n";
const char kVersionHelp[] = "usage: pcxhost version\n\nPrints pcxhost's version (also pcxhost --version).\n";
const char kHelpHelp[] = "usage: pcxhost help [COMMAND]\n\nPrints the help of pcxhost or of one command.\n";

// Ends inside an open quotation mark, since the text of kErrBadFile and then kGeneralHelpEnd
// follow it. The percent sign in the shell loop makes it unfit as a printf format. A command added
// to this list also needs its line in CommandHelp and its name in UsageLine's general line.
const char kGeneralHelp[] =
    "usage: pcxhost [--module PATH] COMMAND ARGS\n"
    "\n"
    "pcxhost loads the PCX plug-in module and runs its requests, as a host would.\n"
    "\n" PCX_HELP_PNG_NOTE
    "Commands:\n"
    "  open IN.pcx OUT   read a PCX file and write OUT: .png, .pam, .ppm, .pgm or\n"
    "                    .pbm by its extension or --to; '-' writes PAM to standard\n"
    "                    output. A damaged file opens with what could be read and\n"
    "                    one warning on standard error (--strict: it fails).\n"
    "  open IN.pcx... --out-dir DIR [--to TYPE] [-j N]\n"
    "                    many files at once, DIR/NAME.png each, on every core\n"
    "  open IN.dcx OUT [--page N]\n"
    "                    a DCX file's pages, OUT-1, OUT-2, ..., or page N to OUT\n"
    "  info IN.pcx... [--json]\n"
    "                    the header's fields and what the plug-in made of them\n"
    "  save IN OUT.pcx [--mode auto|bitmap|grayscale|indexed|rgb]\n"
    "                    save a " PCX_HELP_TYPES
    " image as a PCX file\n"
    "  save IN... --out-dir DIR [--mode MODE] [-j N]\n"
    "                    many files at once, DIR/NAME.pcx each\n"
    "  save IN... --dcx OUT.dcx [--mode MODE]\n"
    "                    one DCX file, a PCX page each IN\n"
    "  about             " PCX_HELP_ABOUT
    "\n"
    "  query             ask the module's property query ('frot') and print the answer\n"
    "  version           print pcxhost's version\n"
    "  help [COMMAND]    this text, or a command's own (also COMMAND --help)\n"
    "\n"
    "Options:\n"
    "  --module PATH     load this plug-in module instead of the one beside pcxhost\n"
    "  -q, --quiet       no status lines or warnings; failures are still said\n"
    "  -v, --verbose     the time each file took\n"
    "  -n, --no-clobber  (open, save) refuse any target that exists\n"
    "  --to TYPE, --out-dir DIR, -j N, --page N, --dcx FILE, --strict, --force,\n"
    "  --json            the commands' own: pcxhost help COMMAND\n"
    "  --help            show this text\n"
    "  --version         print pcxhost's version\n"
    "\n"
    "Files: '-' as an input reads standard input (a pipe too); '-' as an output\n"
    "writes standard output. Outputs are written beside the target and take its\n"
    "name only once whole, so a failed or interrupted run leaves it as it was; a\n"
    "symbolic link is written through (the file it names is replaced, the link\n"
    "stays); a FIFO or device is written to directly; /dev/stdout, /dev/stderr,\n"
    "/dev/fd/N and /proc/self/fd/N are written to that descriptor where it stands,\n"
    "never replaced or truncated; a target that is one of the inputs is refused;\n"
    "-n refuses any target that exists, also one made during the run; a replaced\n"
    "file keeps its permissions. A stream input ('-', a pipe, a device) is refused\n"
    "at its first bytes when they are not an image, and read only as far as the\n"
    "largest file can be (a PCX file: 2 GiB).\n"
    "\n"
    "Standard output carries only data (image bytes for '-', info's text); status\n"
    "lines, warnings and failures go to standard error, one line each. A progress\n"
    "bar is drawn there on a terminal for large images and for batches.\n"
    "\n"
    "Examples:\n"
    "  pcxhost open photo.pcx photo.png\n"
    "  pcxhost open scan.pcx - --to png | display -\n"
    "  cat in.pcx | pcxhost open - - | pamscale 0.5 > half.pam\n"
    "  pcxhost open pictures/*.pcx --out-dir converted      # a whole folder, every core\n"
    "  pcxhost save picture.png picture.pcx --mode indexed\n"
    "  pcxhost save shots/*.png --out-dir pcx -j 4\n"
    "  pcxhost open fax.dcx page.png                      # page-1.png, page-2.png, ...\n"
    "  pcxhost save scan1.png scan2.png --dcx fax.dcx\n"
    "  pcxhost info --json a.pcx b.pcx\n"
    "  for f in *.pcx; do pcxhost open \"$f\" \"${f%.pcx}.png\" || break; done\n"
    "\n"
    "Exit status: 0 all done, 1 any file failed (one line on standard error names\n"
    "the file and the cause, e.g. '";
// The example cause is the one a broken file gets, its number the constant's.
const char kGeneralHelpEnd[] =
    "'), 2 usage,\n"
    "128 + N when ended by signal N (130 for Ctrl-C).\n";

}  // namespace

// The joined text is a function static: built on the first call, shared by later ones and alive
// until the program ends, so the pointer stays valid and is not the caller's to free.
const char* GeneralHelp() {
  static const std::string text = kGeneralHelp + ResultText(kErrBadFile) + kGeneralHelpEnd;
  return text.c_str();
}

// Compares whole words, case included, so Open or an empty string gives nullptr. What it returns
// otherwise is a constant array that nobody frees. A command without a line here gets the general
// usage line from UsageLine.
const char* CommandHelp(const std::string& command) {
  if (command == "open") return kOpenHelp;
  if (command == "save") return kSaveHelp;
  if (command == "info") return kInfoHelp;
  if (command == "about") return kAboutHelp;
  if (command == "query") return kQueryHelp;
  if (command == "version") return kVersionHelp;
  if (command == "help") return kHelpHelp;
  return nullptr;
}

std::string UsageLine(const std::string& command) {
  const char* help = CommandHelp(command);
  // Tested before the text is made into a string, since a std::string cannot be built from a null
  // pointer.
  if (help == nullptr)
    return "usage: pcxhost [--module PATH] open|info|save|about|query|version|help ARGS (pcxhost --help)\n";
  const std::string text = help;
  // The usage lines are the help's first lines, up to the blank one.
  const size_t end = text.find("\n\n");
  // end is the first of the two newlines, and end + 1 keeps that one. For about it is 20, so 21
  // characters remain, "usage: pcxhost about" and its newline, and the hint "(pcxhost help about)"
  // follows on a line of its own.
  return text.substr(0, end == std::string::npos ? text.size() : end + 1) + "(pcxhost help " + command + ")\n";
}

// what is given without the program's name, which SayFailure puts in front. SayFailure ignores
// quiet and the usage goes straight to stderr, so -q hides neither.
int UsageError(const std::string& command, const std::string& what) {
  // With an empty what, the usage stands alone.
  if (!what.empty()) SayFailure(what);
  std::fputs(UsageLine(command).c_str(), stderr);
  // The exit status that the general help lists for usage errors.
  return 2;
}
