#!/usr/bin/python3
"""Runs pcxhost.exe with the Windows module under Wine and the build machine's
pcxhost with its own module on the same files, and compares what they make.

compare_hosts.py --reference PCXHOST --windows PCXHOST.EXE --run-windows WORD...
                 --samples DIR --work DIR

The --run-windows words, in order, make the command that runs a Windows
program (the tests' Wine wrapper and its prefix).

Every PCX sample is opened by both (the decoded image, and what info says);
every sample picture is saved by both in every mode, the PCX files compared
byte for byte, and each saved file opened again by both. The Windows build
has no PNG, so images pass through netpbm files on both sides.

Exits 0 when everything matches, 1 on any difference, and 77 when nothing
differs but reading or saving is not built yet, so those parts were not run.
"""
import argparse
import glob
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

NOT_BUILT = "is not built yet"
MODES = ["auto", "bitmap", "grayscale", "indexed", "rgb"]


class Run:
    def __init__(self, args, reference, windows):
        self.args = args
        self.reference = reference
        self.windows = windows
        self.failures = []
        self.pending = []
        self.compared = 0

    def both(self, command, outputs):
        """Runs command (a list with {out} for a per-side output name) on both
        sides; returns ((status, stdout, stderr, bytes of output), ...)."""
        results = []
        for side, prefix in (("linux", [self.reference]), ("windows", self.windows)):
            out = None
            argv = list(command)
            if outputs:
                out = os.path.join(self.args.work, side, outputs)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                if os.path.exists(out):
                    os.remove(out)
                argv = [a.replace("{out}", out) for a in argv]
            done = subprocess.run(prefix + argv, capture_output=True, timeout=120)
            data = None
            if out is not None and os.path.exists(out):
                with open(out, "rb") as f:
                    data = f.read()
            # Messages name each side's own output file, and Windows ends lines with CR LF.
            stdout = done.stdout.replace(b"\r\n", b"\n")
            if out is not None:
                stdout = stdout.replace(out.encode(), b"{out}")
            results.append((done.returncode, stdout, done.stderr.decode(errors="replace"), data, out))
        return results

    def compare(self, what, linux, windows):
        self.compared += 1
        if linux[0] != windows[0]:
            self.failures.append("%s: exit status %d on Linux, %d on Windows (%s | %s)" %
                                 (what, linux[0], windows[0], linux[2].strip(), windows[2].strip()))
        elif linux[1] != windows[1]:
            self.failures.append("%s: standard output differs" % what)
        elif linux[3] != windows[3]:
            self.failures.append("%s: output files differ (%s, %s)" % (what, linux[4], windows[4]))
        else:
            return True
        return False


def pending_on_linux(result):
    return result[0] != 0 and NOT_BUILT in result[2]


def netpbm_copy(png, work):
    """The picture as the netpbm file closest to it: PBM, PGM or PPM."""
    image = Image.open(png)
    image.load()
    if image.mode == "1":
        ext = ".pbm"
    elif image.mode == "L":
        ext = ".pgm"
    else:
        image = image.convert("RGB")
        ext = ".ppm"
    path = os.path.join(work, "inputs", os.path.splitext(os.path.basename(png))[0] + ext)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    image.save(path)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True)
    parser.add_argument("--windows", required=True)
    parser.add_argument("--run-windows", required=True, action="append")
    parser.add_argument("--samples", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    run = Run(args, args.reference, args.run_windows + [args.windows])
    pcx_samples = sorted(glob.glob(os.path.join(args.samples, "*.pcx")))
    save_samples = sorted(glob.glob(os.path.join(args.samples, "save-*.png")))
    if not pcx_samples or not save_samples:
        print("FAIL: no samples in %s (PCX files and save-*.png pictures)" % args.samples)
        return 1

    # Each Wine start costs a second or more; the runs of a phase go side by side.
    pool = ThreadPoolExecutor(max_workers=args.jobs)

    def all_of(jobs):
        return list(pool.map(lambda job: run.both(*job), jobs))

    linux, windows = run.both(["query"], None)
    run.compare("query", linux, windows)

    # Reading.
    reading = True
    decoded = []
    names = [os.path.basename(sample) for sample in pcx_samples]
    opened = all_of([(["open", sample, "{out}"], "open/" + name + ".pam") for sample, name in zip(pcx_samples, names)])
    infos = all_of([(["info", sample], None) for sample in pcx_samples])
    for name, (linux, windows), info in zip(names, opened, infos):
        if pending_on_linux(linux):
            reading = False
            run.pending.append("reading: pcxhost says open %s" % NOT_BUILT)
            break
        if run.compare("open " + name, linux, windows) and linux[0] == 0:
            decoded.append(linux[4])
        elif linux[0] != 0:
            run.failures.append("open %s fails on Linux: %s" % (name, linux[2].strip()))
        run.compare("info " + name, *info)

    # Saving, from the sample pictures and from what reading made.
    inputs = [netpbm_copy(png, args.work) for png in save_samples] + decoded
    cases = [(source, mode) for source in inputs for mode in MODES]
    saves = all_of([(["save", source, "{out}", "--mode", mode], "save/%s.%s.pcx" % (os.path.basename(source), mode))
                    for source, mode in cases])
    saved = {}
    reopen = []
    for (source, mode), (linux, windows) in zip(cases, saves):
        name = os.path.basename(source)
        saved.setdefault(name, 0)
        if pending_on_linux(linux):
            run.pending.append("saving: pcxhost says save %s" % NOT_BUILT)
            continue
        if not run.compare("save %s --mode %s" % (name, mode), linux, windows) or linux[0] != 0:
            continue
        saved[name] += 1
        if reading:
            # Each side reads its own file again; both files are the same bytes.
            reopen.append(("open the %s save of %s" % (mode, name),
                           (["open", linux[4], "{out}"], "reopen/%s.%s.pam" % (name, mode))))
    if not run.pending:
        for name, count in saved.items():
            if count == 0:
                run.failures.append("save %s: no mode saved it" % name)
    for (what, _), (linux, windows) in zip(reopen, all_of([job for _, job in reopen])):
        run.compare(what, linux, windows)
    pool.shutdown()

    for failure in run.failures:
        print("FAIL:", failure)
    for note in sorted(set(run.pending)):
        print("PENDING:", note)
    print("%d comparisons of Linux and Windows runs" % run.compared)
    if run.failures:
        return 1
    if run.pending:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
