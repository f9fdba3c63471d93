#!/usr/bin/python3
"""The manual page and the bash completion against the pcxhost they describe.

check_docs.py manual --page PAGE --program PCXHOST --version V
check_docs.py completion --script FILE --program PCXHOST --work DIR

manual: groff and man read the page without a warning, it shows the version,
and it names every command and option pcxhost's own help names.
completion: what the script offers for a table of command lines, in a
folder of files of several types.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
    return condition


def rendered(page):
    env = dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, env=env, timeout=60)
    expect(done.returncode == 0 and not done.stderr, "man -l: exit %d, %s" % (done.returncode, done.stderr.decode()))
    # Backspace overstriking for bold and underline.
    return re.sub(r".\x08", "", done.stdout.decode())


def what_help_names(program):
    """The commands pcxhost's help lists, and every option its general help
    and each command's own help (where it has one) name."""
    def helped(*argv):
        done = subprocess.run([program] + list(argv), capture_output=True, timeout=60)
        return done.stdout.decode() if done.returncode == 0 else ""

    general = helped("--help")
    listed = re.search(r"^Commands[^\n]*:\n(.*?)\n\n", general, re.M | re.S)
    commands = sorted(set(re.findall(r"^  ([a-z]+)\b", listed.group(1), re.M))) if listed else []
    expect(len(commands) >= 5, "pcxhost --help lists the commands %s" % commands)
    texts = [general] + [helped("help", name) for name in commands]
    options = set()
    for text in texts:
        options.update(re.findall(r"(?<![\w'-])(--?[a-zA-Z][\w-]*)", text))
    expect(len(options) >= 3, "pcxhost's help names only the options %s" % sorted(options))
    return commands, options


def command_manual(args):
    done = subprocess.run(["groff", "-ww", "-man", "-z", args.page], capture_output=True, timeout=60)
    expect(done.returncode == 0 and not done.stderr, "groff -ww: exit %d, %s" % (done.returncode, done.stderr.decode()))
    text = rendered(args.page)
    expect(re.search(r"pcxhost %s\s" % re.escape(args.version), text) is not None,
           "the page does not show version %s" % args.version)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
        expect(re.search(r"^%s$" % section, text, re.M) is not None, "no %s section" % section)

    commands, options = what_help_names(args.program)
    for option in sorted(options):
        expect(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), text) is not None,
               "the page never names %s, which the help lists" % option)
    for name in commands:
        expect(re.search(r"^ +%s\b" % name, text, re.M) is not None,
               "the page has no entry for the command %s" % name)


def offered(script, words, cwd):
    """COMPREPLY for a command line whose last word is being completed."""
    quoted = " ".join("'%s'" % w for w in words)
    program = (
        'source "$1"\n'
        'COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="${COMP_WORDS[*]}"\n'
        'complete -p pcxhost >/dev/null || exit 3\n'
        '_pcxhost pcxhost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
        'printf "%%s\\n" "${COMPREPLY[@]}"\n' % quoted)
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", os.path.abspath(script)],
                          capture_output=True, cwd=cwd, timeout=60)
    expect(done.returncode == 0 and not done.stderr,
           "completing %r: exit %d, %s" % (words, done.returncode, done.stderr.decode()))
    return sorted(line for line in done.stdout.decode().splitlines() if line)


def command_completion(args):
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "folder"))
    for name in ("a.pcx", "B.PCX", "c.png", "d.ppm", "e.pgm", "f.pbm", "g.pam", "notes.txt", "h.so", "i.dcx"):
        open(os.path.join(work, name), "w").close()
    images = ["c.png", "d.ppm", "e.pgm", "f.pbm", "g.pam"]
    pcx = ["B.PCX", "a.pcx"]
    dcx = ["i.dcx"]
    folder = ["folder"]
    cases = [
        (["pcxhost", ""], None),  # the commands the help lists
        (["pcxhost", "sa"], ["save"]),
        (["pcxhost", "-q", "op"], ["open"]),
        (["pcxhost", "open", ""], sorted(pcx + dcx + folder)),
        (["pcxhost", "open", "a.pcx", ""], sorted(pcx + images + folder)),
        (["pcxhost", "open", "a.pcx", "--out-dir", "f"], folder),
        (["pcxhost", "open", "--out-dir", "folder", "a.pcx", ""], sorted(pcx + dcx + folder)),
        (["pcxhost", "open", "i.dcx", "o.png", "--page", ""], []),
        (["pcxhost", "open", "a.pcx", "-", "--to", ""], ["pam", "pbm", "pgm", "png", "ppm"]),
        (["pcxhost", "open", "a.pcx", "-", "--to", "pn"], ["png"]),
        (["pcxhost", "info", ""], sorted(pcx + dcx + folder)),
        (["pcxhost", "info", "--j"], ["--json"]),
        (["pcxhost", "save", ""], sorted(images + folder)),
        (["pcxhost", "save", "c.png", ""], sorted(pcx + images + folder)),
        (["pcxhost", "save", "c.png", "x.pcx", "--mode", ""], ["auto", "bitmap", "grayscale", "indexed", "rgb"]),
        (["pcxhost", "save", "--mode", "g"], ["grayscale"]),
        (["pcxhost", "--module", "h.so", "save", "--mode", "rgb", "-j", "4", ""], sorted(images + folder)),
        (["pcxhost", "--module", ""], sorted(["h.so"] + folder)),
        (["pcxhost", "save", "--m"], ["--mode"]),
        (["pcxhost", "save", "c.png", "--dcx", ""], sorted(dcx + folder)),
        (["pcxhost", "save", "--dcx", "x.dcx", "c.png", ""], sorted(images + folder)),
        (["pcxhost", "help", "i"], ["info"]),
        (["pcxhost", "open", "a.pcx", "n"], []),
    ]
    listed, help_options = what_help_names(args.program)
    for words, want in cases:
        got = offered(args.script, words, work)
        if want is None:
            want = listed
        expect(got == want, "completing %s offers %s, not %s" % (" ".join(words), got, want))
    options = set(offered(args.script, ["pcxhost", "-"], work))
    for command in listed:
        options.update(offered(args.script, ["pcxhost", command, "-"], work))
    for option in sorted(help_options):
        expect(option in options, "completion never offers %s" % option)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["manual", "completion"])
    parser.add_argument("--page")
    parser.add_argument("--script")
    parser.add_argument("--program", required=True)
    parser.add_argument("--version")
    parser.add_argument("--work")
    args = parser.parse_args()
    {"manual": command_manual, "completion": command_completion}[args.command](args)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("%s: all as expected" % args.command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
