#!/usr/bin/python3
"""What a Linux user installs: the install tree, the tarball and the .deb.

check_release.py install  --build DIR --work DIR --samples DIR
check_release.py package  --build DIR
check_release.py tarball  --build DIR --work DIR --samples DIR
check_release.py deb      --build DIR --version V
check_release.py deb-install --build DIR --work DIR --samples DIR --version V

Each tree is moved and copied before it runs, pcxhost is started through a
symbolic link and from folders of its own, and its outputs are compared
byte for byte with the build tree's pcxhost. Exits 0 when all is well, 1 on
any fault, 77 when the check cannot run here (deb-install needs root).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile

SKIP = 77

# Every file an install holds, relative to its prefix; nothing else may be there.
INSTALLED = sorted([
    "bin/pcxhost",
    "lib/pcxhost/PCX.so",
    "lib/pcxhost/libPLUGIN.so",
    "share/man/man1/pcxhost.1",
    "share/bash-completion/completions/pcxhost",
    "share/doc/pcxhost/README.md",
    "share/doc/pcxhost/LICENSE",
    "share/doc/pcxhost/CHANGELOG.md",
])

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(argv, env=None, **kw):
    env = dict(os.environ if env is None else env)
    env.pop("LD_LIBRARY_PATH", None)
    return subprocess.run(argv, capture_output=True, env=env, timeout=120, **kw)


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def run_path(elf):
    out = run(["readelf", "-d", elf]).stdout.decode()
    match = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return match.group(1) if match else None


def needed(elf):
    out = run(["readelf", "-d", elf]).stdout.decode()
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


def reference_outputs(build, samples, work):
    """What the build tree's pcxhost makes of a PCX sample and a PNG sample."""
    host = os.path.join(build, "bin", "pcxhost")
    os.makedirs(work, exist_ok=True)
    png = os.path.join(work, "reference.png")
    pcx = os.path.join(work, "reference.pcx")
    for argv in ([host, "open", os.path.join(samples, "rgb24.pcx"), png],
                 [host, "save", os.path.join(samples, "save-palette16.png"), pcx]):
        done = run(argv)
        if done.returncode != 0:
            sys.exit("reference run failed: %s: %s" % (" ".join(argv), done.stderr.decode()))
    with open(png, "rb") as f, open(pcx, "rb") as g:
        return f.read(), g.read()


def check_runs(program, samples, reference, cwd, label):
    """Opens and saves with program from cwd; the results must be the build's."""
    expected_png, expected_pcx = reference
    done = run([program, "--version"], cwd=cwd)
    expect(done.returncode == 0 and done.stdout.decode() == "pcxhost %s\n" % VERSION,
           "%s: --version said %r (exit %d) %s" % (label, done.stdout, done.returncode, done.stderr.decode()))
    png = os.path.join(cwd, "out.png")
    pcx = os.path.join(cwd, "out.pcx")
    for path in (png, pcx):
        if os.path.exists(path):
            os.remove(path)
    done = run([program, "open", os.path.join(samples, "rgb24.pcx"), "out.png"], cwd=cwd)
    if expect(done.returncode == 0, "%s: open failed: %s" % (label, done.stderr.decode())):
        with open(png, "rb") as f:
            expect(f.read() == expected_png, "%s: open made another PNG than the build's pcxhost" % label)
    done = run([program, "save", os.path.join(samples, "save-palette16.png"), "out.pcx"], cwd=cwd)
    if expect(done.returncode == 0, "%s: save failed: %s" % (label, done.stderr.decode())):
        with open(pcx, "rb") as f:
            expect(f.read() == expected_pcx, "%s: save made another PCX file than the build's pcxhost" % label)


def check_tree(root, samples, reference, work, label):
    """root is an installed prefix: its files, run paths, and that it runs
    where it is, moved, copied and through a link."""
    expect(files_under(root) == INSTALLED,
           "%s holds %s, not %s" % (label, files_under(root), INSTALLED))
    program = os.path.join(root, "bin", "pcxhost")
    # The support library named by its place from the program, with no run
    # path for the loader to search; or, in builds that are not lean, found
    # through one run path entry.
    support = [n for n in needed(program) if n.endswith("libPLUGIN.so")]
    if support == ["$ORIGIN/../lib/pcxhost/libPLUGIN.so"]:
        expect(run_path(program) is None, "%s: pcxhost's run path is %r" % (label, run_path(program)))
    else:
        expect(support == ["libPLUGIN.so"], "%s: pcxhost loads %s" % (label, needed(program)))
        expect(run_path(program) == "$ORIGIN/../lib/pcxhost",
               "%s: pcxhost's run path is %r" % (label, run_path(program)))
    module = os.path.join(root, "lib", "pcxhost", "PCX.so")
    expect(run_path(module) == "$ORIGIN", "%s: the module's run path is %r" % (label, run_path(module)))
    for name in ("README.md", "LICENSE", "CHANGELOG.md"):
        with open(os.path.join(SOURCE, name), "rb") as f, \
                open(os.path.join(root, "share", "doc", "pcxhost", name), "rb") as g:
            expect(f.read() == g.read(), "%s: %s differs from the source's" % (label, name))

    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    moved = os.path.join(work, "moved")
    shutil.rmtree(moved, ignore_errors=True)
    os.rename(root, moved)
    check_runs(os.path.join(moved, "bin", "pcxhost"), samples, reference, elsewhere, label + " moved")

    copied = os.path.join(work, "copied", "deeper")
    shutil.rmtree(os.path.dirname(copied), ignore_errors=True)
    shutil.copytree(moved, copied, symlinks=True)
    shutil.rmtree(moved)
    check_runs(os.path.join(copied, "bin", "pcxhost"), samples, reference, elsewhere, label + " copied")

    links = os.path.join(work, "links")
    os.makedirs(links, exist_ok=True)
    link = os.path.join(links, "pcxhost")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.join(copied, "bin", "pcxhost"), link)
    check_runs(link, samples, reference, links, label + " through a link")


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def check_build_run_paths(build):
    """An empty run-path entry makes the loader search the current directory;
    an absolute one ties the tree to where it was built."""
    for name in files_under(os.path.join(build, "bin")):
        path = os.path.join(build, "bin", name)
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        entries = run_path(path)
        if entries is None:
            continue
        for entry in entries.split(":"):
            expect(entry.startswith("$ORIGIN"), "build tree: %s has the run-path entry %r" % (name, entry))


def command_install(args):
    check_build_run_paths(args.build)
    work = fresh(args.work)
    reference = reference_outputs(args.build, args.samples, os.path.join(work, "reference"))
    prefix = os.path.join(work, "prefix")
    done = run(["cmake", "--install", args.build, "--prefix", prefix])
    if not expect(done.returncode == 0, "cmake --install failed: %s" % done.stderr.decode()):
        return
    check_tree(prefix, args.samples, reference, work, "install")


def packages(build, pattern):
    return sorted(glob.glob(os.path.join(build, "packages", pattern)))


def command_package(args):
    for old in packages(args.build, "pcxhost*"):
        if os.path.isfile(old):
            os.remove(old)
    done = run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake")], cwd=args.build)
    expect(done.returncode == 0, "cpack failed:\n%s%s" % (done.stdout.decode(), done.stderr.decode()))
    expect(packages(args.build, "*.tar.gz") == [os.path.join(args.build, "packages",
                                                             "pcxhost-%s-linux-x86_64.tar.gz" % VERSION)],
           "tarballs: %s" % packages(args.build, "*.tar.gz"))
    expect(len(packages(args.build, "pcxhost_%s_*.deb" % VERSION)) == 1,
           "packages: %s" % packages(args.build, "*.deb"))


def command_tarball(args):
    work = fresh(args.work)
    reference = reference_outputs(args.build, args.samples, os.path.join(work, "reference"))
    tarballs = packages(args.build, "pcxhost-%s-linux-x86_64.tar.gz" % VERSION)
    if not expect(len(tarballs) == 1, "no tarball in %s/packages" % args.build):
        return
    top = "pcxhost-%s-linux-x86_64" % VERSION
    with tarfile.open(tarballs[0]) as tar:
        members = tar.getmembers()
        expect(all(m.name == top or m.name.startswith(top + "/") for m in members),
               "the tarball has entries outside %s/" % top)
        expect(all(m.isfile() or m.isdir() for m in members), "the tarball holds links or devices")
        tar.extractall(os.path.join(work, "unpacked"))
    check_tree(os.path.join(work, "unpacked", top), args.samples, reference, work, "tarball")


def deb_file(build):
    debs = packages(build, "pcxhost_%s_*.deb" % VERSION)
    return debs[0] if expect(len(debs) == 1, "no .deb in %s/packages" % build) else None


def packages_needed(deb):
    """The system packages holding the shared objects the .deb's ELF files
    name and do not carry themselves."""
    import tempfile
    root = tempfile.mkdtemp(prefix="pcx-deb-")
    try:
        run(["dpkg-deb", "-x", deb, root], check=True)
        shipped, names = set(), set()
        for relative in files_under(root):
            path = os.path.join(root, relative)
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            shipped.add(os.path.basename(path))
            # A name by its place from the program ($ORIGIN/...) is one of
            # the package's own when the package holds a file of that name.
            names.update(n if "/" not in n or not n.startswith("$ORIGIN/") else os.path.basename(n)
                         for n in needed(path))
        cache = run(["ldconfig", "-p"]).stdout.decode()
        found = set()
        for name in sorted(names - shipped):
            paths = re.findall(r"^\s*%s \(.*x86-64.*\) => (\S+)$" % re.escape(name), cache, re.M)
            owner = []
            for path in paths[:1] + [p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p
                                     for p in paths[:1]]:
                owner = [o for o in run(["dpkg", "-S", path]).stdout.decode().split(":")[:1] if o]
                if owner:
                    break
            if expect(owner, "no package of this system holds %s" % name):
                found.add(owner[0])
        return found
    finally:
        shutil.rmtree(root, ignore_errors=True)


def command_deb(args):
    deb = deb_file(args.build)
    if deb is None:
        return
    info = run(["dpkg-deb", "-I", deb]).stdout.decode()
    fields = dict(re.findall(r"^ ([A-Za-z-]+): (.*)$", info, re.M))
    expect(fields.get("Package") == "pcxhost", "Package: %r" % fields.get("Package"))
    expect(fields.get("Version") == VERSION, "Version: %r" % fields.get("Version"))
    expect(fields.get("Architecture") == "amd64", "Architecture: %r" % fields.get("Architecture"))
    depends = {re.split(r"[ (]", d.strip())[0] for d in fields.get("Depends", "").split(",") if d.strip()}
    # Exactly the packages that hold the shared objects the programs load,
    # and nothing of the build's own.
    needed = packages_needed(deb)
    expect("libc6" in needed, "the programs load nothing of libc6: %s" % sorted(needed))
    expect(depends == needed, "Depends %r, but the programs load objects of %s"
           % (fields.get("Depends"), sorted(needed)))
    expect(not any("plugin" in d.lower() or "pcx" in d.lower() for d in depends),
           "Depends names the package's own library: %r" % fields.get("Depends"))
    for dependency in depends:
        status = run(["dpkg-query", "-W", "-f=${Status}", dependency]).stdout.decode()
        expect(status.startswith("install ok"), "dependency %s is not a package of this system" % dependency)
    listing = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
    files = sorted(line.split()[-1][len("./usr/"):] for line in listing
                   if line.startswith("-") and line.split()[-1].startswith("./usr/"))
    expect(files == INSTALLED, "the .deb holds %s" % files)
    expect(all(line.split()[-1].startswith("./usr/") or line.split()[-1] in ("./",)
               for line in listing), "the .deb installs outside /usr")


def command_deb_install(args):
    if os.geteuid() != 0:
        print("installing a .deb needs root")
        return SKIP
    if shutil.which("apt-get") is None:
        print("no apt-get here")
        return SKIP
    deb = deb_file(args.build)
    if deb is None:
        return None
    work = fresh(args.work)
    reference = reference_outputs(args.build, args.samples, os.path.join(work, "reference"))
    # One install at a time on this machine, whichever build tree it comes from.
    import fcntl
    with open("/tmp/pcxhost-deb-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status = run(["dpkg-query", "-W", "-f=${Status}", "pcxhost"]).stdout.decode()
        if status.startswith("install ok"):
            print("a pcxhost package is installed already; it is not this test's to replace")
            return SKIP
        apt = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        done = subprocess.run(apt + ["install", "--no-install-recommends", os.path.abspath(deb)],
                              capture_output=True, env=env, timeout=600)
        try:
            if expect(done.returncode == 0, "apt-get install failed: %s" % done.stderr.decode()):
                program = shutil.which("pcxhost", path="/usr/bin")
                if expect(program == "/usr/bin/pcxhost", "no /usr/bin/pcxhost after the install"):
                    check_runs(program, args.samples, reference, fresh(os.path.join(work, "any")), "installed .deb")
                page = run(["man", "-w", "pcxhost"])
                expect(page.stdout.decode().strip() == "/usr/share/man/man1/pcxhost.1",
                       "man finds %r" % page.stdout.decode().strip())
                shown = run(["man", "pcxhost"], env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                expect(shown.returncode == 0 and b"pcxhost" in shown.stdout, "man pcxhost shows nothing")
        finally:
            removed = subprocess.run(apt + ["remove", "pcxhost"], capture_output=True, env=env, timeout=600)
        expect(removed.returncode == 0, "apt-get remove failed: %s" % removed.stderr.decode())
        # Leave no trace of the package in dpkg's records either.
        subprocess.run(["dpkg", "--purge", "pcxhost"], capture_output=True, timeout=600)
        left = [f for f in INSTALLED if os.path.exists(os.path.join("/usr", f))]
        expect(not left, "apt-get remove left %s" % left)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["install", "package", "tarball", "deb", "deb-install"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work")
    parser.add_argument("--samples")
    args = parser.parse_args()
    global VERSION, SOURCE
    VERSION, SOURCE = args.version, args.source
    handler = {"install": command_install, "package": command_package, "tarball": command_tarball,
               "deb": command_deb, "deb-install": command_deb_install}[args.command]
    status = handler(args)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    if status == SKIP:
        return SKIP
    print("%s: all as expected" % args.command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
