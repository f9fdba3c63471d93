#!/usr/bin/python3
"""Checks the Windows support library and pcxhost.exe that ship: PLUGIN.dll
exports the plug-in's thirteen calls and the host's own few, pcxhost.exe
imports (delay-loaded) nothing else from it, and neither holds the tests' hooks.

check_support.py --support PLUGIN.dll --host pcxhost.exe

Exits 0 when everything holds and 1 with one line per failure.
"""
import argparse
import struct
import sys

import pefile

EXPORTS = {
    "FSRead", "FSWrite", "FSSetForkPosition", "FSGetForkSize",
    "NewPtr", "NewPtrClear", "DisposePtr", "BlockMoveData",
    "PIZStopAlert", "CenterWindow",
    "InitializePIExpressDialogs", "DeinitializePIExpressDialogs", "PIDMWinExpressDialog",
    "SupportOpenDiskFile", "SupportOpenMemoryFile", "SupportCloseFile", "SupportMemoryFileData",
    "SupportFileSize", "SupportAlertCount", "SupportAlertMessage", "SupportClearAlerts",
}
# What the tests' build of the support library and their host session add.
TEST_HOOKS = [b"SupportReset", b"SupportSetLogging", b"SupportLog", b"SupportCallCount", b"SupportCallSites",
              b"SupportCallRecord", b"SupportFailCall", b"SupportClearFaults", b"SupportLivePointers",
              b"SupportOpenFiles", b"SupportSetDialogInit", b"TestSession", b"HostFaults", b"HostStats"]


def delay_imports(pe, dll):
    """The names a program imports delay-loaded from dll. GNU ld leaves the
    delay-load directory's header entry empty, so the descriptor (attributes
    1, then the DLL name's address) is found where the name's address is."""
    data = pe.__data__
    names = set()
    at = data.find(dll.encode() + b"\0")
    while at >= 0:
        try:
            descriptor = data.find(struct.pack("<II", 1, pe.get_rva_from_offset(at)))
        except pefile.PEFormatError:
            descriptor = -1
        if descriptor >= 0:
            table = pe.get_offset_from_rva(struct.unpack_from("<8I", data, descriptor)[4])
            while True:
                thunk, = struct.unpack_from("<Q", data, table)
                table += 8
                if thunk == 0:
                    break
                names.add("#%d" % (thunk & 0xFFFF) if thunk >> 63 else
                          pe.get_string_at_rva((thunk & 0x7FFFFFFF) + 2).decode())
        at = data.find(dll.encode() + b"\0", at + 1)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--support", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()
    failures = []

    support = pefile.PE(args.support)
    directory = getattr(support, "DIRECTORY_ENTRY_EXPORT", None)
    exported = {s.name.decode() for s in directory.symbols if s.name} if directory is not None else set()
    if exported != EXPORTS:
        failures.append("PLUGIN.dll exports %s besides and lacks %s" %
                        (sorted(exported - EXPORTS), sorted(EXPORTS - exported)))

    host = pefile.PE(args.host)
    imported = set()
    for entry in getattr(host, "DIRECTORY_ENTRY_IMPORT", []):
        if entry.dll.decode().lower() == "plugin.dll":
            imported |= {i.name.decode() if i.name else "#%d" % i.ordinal for i in entry.imports}
    # pcxhost.exe loads the support library itself, from its own folder.
    imported |= delay_imports(host, "PLUGIN.dll")
    if not imported:
        failures.append("pcxhost.exe imports nothing from PLUGIN.dll")
    if imported - EXPORTS:
        failures.append("pcxhost.exe imports from PLUGIN.dll %s" % sorted(imported - EXPORTS))

    for path in (args.support, args.host):
        with open(path, "rb") as f:
            data = f.read()
        for hook in TEST_HOOKS:
            if hook in data:
                failures.append("%s holds %s" % (path, hook.decode()))

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("%s and %s: no test hooks" % (args.support, args.host))
    return 0


if __name__ == "__main__":
    sys.exit(main())
