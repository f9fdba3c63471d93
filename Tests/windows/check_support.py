#!/usr/bin/python3
"""Checks the Windows support library and pcxhost.exe that ship: PLUGIN.dll
exports the plug-in's thirteen calls and the host's own few, pcxhost.exe
imports nothing else from it, and neither holds the tests' hooks.

check_support.py --support PLUGIN.dll --host pcxhost.exe

Exits 0 when everything holds and 1 with one line per failure.
"""
import argparse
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
