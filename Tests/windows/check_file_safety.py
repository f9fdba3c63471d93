#!/usr/bin/python3
"""pcxhost.exe under Wine with the files a user may name: names that are not
ASCII, paths longer than the old limit, device names, links, the input
itself as the output, --no-clobber, Ctrl-C during a conversion and a batch
worker killed during its file. Each output the Linux pcxhost's bytes; after
each refusal or interruption every file as it was and no temporary file
left.

check_file_safety.py --reference PCXHOST --windows PCXHOST.EXE --run-windows WORD...
                     --sample PCX --work DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

failures = []
# What an interrupted Windows program ends with (STATUS_CONTROL_C_EXIT),
# as much of it as Wine passes to its Unix parent.
INTERRUPTED = 0xC000013A & 0xFF


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True)
    parser.add_argument("--windows", required=True)
    parser.add_argument("--run-windows", required=True, action="append")
    parser.add_argument("--sample", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    work = args.work

    def windows(*argv, background=False):
        command = args.run_windows + [args.windows] + list(argv)
        if background:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=work, start_new_session=True)
        for attempt in (1, 2):
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=work,
                                      timeout=300)
                err.seek(0)
                done.stderr = err.read().decode(errors="replace")
            # pcxhost says why whenever it fails: a failure without a word is
            # Wine's (a busy machine's server, now and then), tried once more.
            if done.returncode == 0 or done.stderr.strip():
                break
        return done

    def linux(*argv):
        return subprocess.run([args.reference] + list(argv), capture_output=True, cwd=work, timeout=300)

    def read(path):
        with open(os.path.join(work, path), "rb") as f:
            return f.read()

    shutil.copy(args.sample, os.path.join(work, "in.pcx"))
    expect(linux("open", "in.pcx", "linux.png").returncode == 0, "the reference pcxhost cannot open the sample")
    expect(linux("save", "linux.png", "linux.pcx").returncode == 0, "the reference pcxhost cannot save")

    # Names: not ASCII, and longer than 260 characters as a whole path.
    deep = os.path.join(*(["d" * 100] * 3))
    os.makedirs(os.path.join(work, deep))
    for name in ("bild-äöü-€-日本.png", os.path.join(deep, "long-path.png")):
        done = windows("open", "in.pcx", name.replace("/", "\\"))
        if expect(done.returncode == 0, "open to %s: %s" % (name, done.stderr)):
            expect(read(name) == read("linux.png"), "open to %s made other bytes than Linux's" % name)
            pcx = name[:-4] + ".pcx"
            done = windows("save", name.replace("/", "\\"), pcx.replace("/", "\\"))
            expect(done.returncode == 0 and read(pcx) == read("linux.pcx"), "save from %s: %s" % (name, done.stderr))

    # Device names are written to as streams: nothing is made in the folder.
    before = sorted(os.listdir(work))
    for device in ("NUL", "nul", "NUL.png"):
        done = windows("open", "in.pcx", device, "--to", "png")
        expect(done.returncode == 0, "open to %s: exit %d, %s" % (device, done.returncode, done.stderr))
    expect(sorted(os.listdir(work)) == before, "writing to NUL made %s" % (set(os.listdir(work)) - set(before)))

    # A link is written through: the file it leads to is replaced, the link stays.
    with open(os.path.join(work, "target.pcx"), "wb") as f:
        f.write(b"old")
    os.symlink("target.pcx", os.path.join(work, "link.pcx"))
    done = windows("save", "linux.png", "link.pcx")
    expect(done.returncode == 0, "save through a link: %s" % done.stderr)
    expect(os.path.islink(os.path.join(work, "link.pcx")), "the link was replaced")
    expect(read("target.pcx") == read("linux.pcx"), "the link's target does not hold the saved image")

    # The input itself, by its name or through a link, is never the output.
    shutil.copy(os.path.join(work, "linux.png"), os.path.join(work, "self.png"))
    os.symlink("self.png", os.path.join(work, "self-link.png"))
    for target in ("self.png", "self-link.png", "SELF.PNG"):
        done = windows("save", "self.png", target, "--force")
        expect(done.returncode == 1 and "input itself" in done.stderr,
               "save self.png over %s: exit %d, %s" % (target, done.returncode, done.stderr))
    expect(read("self.png") == read("linux.png"), "self.png changed")

    # --no-clobber refuses a name that exists and writes one that does not.
    done = windows("save", "linux.png", "target.pcx", "-n")
    expect(done.returncode == 1 and "no-clobber" in done.stderr, "-n over a file: %s" % done.stderr)
    done = windows("save", "linux.png", "fresh.pcx", "-n")
    expect(done.returncode == 0 and read("fresh.pcx") == read("linux.pcx"), "-n to a new name: %s" % done.stderr)
    expect(not leftovers(work), "temporary files left: %s" % leftovers(work))

    # Ctrl-C during a conversion: the temporary file removed, no output, the
    # status of an interrupted program.
    width, height = 8000, 6000
    with open(os.path.join(work, "big.ppm"), "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + os.urandom(width * height * 3))
    expect(linux("save", "big.ppm", "big.pcx", "--mode", "rgb").returncode == 0, "cannot make big.pcx")
    for attempt in range(3):
        process = windows("open", "big.pcx", "interrupted.png", "-j", "1", background=True)
        # Interrupted once its temporary file is there.
        deadline = time.monotonic() + 60
        while not leftovers(work) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if process.poll() is not None:
            continue
        found = subprocess.run(["pgrep", "-f", "pcxhost.exe open big.pcx interrupted.png"], capture_output=True, text=True)
        for pid in found.stdout.split():
            os.kill(int(pid), signal.SIGINT)
        status = process.wait(timeout=60)
        expect(status == INTERRUPTED, "interrupted: exit %d, not %d" % (status, INTERRUPTED))
        break
    else:
        failures.append("the conversion ended before it could be interrupted")
    expect(not os.path.exists(os.path.join(work, "interrupted.png")), "an interrupted run left its output")
    # Removed while open, the file goes when its last handle closes, which
    # Wine's server does a moment after the process has gone.
    deadline = time.monotonic() + 10
    while leftovers(work) and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(not leftovers(work), "an interrupted run left %s" % leftovers(work))

    # A batch whose worker is killed during its file: that file fails, its
    # temporary file goes, the others are converted.
    batch = os.path.join(work, "batch")
    os.makedirs(batch)
    names = []
    for i in range(6):
        names.append("big%d.pcx" % i)
        os.link(os.path.join(work, "big.pcx"), os.path.join(work, names[-1]))
    process = windows("open", *names, "--to", "png", "--out-dir", "batch", "-j", "3", background=True)
    deadline = time.monotonic() + 60
    # Killed once every worker is writing a file.
    while len(leftovers(batch)) < 3 and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    found = subprocess.run(["pgrep", "-f", "pcxhost.exe open big0.pcx"], capture_output=True, text=True)
    pids = sorted(int(p) for p in found.stdout.split())
    # The newest is a worker (the batch started it); Wine's own starter may be among the older.
    if expect(len(pids) >= 2 and process.poll() is None, "no batch workers to kill (%s)" % pids):
        os.kill(pids[-1], signal.SIGKILL)
        status = process.wait(timeout=300)
        made = sorted(n for n in os.listdir(batch) if n.endswith(".png"))
        expect(status == 1, "a batch with a killed worker: exit %d" % status)
        expect(not leftovers(batch), "the killed worker's temporary file is left: %s" % leftovers(batch))
        expect(0 < len(made) < len(names), "a batch with a killed worker made %s" % made)

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("pcxhost.exe is safe with every kind of name tried")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
