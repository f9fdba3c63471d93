#!/usr/bin/python3
"""Checks the built Windows module from its file, as a host's loader sees it:
its exports, its imports and its resource directory.

check_module.py --module PCX.dll --resources DIR --texts ModuleTexts.h [--all-thirteen]

DIR holds the generated PIPL.bin, PIMI.bin, HXQF.bin and EXVW.bin. Exits 0
when everything holds and 1 with one line per failure. --all-thirteen checks
only that every support function is imported; it exits 77 when the only ones
missing are those the reading requests use, in a module that does not carry
those requests yet.
"""
import argparse
import os
import re
import struct
import sys

import pefile

SUPPORT_FUNCTIONS = [
    "FSRead", "FSWrite", "FSSetForkPosition", "FSGetForkSize",
    "NewPtr", "NewPtrClear", "DisposePtr", "BlockMoveData",
    "PIZStopAlert", "CenterWindow",
    "InitializePIExpressDialogs", "DeinitializePIExpressDialogs", "PIDMWinExpressDialog",
]
# Used by reading alone; the damaged-file alert's text comes with them.
READING_FUNCTIONS = {"FSGetForkSize", "PIZStopAlert"}
READING_MARK = b"$$$/TarselPlugin/PCX/Damaged="

# Libraries every Windows installation carries. The compiler's own runtime
# DLLs (libstdc++, libgcc, winpthread) are not among them.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll",
               "comctl32.dll", "shell32.dll", "ole32.dll", "ucrtbase.dll"}

LANG_EN_US = 0x0409
RT_DIALOG, RT_STRING, RT_VERSION = 5, 6, 16

WS_POPUP, DS_MODALFRAME, DS_SETFONT = 0x80000000, 0x80, 0x40
WS_CHILD, WS_VISIBLE, WS_GROUP, SS_CENTER = 0x40000000, 0x10000000, 0x00020000, 0x1
STATIC_CLASS = 0x0082
DAMAGED_MESSAGE = ("$$$/FileFormatPCX/String1000/damagedfile=The file appears to be damaged or incomplete!"
                   "  It will be opened as is.")


class Checks:
    def __init__(self):
        self.failures = []
        self.pending = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def read_texts(path):
    """The string macros of the module's text header, with one macro naming another resolved."""
    raw = {}
    with open(path, encoding="ascii") as header:
        for line in header:
            match = re.match(r'#define\s+(PCX_\w+)\s+(.+?)\s*$', line)
            if match:
                raw[match.group(1)] = match.group(2)
    texts = {}
    for name, value in raw.items():
        while value in raw:
            value = raw[value]
        if value.startswith('"') and value.endswith('"'):
            texts[name] = value[1:-1]
        else:
            texts[name] = value
    return texts


def wide(text):
    return text.encode("utf-16-le") + b"\0\0"


def align4(data):
    return data + b"\0" * (-len(data) % 4)


def expected_dialog(texts):
    """The About box's standard template, built from its declared values."""
    lines = ["PCX Format", texts["PCX_LEGAL_TEXT"], texts["PCX_VERSION_TEXT"],
             "A plug-in image format module that reads and writes", "images in PCX format."]
    boxes = [(5, 10, 115, 12), (5, 25, 115, 12), (5, 40, 115, 12), (5, 60, 115, 16), (5, 76, 115, 8)]
    out = struct.pack("<IIH4h", WS_POPUP | DS_MODALFRAME | DS_SETFONT, 0, len(lines), 0, 0, 125, 92)
    out += struct.pack("<HH", 0, 0) + wide("")  # no menu, the standard class, no title
    out += struct.pack("<H", 8) + wide("MS Sans Serif")
    for text, (x, y, cx, cy) in zip(lines, boxes):
        out = align4(out)
        out += struct.pack("<II4hH", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, 0, x, y, cx, cy, 0xFFFF)
        out += struct.pack("<HH", 0xFFFF, STATIC_CLASS) + wide(text) + struct.pack("<H", 0)
    return out


def check_exports(pe, checks):
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if not checks.expect(directory is not None, "the module has no export directory"):
        return
    names = sorted(s.name.decode() for s in directory.symbols if s.name)
    checks.expect(len(directory.symbols) == 2 and names == ["AboutDlgProc", "PluginMain"],
                  "exports are %s, not exactly PluginMain and AboutDlgProc" %
                  [s.name.decode() if s.name else "#%d" % s.ordinal for s in directory.symbols])


def check_imports(pe, checks, sections_without_resources, all_thirteen):
    checks.expect(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "the module has delay-loaded imports")
    support = None
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode()
        if dll.lower() == "plugin.dll":
            checks.expect(support is None, "PLUGIN.dll is imported twice")
            support = entry
        else:
            checks.expect(dll.lower() in SYSTEM_DLLS, "imports from %s, which is no system DLL" % dll)
    if not checks.expect(support is not None, "nothing is imported from PLUGIN.dll"):
        return
    by_name = [i.name.decode() for i in support.imports if i.name]
    checks.expect(len(by_name) == len(support.imports),
                  "PLUGIN.dll imports by ordinal: %s" % [i.ordinal for i in support.imports if not i.name])
    strangers = sorted(set(by_name) - set(SUPPORT_FUNCTIONS))
    checks.expect(not strangers, "imports from PLUGIN.dll beyond the thirteen: %s" % strangers)
    checks.expect(len(by_name) == len(set(by_name)), "a support function is imported twice")
    missing = [f for f in SUPPORT_FUNCTIONS if f not in by_name]
    if not missing:
        return
    if not all_thirteen:
        print("note: not imported: %s" % ", ".join(missing))
        return
    reading_absent = READING_MARK not in sections_without_resources
    if reading_absent and set(missing) <= READING_FUNCTIONS:
        checks.pending.append("not imported yet, for the reading requests the module does not carry yet: %s" %
                              ", ".join(missing))
    else:
        checks.failures.append("support functions not imported: %s" % ", ".join(missing))


def resource_leaves(pe):
    """(type, id, language) -> bytes, with named types as strings."""
    leaves = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return leaves, []
    problems = []
    for kind in root.entries:
        type_key = str(kind.name) if kind.name is not None else kind.id
        for item in kind.directory.entries:
            if item.name is not None:
                problems.append("resource %s is named %r, not numbered" % (type_key, str(item.name)))
                continue
            for language in item.directory.entries:
                data = language.data.struct
                leaves[(type_key, item.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    return leaves, problems


def check_string_table(block, checks):
    strings = []
    offset = 0
    for _ in range(16):
        if not checks.expect(offset + 2 <= len(block), "string block 63 ends early"):
            return
        (count,) = struct.unpack_from("<H", block, offset)
        offset += 2
        strings.append(block[offset:offset + 2 * count].decode("utf-16-le"))
        offset += 2 * count
    checks.expect(block[offset:].strip(b"\0") == b"", "string block 63 has bytes past its sixteen strings")
    # Block 63 holds ids 992 to 1007.
    checks.expect(strings[8] == DAMAGED_MESSAGE, "string 1000 is %r" % strings[8])
    checks.expect(all(s == "" for i, s in enumerate(strings) if i != 8), "string block 63 holds more than 1000")


def check_version(pe, module_name, texts, checks):
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    if not checks.expect(fixed is not None, "no version block"):
        return
    major, minor, patch, build = (int(texts["PCX_VERSION_" + p]) for p in ("MAJOR", "MINOR", "PATCH", "BUILD"))
    ms, ls = major << 16 | minor, patch << 16 | build
    for field, value in [("FileVersionMS", ms), ("FileVersionLS", ls), ("ProductVersionMS", ms),
                         ("ProductVersionLS", ls), ("FileFlagsMask", 0x3F), ("FileFlags", 0), ("FileOS", 4),
                         ("FileType", 2), ("FileSubtype", 0), ("FileDateMS", 0), ("FileDateLS", 0)]:
        checks.expect(getattr(fixed, field) == value, "version %s is %#x, not %#x" % (field, getattr(fixed, field), value))
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables.extend(info.StringTable)
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                translations.extend(v.decode() if isinstance(v, bytes) else v for v in var.entry.values())
    if not checks.expect(len(tables) == 1, "%d string tables in the version block, not one" % len(tables)):
        return
    checks.expect(tables[0].LangID.upper() == b"040904B0", "version strings are for %r" % tables[0].LangID)
    expected = [("CompanyName", texts["PCX_MAKER_TEXT"]), ("FileDescription", texts["PCX_DESCRIPTION_TEXT"]),
                ("FileVersion", texts["PCX_VERSION_TEXT"]), ("InternalName", "PCX"),
                ("LegalCopyright", texts["PCX_LEGAL_TEXT"]), ("OriginalFilename", module_name),
                ("ProductName", texts["PCX_HOST_PRODUCT_TEXT"]), ("ProductVersion", texts["PCX_VERSION_TEXT"])]
    found = [(k.decode(), v.decode()) for k, v in tables[0].entries.items()]
    checks.expect(found == expected, "version strings are %s, not %s" % (found, expected))
    checks.expect(translations == ["0x0409 0x04b0"], "translations are %s" % translations)


def check_resources(pe, args, texts, checks):
    leaves, problems = resource_leaves(pe)
    for problem in problems:
        checks.failures.append(problem)

    def generated(name):
        with open(os.path.join(args.resources, name), "rb") as f:
            return f.read()

    expected = {
        ("PIPL", 16000): generated("PIPL.bin"),
        ("PIMI", 1): generated("PIMI.bin"),
        ("_HXQF", 1): generated("HXQF.bin"),
        ("EXVW", 16000): generated("EXVW.bin"),
        (RT_DIALOG, 16000): expected_dialog(texts),
        (RT_STRING, 63): None,
        (RT_VERSION, 1): None,
    }
    checks.expect(len(expected["PIPL", 16000]) == 446, "PIPL.bin is %d bytes" % len(expected["PIPL", 16000]))
    checks.expect(len(expected["PIMI", 1]) == 80, "PIMI.bin is %d bytes" % len(expected["PIMI", 1]))
    present = sorted(leaves, key=str)
    checks.expect(len(leaves) == 7 and {(t, i) for t, i, _ in leaves} == set(expected),
                  "resources are %s, not exactly the seven" % present)
    for (kind, ident, language), data in leaves.items():
        checks.expect(language == LANG_EN_US, "resource %s %d is in language %#06x" % (kind, ident, language))
        want = expected.get((kind, ident))
        if want is not None:
            checks.expect(data == want, "resource %s %d differs from what was declared (%d bytes, %d expected)" %
                          (kind, ident, len(data), len(want)))
        elif (kind, ident) == (RT_STRING, 63):
            check_string_table(data, checks)
    if (RT_VERSION, 1) in {(t, i) for t, i, _ in leaves}:
        check_version(pe, os.path.basename(args.module), texts, checks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--texts", required=True)
    parser.add_argument("--all-thirteen", action="store_true")
    args = parser.parse_args()

    texts = read_texts(args.texts)
    pe = pefile.PE(args.module)
    checks = Checks()
    checks.expect(pe.FILE_HEADER.Machine == 0x8664, "machine is %#x, not x86-64" % pe.FILE_HEADER.Machine)
    checks.expect(pe.FILE_HEADER.Characteristics & 0x2000, "the file is not a DLL")
    code_and_data = b"".join(s.get_data() for s in pe.sections if not s.Name.startswith(b".rsrc"))
    if args.all_thirteen:
        check_imports(pe, checks, code_and_data, True)
        checks.failures = [f for f in checks.failures if f.startswith("support functions not imported")]
    else:
        check_exports(pe, checks)
        check_imports(pe, checks, code_and_data, False)
        check_resources(pe, args, texts, checks)

    for failure in checks.failures:
        print("FAIL:", failure)
    for note in checks.pending:
        print("PENDING:", note)
    if checks.failures:
        return 1
    if checks.pending:
        return 77
    print("%s: %s" % (args.module, "imports every support function" if args.all_thirteen
                      else "exports, imports and resources as declared"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
