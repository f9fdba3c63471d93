#!/usr/bin/python3
"""Runs pcxhost.exe with the Windows module under Wine and the build machine's
pcxhost with its own module on the same files, and compares what they make.

compare_hosts.py --reference PCXHOST --windows PCXHOST.EXE --run-windows WORD...
                 --samples DIR --work DIR

The --run-windows words, in order, make the command that runs a Windows
program (the tests' Wine wrapper and its prefix).

Every PCX sample is opened by both (the decoded image, and what info says);
every sample picture is saved by both in every mode, the PCX files compared
byte for byte, and each saved file opened again by both.

DCX: every DCX fixture's info and pages, the refusals of damaged tables and of
other image types (the same line on both), and save --dcx of the sample
pictures byte for byte.

PNG both ways: the samples, the interop fixtures and larger pictures of the
benchmark kinds (several slices each) opened to PNG by both, the PNG files
the same bytes (the same sliced deflate over the same libdeflate). Saving
from PNG (the sample pictures, both sides' PNGs, packed gray and palette
files, and with --png-corpus every file of a corpus of every PNG kind as the
peers write them, Benchmarks/png_corpus.py, its 7x13 ones in every mode)
makes the same PCX bytes, or the same refusal, on both. A PNG stream that runs on past what its header's
image could hold is refused once it has, not read to its end.

Exits 0 when everything matches, 1 on any difference, and 77 when nothing
differs but reading or saving is not built yet, so those parts were not run.
"""
import argparse
import errno
import fcntl
import glob
import io
import os
import struct
import subprocess
import sys
import tempfile
import time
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
        self.retried = []

    def both(self, command, outputs):
        """Runs command (a list with {out} for a per-side output name) on both
        sides; returns ((status, stdout, stderr, bytes of output), ...)."""
        results = []
        for side, prefix in (("linux", [self.reference]), ("windows", self.windows)):
            out = None
            argv = [a.replace("{side}", side) for a in command]
            if outputs:
                out = os.path.join(self.args.work, side, outputs)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                if os.path.exists(out):
                    os.remove(out)
                argv = [a.replace("{out}", out) for a in argv]
            # Files, not pipes: a Wine server or service the run started may
            # hold a pipe open long after the program has ended.
            for attempt in (1, 2):
                with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
                    done = subprocess.run(prefix + argv, stdout=out_file, stderr=err_file,
                                          stdin=subprocess.DEVNULL, timeout=120)
                    out_file.seek(0)
                    err_file.seek(0)
                    done.stdout, done.stderr = out_file.read(), err_file.read()
                # pcxhost says why whenever it fails: a failure without a
                # word is Wine's (a busy machine's server, now and then), and
                # the run is tried once more.
                if side == "linux" or done.returncode == 0 or done.stderr.strip() or attempt == 2:
                    break
                self.retried.append(" ".join(command))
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


def said(result):
    """Standard error with the side's own output named {out}, lines ended as on Linux."""
    text = result[2].replace("\r\n", "\n")
    return text.replace(result[4], "{out}") if result[4] else text


def png_facts(data):
    """IHDR, PLTE, tRNS and pHYs of a PNG file's bytes, or None if it is not one."""
    if data is None or data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    facts = {}
    at = 8
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind in (b"IHDR", b"PLTE", b"tRNS", b"pHYs"):
            facts[kind.decode()] = data[at + 8:at + 8 + length]
        if kind == b"IEND":
            break
        at += 12 + length
    return facts


def benchmark_kinds(work):
    """Pictures of the benchmark workloads' kinds, each several of the writer's slices."""
    folder = os.path.join(work, "inputs")
    os.makedirs(folder, exist_ok=True)
    width, height = 1200, 900
    gradient = Image.linear_gradient("L").resize((width, height))
    noise = Image.effect_noise((width, height), 40)
    photo = Image.merge("RGB", (gradient, noise, gradient.transpose(Image.Transpose.FLIP_LEFT_RIGHT)))
    lines = Image.new("RGB", (width, height), (255, 255, 255))
    for x in range(0, width, 37):
        lines.paste((0, 0, 128), (x, 0, x + 2, height))
    for y in range(0, height, 23):
        lines.paste((200, 40, 0), (0, y, width, y + 1))
    colours = photo.quantize(16).convert("RGB")
    dither = Image.effect_noise((3000, 2400), 64).convert("1")
    made = []
    for name, image in (("bench-photo.ppm", photo), ("bench-lineart.ppm", lines),
                        ("bench-16colour.ppm", colours), ("bench-dither.pbm", dither)):
        path = os.path.join(folder, name)
        image.save(path)
        made.append(path)
    return made


# Packed kinds a save streams from a file.
def packed_kinds(work):
    folder = os.path.join(work, "inputs")
    noise = Image.effect_noise((41, 30), 50).convert("RGB")
    made = []
    for bits in (1, 2, 4):
        path = os.path.join(folder, "palette%d.png" % bits)
        noise.quantize(1 << bits).save(path, bits=bits)
        made.append(path)
    gray = os.path.join(folder, "save-gray.pgm")
    for maxval, bits in ((3, 2), (15, 4)):
        path = os.path.join(folder, "gray%d.png" % bits)
        with open(path, "wb") as f:
            depth = subprocess.run(["pamdepth", str(maxval), gray], capture_output=True, check=True, timeout=60)
            subprocess.run(["pnmtopng"], input=depth.stdout, stdout=f, check=True, timeout=60)
        made.append(path)
    return made


def refuses_endless_stream(run, work):
    """A header for one pixel on standard input followed by zeros without
    end: refused as the Linux pcxhost refuses it, long before the end, not
    gathered until memory runs out."""
    header = io.BytesIO()
    Image.new("RGB", (1, 1)).save(header, format="PNG")
    total = 256 << 20
    err_path = os.path.join(work, "windows", "endless-stream.err")
    os.makedirs(os.path.dirname(err_path), exist_ok=True)
    with open(err_path, "wb") as err_file:
        process = subprocess.Popen(run.windows + ["save", "-", os.path.join(work, "windows", "endless.pcx")],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err_file)
        pipe = process.stdin.fileno()
        fcntl.fcntl(pipe, fcntl.F_SETFL, fcntl.fcntl(pipe, fcntl.F_GETFL) | os.O_NONBLOCK)
        data = header.getvalue()[:33] + bytes(1 << 20)
        written, deadline = 0, time.monotonic() + 120
        # Written without blocking while the program runs: a Wine server
        # may hold the pipe open after the program has ended.
        while written < total and process.poll() is None and time.monotonic() < deadline:
            try:
                written += os.write(pipe, data[:min(len(data), total - written)])
                data = bytes(1 << 20)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError as error:
                if error.errno != errno.EPIPE:
                    raise
                break
        if process.poll() is None and written >= total:
            process.stdin.close()
        try:
            status = process.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            status = None
    with open(err_path, "rb") as f:
        message = f.read().decode(errors="replace").strip()
    linux = subprocess.run([run.reference, "save", "-", os.path.join(work, "linux", "endless.pcx")],
                           input=header.getvalue()[:33] + bytes(16 << 20), capture_output=True, timeout=120)
    expected = linux.stderr.decode(errors="replace").strip()
    run.compared += 1
    if status is None or status == 0 or linux.returncode == 0 or message != expected:
        run.failures.append("an endless PNG stream: status %r, %r after %d MiB; Linux: %r" %
                            (status, message, written >> 20, expected))
    elif written >= total:
        run.failures.append("an endless PNG stream was read to %d MiB before its refusal" % (written >> 20))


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
    parser.add_argument("--fixtures")
    parser.add_argument("--png-corpus", help="a folder of PNG files of every kind")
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

    # DCX files page by page, their refusals, and other images refused by name.
    if reading and args.fixtures:
        dcx_files = sorted(glob.glob(os.path.join(args.fixtures, "dcx", "*.dcx")))
        not_pcx = sorted(glob.glob(os.path.join(args.fixtures, "notpcx", "*")))
        jobs = [(["info", path], None) for path in dcx_files + not_pcx]
        jobs += [(["info", "--json", path], None) for path in dcx_files]
        jobs += [(["open", path, "{out}", "--page", str(page)], "dcx/%s.%d.pam" % (os.path.basename(path), page))
                 for path in dcx_files for page in (1, 2, 3)]
        jobs += [(["open", path, "{out}"], "dcx/%s.png" % os.path.basename(path)) for path in not_pcx]
        for job, (linux, windows) in zip(jobs, all_of(jobs)):
            what = " ".join(os.path.basename(word) for word in job[0])
            # The same input path on both sides: the same lines.
            if run.compare(what, linux, windows) and said(linux) != said(windows):
                run.failures.append("%s: Linux says %r, Windows %r" % (what, said(linux), said(windows)))
        pages = [netpbm_copy(png, args.work) for png in save_samples]
        linux, windows = run.both(["save"] + pages + ["--dcx", "{out}", "-q"], "dcx/saved.dcx")
        run.compare("save --dcx of the sample pictures", linux, windows)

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

    # PNG both ways, where both sides have it.
    linux, windows = run.both(["save", save_samples[0], "{out}"], "png-probe/probe.pcx")
    if "not supported by this build" in windows[2]:
        run.pending.append("PNG: pcxhost.exe is built without it")
    else:
        bench_pcx = []
        for source in benchmark_kinds(args.work):
            pcx = os.path.join(args.work, "inputs", os.path.basename(source) + ".pcx")
            done = subprocess.run([args.reference, "save", source, pcx], capture_output=True, timeout=300)
            if done.returncode != 0:
                run.failures.append("the reference pcxhost cannot save %s: %s" % (source, done.stderr.decode().strip()))
            bench_pcx.append(pcx)
        fixtures = sorted(glob.glob(os.path.join(args.fixtures, "interop", "*.pcx"))) if args.fixtures else []
        to_png = pcx_samples + fixtures + bench_pcx
        opened = all_of([(["open", source, "{out}"], "png-open/%s.png" % os.path.basename(source)) for source in to_png])
        own_pngs = []
        for source, (linux, windows) in zip(to_png, opened):
            what = "open %s to PNG" % os.path.basename(source)
            if run.compare(what, linux, windows) and linux[0] == 0 and png_facts(linux[3]) is not None:
                own_pngs.append((os.path.basename(source), png_facts(linux[3])["IHDR"]))
        # Saving from PNG: the sample pictures in every mode, then each side
        # saves its own PNGs (readable ones: not RGBA), which hold the same pixels.
        cases = [(source, mode) for source in save_samples for mode in MODES]
        saves = all_of([(["save", source, "{out}", "--mode", mode], "png-save/%s.%s.pcx" % (os.path.basename(source), mode))
                        for source, mode in cases])
        for (source, mode), (linux, windows) in zip(cases, saves):
            run.compare("save %s --mode %s" % (os.path.basename(source), mode), linux, windows)
        readable = [name for name, ihdr in own_pngs if ihdr[9] != 6]
        saves = all_of([(["save", os.path.join(args.work, "{side}", "png-open", name + ".png"), "{out}"],
                         "png-resave/%s.pcx" % name) for name in readable])
        for name, (linux, windows) in zip(readable, saves):
            run.compare("save each side's PNG of %s" % name, linux, windows)
        packed = packed_kinds(args.work)
        saves = all_of([(["save", path, "{out}"], "png-packed/%s.pcx" % os.path.basename(path)) for path in packed])
        for path, (linux, windows) in zip(packed, saves):
            run.compare("save %s" % os.path.basename(path), linux, windows)
        # Every PNG kind the peers write; its 7x13 pictures in every mode.
        corpus = sorted(glob.glob(os.path.join(args.png_corpus, "*.png"))) if args.png_corpus else []
        cases = [(path, mode) for path in corpus for mode in MODES
                 if mode == "auto" or path.endswith("-7x13.png")]
        saves = all_of([(["save", path, "{out}", "--mode", mode], "png-corpus/%s.%s.pcx" % (os.path.basename(path), mode))
                        for path, mode in cases])
        for (path, mode), (linux, windows) in zip(cases, saves):
            run.compare("save %s --mode %s" % (os.path.basename(path), mode), linux, windows)
        refuses_endless_stream(run, args.work)
    pool.shutdown()
    for failure in run.failures:
        print("FAIL:", failure)
    for note in sorted(set(run.pending)):
        print("PENDING:", note)
    for command in run.retried:
        print("NOTE: run again after failing under Wine without a word:", command)
    print("%d comparisons of Linux and Windows runs" % run.compared)
    if run.failures:
        return 1
    if run.pending:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
