#!/usr/bin/python3
"""The Windows zip as a user gets it.

check_windows_zip.py --zip ZIP --version V --source DIR --unstripped PCX.dll
    --support-dir DIR --reference PCXHOST --samples DIR --work DIR
    --check-module WORD... --run-windows WORD...

Each --check-module word, in order, makes the module check's command without
its --module; each --run-windows word the command that runs a Windows program.

It holds exactly the plug-in, the licence, the changelog and the install
notes at its top, and in pcxhost\ pcxhost.exe, the stand-in PLUGIN.dll and a
copy of the plug-in; its PCX.dll has no debug sections and is otherwise the
built module byte for byte (so its resources and exports are untouched), and
still reads as declared; the unpacked pcxhost\pcxhost.exe runs under Wine
from another folder, with nothing on the search path, and makes what the
build machine's pcxhost makes (with --png-corpus: every file of a corpus of
every PNG kind saved to PCX as a batch on every core and one file a call,
and the PCX files opened to PNG as a batch, each the Linux pcxhost's bytes);
it takes the support library from its own folder only, never the current
folder or the search path.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pefile

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def sections(pe):
    """Section names, the long ones ("/N") looked up in the COFF string table."""
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    found = {}
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        if name.startswith("/") and name[1:].isdigit():
            start = strings + int(name[1:])
            name = pe.__data__[start:pe.__data__.find(b"\0", start)].decode()
        found[name] = section.get_data()
    return found


def resource_leaves(pe):
    leaves = {}

    def walk(entry, path):
        if hasattr(entry, "directory"):
            for child in entry.directory.entries:
                walk(child, path + [child.name.string if child.name else child.id])
        else:
            data = entry.data.struct
            leaves[tuple(str(p) for p in path)] = pe.get_data(data.OffsetToData, data.Size)

    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        walk(entry, [entry.name.string if entry.name else entry.id])
    return leaves


def exports(pe):
    found = []
    for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        # The exported function's first bytes, so a moved or changed body shows.
        found.append((symbol.name, symbol.ordinal, symbol.address, pe.get_data(symbol.address, 64)))
    return found


def check_module_file(packed, unstripped):
    small, full = pefile.PE(packed), pefile.PE(unstripped)
    kept, built = sections(small), sections(full)
    debug = [name for name in kept if "debug" in name]
    expect(not debug, "the packed PCX.dll still has debug sections %s" % debug)
    expect(any(n.startswith(".debug") for n in built), "the built PCX.dll has no debug sections to strip")
    expect(small.FILE_HEADER.NumberOfSymbols == 0,
           "the packed PCX.dll keeps a symbol table")
    for name, data in built.items():
        if name.startswith(".debug"):
            continue
        expect(kept.get(name) == data, "section %s differs from the built module's" % name)
    expect(set(kept) <= set(built), "the packed PCX.dll gained sections %s" % sorted(set(kept) - set(built)))
    packed_resources, built_resources = resource_leaves(small), resource_leaves(full)
    expect(len(packed_resources) == 7, "the packed PCX.dll has %d resources, not seven" % len(packed_resources))
    expect(packed_resources == built_resources, "the packed PCX.dll's resources differ from the built module's")
    packed_exports = exports(small)
    expect([e[0] for e in packed_exports] == [b"AboutDlgProc", b"PluginMain"],
           "the packed PCX.dll exports %s" % [e[0] for e in packed_exports])
    expect(packed_exports == exports(full), "the packed PCX.dll's exports differ from the built module's")
    expect(os.path.getsize(packed) * 2 < os.path.getsize(unstripped),
           "the packed PCX.dll is %d bytes, the built one %d" % (os.path.getsize(packed), os.path.getsize(unstripped)))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check_runs(args, folder):
    """The packed pcxhost.exe and PCX.dll against the Linux reference."""
    env = dict(os.environ)
    env.pop("WINEPATH", None)
    work = os.path.join(args.work, "runs")
    os.makedirs(work)
    program = os.path.join(folder, "pcxhost", "pcxhost.exe")

    def windows(*argv, program=program, env=env, cwd=work):
        # Files, not pipes: Wine's server and services may keep a pipe open
        # long after the program has ended.
        for attempt in (1, 2):
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                done = subprocess.run(args.run_windows + [program] + list(argv), stdout=out, stderr=err,
                                      stdin=subprocess.DEVNULL, env=env, cwd=cwd, timeout=300)
                out.seek(0)
                err.seek(0)
                done = subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())
            # pcxhost says why whenever it fails: a failure without a word is
            # Wine's (a busy machine's server, now and then), tried once more.
            if done.returncode == 0 or done.stderr.strip():
                break
        return done

    def reference(*argv, cwd=work):
        return subprocess.run([args.reference] + list(argv), capture_output=True, cwd=cwd, timeout=300)

    done = windows("--version")
    expect(done.returncode == 0 and done.stdout.replace(b"\r\n", b"\n") == b"pcxhost %s\n" % args.version.encode(),
           "pcxhost.exe --version said %r (exit %d) %s" % (done.stdout, done.returncode, done.stderr.decode()))
    done = windows("about")
    expect(done.returncode in (0, 1), "pcxhost.exe about: exit %d" % done.returncode)
    sample = os.path.join(args.samples, "planar4.pcx")
    for side, call in (("windows", windows), ("linux", reference)):
        # PNG too: each side's PNG differs in its bytes (zlib against
        # libdeflate) but not in its pixels, so the PCX saved from it does not.
        for argv in (["open", sample, side + ".ppm"], ["save", side + ".ppm", side + ".pcx", "--mode", "indexed"],
                     ["open", sample, side + ".png"], ["save", side + ".png", side + "-png.pcx", "--mode", "indexed"]):
            done = call(*argv)
            expect(done.returncode == 0, "%s: %s failed (exit %d): %s" % (side, " ".join(argv), done.returncode,
                                                                          done.stderr.decode()))
    checked = subprocess.run(["pngcheck", os.path.join(work, "windows.png")], capture_output=True)
    expect(checked.returncode == 0, "pngcheck on pcxhost.exe's PNG: %s" % checked.stdout.decode(errors="replace"))
    for extension in (".ppm", ".pcx", "-png.pcx"):
        paths = [os.path.join(work, side + extension) for side in ("windows", "linux")]
        if expect(all(os.path.exists(p) for p in paths), "no %s from one side" % extension):
            with open(paths[0], "rb") as f, open(paths[1], "rb") as g:
                expect(f.read() == g.read(), "the packed pcxhost.exe made another %s than pcxhost" % extension)
    done = windows("info", sample)
    expected = reference("info", sample)
    expect(done.returncode == 0 and done.stdout.replace(b"\r\n", b"\n") == expected.stdout,
           "pcxhost.exe info differs from pcxhost's")
    done = windows("--module", windows_path(os.path.join(folder, "PCX.dll")), "open", sample, "top.ppm")
    expect(done.returncode == 0, "pcxhost.exe --module with the top PCX.dll failed: %s" % done.stderr.decode())
    if expect(os.path.exists(os.path.join(work, "top.ppm")), "no top.ppm"):
        with open(os.path.join(work, "top.ppm"), "rb") as f, open(os.path.join(work, "linux.ppm"), "rb") as g:
            expect(f.read() == g.read(), "pcxhost.exe with the top PCX.dll made another image")

    if args.png_corpus:
        check_corpus(args, windows, reference, work)

    # A copy of the folder without its PLUGIN.dll, the build's stand-in in
    # the current folder and on the search path: the program refuses to run
    # rather than take either.
    bare = os.path.join(args.work, "bare")
    shutil.copytree(os.path.join(folder, "pcxhost"), bare)
    os.remove(os.path.join(bare, "PLUGIN.dll"))
    shutil.copy(os.path.join(args.support_dir, "PLUGIN.dll"), work)
    searched = dict(env, WINEPATH=windows_path(args.support_dir))
    done = windows("open", sample, "bare.ppm", program=os.path.join(bare, "pcxhost.exe"), env=searched)
    expect(done.returncode == 1 and b"support library" in done.stderr,
           "pcxhost.exe without its own PLUGIN.dll: exit %d, %s" % (done.returncode, done.stderr.decode()))
    expect(not os.path.exists(os.path.join(work, "bare.ppm")), "pcxhost.exe ran on another folder's PLUGIN.dll")


def same_folders(what, windows_dir, linux_dir):
    names = sorted(os.listdir(linux_dir))
    expect(names and sorted(os.listdir(windows_dir)) == names,
           "%s: pcxhost.exe made %d files, pcxhost %d" % (what, len(os.listdir(windows_dir)), len(names)))
    differ = []
    for name in names:
        path = os.path.join(windows_dir, name)
        with open(os.path.join(linux_dir, name), "rb") as f:
            if not os.path.exists(path) or open(path, "rb").read() != f.read():
                differ.append(name)
    expect(not differ, "%s: %d files differ from pcxhost's, such as %s" % (what, len(differ), differ[:5]))


def check_corpus(args, windows, reference, work):
    """PNG files of every kind saved as PCX, as one batch on every core and
    one file a call, and the PCX files opened to PNG as a batch: each output
    the Linux pcxhost's bytes."""
    corpus = sorted(glob.glob(os.path.join(args.png_corpus, "*.png")))
    if not expect(len(corpus) >= 200, "the PNG corpus in %s has %d files" % (args.png_corpus, len(corpus))):
        return
    # Names in the corpus's folder: a Windows command line holds 32767 characters.
    names = [os.path.basename(p) for p in corpus]
    for side, call, out in (("windows", windows, windows_path(os.path.join(work, "windows-batch"))),
                            ("linux", reference, os.path.join(work, "linux-batch"))):
        done = call("save", "--out-dir", out, *names, cwd=args.png_corpus)
        expect(done.returncode == 0, "%s: the batch save failed (exit %d): %s" % (side, done.returncode,
                                                                               done.stderr.decode()[-2000:]))
    same_folders("the batch save of the PNG corpus", os.path.join(work, "windows-batch"),
                 os.path.join(work, "linux-batch"))
    # One file a call, four at a time: what a loop of single runs makes.
    os.makedirs(os.path.join(work, "windows-single"))
    with ThreadPoolExecutor(max_workers=4) as pool:
        ran = list(pool.map(lambda p: windows("save", windows_path(p), "windows-single\\" +
                                               os.path.splitext(os.path.basename(p))[0] + ".pcx"), corpus))
    failed = [d for d in ran if d.returncode != 0]
    expect(not failed, "%d single saves failed, such as: %s" % (len(failed), failed[0].stderr.decode() if failed else ""))
    same_folders("single saves of the PNG corpus", os.path.join(work, "windows-single"),
                 os.path.join(work, "linux-batch"))
    made = sorted(os.listdir(os.path.join(work, "linux-batch")))
    for side, call, out in (("windows", windows, windows_path(os.path.join(work, "windows-png"))),
                            ("linux", reference, os.path.join(work, "linux-png"))):
        done = call("open", "--to", "png", "--out-dir", out, *made, cwd=os.path.join(work, "linux-batch"))
        expect(done.returncode == 0, "%s: the batch open failed (exit %d): %s" % (side, done.returncode,
                                                                               done.stderr.decode()[-2000:]))
    same_folders("the batch open to PNG", os.path.join(work, "windows-png"), os.path.join(work, "linux-png"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--unstripped", required=True)
    parser.add_argument("--support-dir", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--png-corpus", help="a folder of PNG files of every kind")
    parser.add_argument("--check-module", action="append", required=True)
    parser.add_argument("--run-windows", action="append", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    top = "pcxhost-%s-windows-x86_64" % args.version
    expected = sorted(top + "/" + name for name in
                      ("PCX.dll", "LICENSE", "CHANGELOG.md", "INSTALL-Windows.txt",
                       "pcxhost/pcxhost.exe", "pcxhost/PLUGIN.dll", "pcxhost/PCX.dll"))
    with zipfile.ZipFile(args.zip) as archive:
        names = sorted(n for n in archive.namelist() if not n.endswith("/"))
        expect(names == expected, "the zip holds %s, not %s" % (names, expected))
        expect(all(n == top + "/" or n.startswith(top + "/") for n in archive.namelist()),
               "the zip has entries outside %s/" % top)
        archive.extractall(os.path.join(args.work, "unpacked"))
    folder = os.path.join(args.work, "unpacked", top)
    if failures:
        return report()

    for name in ("LICENSE", "CHANGELOG.md"):
        with open(os.path.join(args.source, name), "rb") as f, open(os.path.join(folder, name), "rb") as g:
            expect(f.read() == g.read(), "the zip's %s differs from the source's" % name)
    with open(os.path.join(folder, "INSTALL-Windows.txt"), "rb") as f:
        notes = f.read()
    expect(b"\r\n" in notes and b"\n" not in notes.replace(b"\r\n", b""), "INSTALL-Windows.txt has no CR LF lines")
    for needed in (b"PLUGIN.dll", b"plug-ins folder", args.version.encode(), b"pcxhost's alone",
                   b"Never copy that PLUGIN.dll"):
        expect(needed in b" ".join(notes.split()), "INSTALL-Windows.txt never says %r" % needed)

    packed = os.path.join(folder, "PCX.dll")
    check_module_file(packed, args.unstripped)
    with open(packed, "rb") as f, open(os.path.join(folder, "pcxhost", "PCX.dll"), "rb") as g:
        expect(f.read() == g.read(), "pcxhost\\PCX.dll is not the PCX.dll at the top")
    declared = subprocess.run(args.check_module + ["--module", packed], capture_output=True, timeout=120)
    expect(declared.returncode == 0, "the packed PCX.dll is not as declared:\n%s" % declared.stdout.decode())
    for exe in ("pcxhost.exe", "PLUGIN.dll"):
        pe = pefile.PE(os.path.join(folder, "pcxhost", exe))
        debug = [n for n in sections(pe) if n.startswith(".debug")]
        expect(not debug, "%s keeps debug sections %s" % (exe, debug))
        imported = sorted(e.dll.decode().lower() for e in pe.DIRECTORY_ENTRY_IMPORT)
        # The support library is the program's to load, never the loader's to find.
        expect(set(imported) <= {"kernel32.dll", "msvcrt.dll", "user32.dll"}, "%s imports %s" % (exe, imported))
    check_runs(args, folder)
    return report()


def report():
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("the zip holds what it should, and it runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
