#!/usr/bin/python3
"""Checks pcxhost on a folder of PCX files it has not seen, file by file.

    /usr/bin/python3 scripts/wild_check.py DIR [--pcxhost PATH] [-j N] [--tsv OUT]

For every *.pcx under DIR (any case) it opens the file with pcxhost and with
the independent readers (netpbm pcxtoppm, ImageMagick, GraphicsMagick,
Pillow) and compares the pixels with each, and with what the reading rules
give (fixture_tool's reference decode).  A peer that is known to misread the
file's kind is compared through its known fault where one can be undone
(ImageMagick's inverted 1-bit files, the 2-bit weighting) and otherwise
marked known and left out of the vote.  For indexed files it also checks
that the PNG pcxhost writes keeps the file's colour numbers and palette
order, and that saving that PNG again with pcxhost gives the same pixels.

One line per file (TSV with --tsv), then the counts of each verdict.  Exit
status 0 whatever the verdicts: it reports, it does not judge.
"""
import argparse
import collections
import io
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_tool as ft  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PCXHOST = os.path.join(ROOT, 'build', 'default', 'bin', 'pcxhost')
DCX_MAGIC = 987654321


def read_pam(data):
    """RGB rows of a PAM image (gray, gray and alpha, RGB, RGB and alpha;
    8 bits a sample, black-and-white as 0 and 1)."""
    head, _, body = data.partition(b'ENDHDR\n')
    fields = dict(line.split(b' ', 1) for line in head.split(b'\n')[1:] if b' ' in line)
    w, h, depth = int(fields[b'WIDTH']), int(fields[b'HEIGHT']), int(fields[b'DEPTH'])
    scale = 255 if int(fields[b'MAXVAL']) == 1 else 1
    rows = []
    for y in range(h):
        row = body[y * w * depth:(y + 1) * w * depth]
        if depth <= 2:
            rows.append([(row[x * depth] * scale,) * 3 for x in range(w)])
        else:
            rows.append([tuple(row[x * depth:x * depth + 3]) for x in range(w)])
    return rows


def pcxhost(args, timeout=60):
    r = subprocess.run([PCXHOST] + args, capture_output=True, timeout=timeout)
    return r.returncode, r.stderr.decode(errors='replace').strip()


def count_diff(a, b):
    """Pixels that differ, or None when the sizes differ."""
    if len(a) != len(b) or any(len(x) != len(y) for x, y in zip(a, b)):
        return None
    return sum(p != q for x, y in zip(a, b) for p, q in zip(x, y))


def same_up_to_renaming(a, b):
    """Whether b is a with its colours renamed one for one (the picture is
    the same, its colours are not)."""
    if count_diff(a, b) is None:
        return False
    fwd, back = {}, {}
    for x, y in zip(a, b):
        for p, q in zip(x, y):
            if fwd.setdefault(p, q) != q or back.setdefault(q, p) != p:
                return False
    return True


def file_numbers(data, h):
    """The colour numbers the file stores, as rows, for indexed layouts;
    None for the others."""
    kind = h.kind()
    if kind not in ('planar2', 'planar3', 'planar4', 'packed2', 'packed4', 'idx8'):
        return None
    lines = ft.scan_lines(data, h)
    w, bpl = h.width, h.bpl
    rows = []
    for line in lines:
        planes = [line[p * bpl:(p + 1) * bpl] for p in range(h.planes)]
        if kind == 'idx8':
            rows.append(list(planes[0][:w]))
        elif kind.startswith('planar'):
            rows.append([sum(((planes[p][x >> 3] >> (7 - (x & 7))) & 1) << p
                             for p in range(h.planes)) for x in range(w)])
        elif kind == 'packed2':
            row = []
            for x in range(w):
                pair = (planes[0][x >> 2] >> (6 - 2 * (x & 3))) & 3
                row.append((pair >> 1) + (pair & 1) * 2)
            rows.append(row)
        else:
            rows.append([(planes[0][x >> 1] >> (0 if x & 1 else 4)) & 15 for x in range(w)])
    return rows


def stray_before_block(tool, h, data):
    """Bytes between the scan lines and a block at size - 769: ImageMagick
    and GraphicsMagick take the palette from one byte early, netpbm refuses.
    A block right behind the lines with bytes after it: Pillow shows gray.
    (Also Pillow's reading of 1-bit lines longer than the width needs.)"""
    if tool == 'pillow' and h.bpp == 1 and h.bpl != (h.width + 7) // 8:
        return 'takes a 1-bit line to be width / 8 bytes, rounded up'
    if not (h.kind() == 'idx8' and h.has_trailing):
        return None
    if tool == 'pillow':
        return 'shows gray, the block not at size - 769' if h.block_at != h.size - 769 else None
    if ft.lines_end(data, h) < h.block_at:
        return 'stray bytes before the palette block'
    return None


def peer_verdict(tool, path, h, ours, data):
    got = ft.peer_decode(tool, path)
    if isinstance(got, str):
        fault = ft.known_peer_fault(tool, h) or stray_before_block(tool, h, data)
        return ('known-fails' if fault else 'fails'), got
    n = count_diff(ours, got)
    if n == 0:
        return 'same', ''
    if tool == 'im' and h.bpp == 1 and h.planes == 1 and count_diff(ours, ft.invert(got)) == 0:
        return 'same', 'inverted, as it shows every 1-bit file'
    if h.kind() == 'packed2' and same_up_to_renaming(ours, got):
        return 'same', 'the two bits weighed the other way'
    if tool == 'netpbm' and h.kind() == 'mono' and same_up_to_renaming(ours, got):
        return 'same', 'colours by the header palette'
    fault = ft.known_peer_fault(tool, h) or stray_before_block(tool, h, data)
    if not fault and h.kind() in ('packed2', 'planar2', 'planar3', 'planar4', 'packed4', 'idx8'):
        # The peers weigh a 2-bit pixel's bits the other way and colour
        # Version 3 files by their header.
        try:
            if count_diff(got, ft.decode(data, peer=True)) == 0:
                fault = 'shows the peers\' conventions (2-bit weighting, Version 3 by the header)'
        except Exception:
            pass
    if fault:
        return 'known', fault
    if n is None:
        return 'differs', 'size %dx%d' % (len(got[0]) if got else 0, len(got))
    return 'differs', '%d of %d pixels' % (n, h.width * h.height)


def check(path):
    out = {'file': path}
    data = open(path, 'rb').read()
    if len(data) >= 4 and int.from_bytes(data[:4], 'little') == DCX_MAGIC:
        return check_dcx(path, data, out)
    try:
        h = ft.Header(data)
        out['kind'] = '%s v%d %dx%d bpl%d pi%d' % (h.kind(), h.version, h.width, h.height, h.bpl,
                                                   h.palinfo)
    except Exception as e:
        h = None
        out['kind'] = 'unreadable header (%s)' % e
    with tempfile.TemporaryDirectory() as tmp:
        pam = os.path.join(tmp, 'out.pam')
        rc, err = pcxhost(['open', path, pam])
        if rc != 0:
            out['pcxhost'], out['pcxhost_msg'] = 'fails', err
            ours = None
        else:
            out['pcxhost'] = 'warns' if err else 'ok'
            out['pcxhost_msg'] = err
            ours = read_pam(open(pam, 'rb').read())
        # What the reading rules give.
        if h is not None:
            try:
                ref = ft.decode(data)
                if ours is None:
                    out['rules'] = 'pcxhost fails where the rules read it'
                else:
                    n = count_diff(ours, ref)
                    out['rules'] = 'same' if n == 0 else (
                        'differs (%s)' % ('size' if n is None else '%d pixels' % n))
            except ft.Damaged as e:
                out['rules'] = 'damaged (%s)' % e
            except Exception as e:
                out['rules'] = 'not decoded (%s)' % e
            # The warning for lines that cannot hold the width.
            need = {1: (h.width + 7) // 8, 2: (h.width + 3) // 4, 4: (h.width + 1) // 2,
                    8: h.width}.get(h.bpp)
            if need is not None and h.bpl < need:
                out['rules'] += '; BytesPerLine %d < %d: %s' % (
                    h.bpl, need, 'warned' if out['pcxhost'] != 'ok' else 'NOT WARNED')
        peers = {}
        for tool in ft.PEERS:
            if h is None or ours is None:
                got = ft.peer_decode(tool, path)
                peers[tool] = ('fails', got) if isinstance(got, str) else ('reads', '')
            else:
                peers[tool] = peer_verdict(tool, path, h, ours, data)
        out['peers'] = peers
        # Colour numbers and the way back.
        if ours is not None and h is not None:
            try:
                nums = file_numbers(data, h)
            except Exception:
                nums = None
            png = os.path.join(tmp, 'out.png')
            pcxhost(['open', path, png])
            if nums is not None:
                im = Image.open(png)
                if im.mode in ('P', 'L'):
                    # A gray PNG stands for a palette that is the gray ramp
                    # in order: its levels are the numbers.
                    got = list(im.getdata())
                    w = im.size[0]
                    rows = [got[y * w:(y + 1) * w] for y in range(im.size[1])]
                    n = count_diff(rows, nums)
                    out['numbers'] = ('kept' if n == 0 else 'changed (%s pixels)' % n) + \
                        (' as gray levels' if im.mode == 'L' else '')
                else:
                    out['numbers'] = 'PNG of mode %s' % im.mode
            back = os.path.join(tmp, 'back.pcx')
            rc, err = pcxhost(['save', png, back])
            if rc != 0:
                out['resave'] = 'save fails: ' + err
            else:
                pam2 = os.path.join(tmp, 'back.pam')
                rc, err = pcxhost(['open', back, pam2])
                again = read_pam(open(pam2, 'rb').read()) if rc == 0 else None
                out['resave'] = 'same' if again is not None and count_diff(ours, again) == 0 \
                    else 'differs'
                # What pcxhost saved, as the peers read it.
                bdata = open(back, 'rb').read()
                bh = ft.Header(bdata)
                bad = []
                for tool in ft.PEERS:
                    v, why = peer_verdict(tool, back, bh, ours, bdata)
                    if v not in ('same', 'known', 'known-fails'):
                        bad.append('%s %s %s' % (tool, v, why))
                out['resave'] += ' (%s%s)' % (bh.kind(), '; ' + '; '.join(bad) if bad else
                                              ', every peer reads it')
    return out


def dcx_pages(data):
    """The pages of a DCX file as bytes, or a text saying why not."""
    offsets = []
    for k in range(1, 1024):
        if 4 * k + 4 > len(data):
            return 'table cut short'
        o = int.from_bytes(data[4 * k:4 * k + 4], 'little')
        if o == 0:
            break
        offsets.append(o)
    table_end = 4 * (len(offsets) + 2)
    if not offsets:
        return 'no pages'
    if any(o < table_end or o >= len(data) for o in offsets) or offsets != sorted(offsets):
        return 'offsets out of order or outside the file'
    ends = offsets[1:] + [len(data)]
    return [data[a:b] for a, b in zip(offsets, ends)]


def peer_pages(tool, path, n):
    """RGB rows of each page as the peer shows it, or an error text."""
    if tool == 'netpbm':
        return 'does not read DCX'
    pages = []
    for i in range(n):
        try:
            if tool == 'pillow':
                im = Image.open(path)
                im.seek(i)
                im.load()
                pages.append(ft.rows_of_image(im))
                continue
            cmd = ([ft.IM] if tool == 'im' else ['gm', 'convert']) + \
                ['%s[%d]' % (path, i), '-depth', '8', 'ppm:-']
            r = subprocess.run(cmd, capture_output=True, timeout=60)
            if r.returncode != 0 or not r.stdout:
                return 'fails on page %d' % (i + 1)
            pages.append(ft.rows_of_image(Image.open(io.BytesIO(r.stdout))))
        except Exception as e:
            return 'fails on page %d (%s)' % (i + 1, e)
    return pages


def check_dcx(path, data, out):
    """A DCX file: pcxhost's pages against each page opened alone and
    against the peers that read DCX."""
    pages = dcx_pages(data)
    if isinstance(pages, str):
        out['kind'] = 'dcx (%s)' % pages
        rc, err = pcxhost(['info', path])
        out['pcxhost'], out['pcxhost_msg'] = ('ok' if rc == 0 else 'fails'), err
        return out
    out['kind'] = 'dcx %d pages' % len(pages)
    with tempfile.TemporaryDirectory() as tmp:
        rc, err = pcxhost(['open', path, os.path.join(tmp, 'out.pam')])
        out['pcxhost_msg'] = err
        if rc != 0:
            out['pcxhost'] = 'fails'
            out['peers'] = {}
            for tool in ft.PEERS:
                got = peer_pages(tool, path, len(pages))
                out['peers'][tool] = ((('known-fails' if tool == 'netpbm' else 'fails'), got)
                                      if isinstance(got, str) else ('reads', ''))
            return out
        out['pcxhost'] = 'warns' if err else 'ok'
        names = ['out.pam'] if len(pages) == 1 else ['out-%d.pam' % (i + 1) for i in range(len(pages))]
        ours, alone = [], []
        for i, (name, page) in enumerate(zip(names, pages)):
            f = os.path.join(tmp, name)
            ours.append(read_pam(open(f, 'rb').read()) if os.path.exists(f) else None)
            one = os.path.join(tmp, 'page.pcx')
            open(one, 'wb').write(page)
            rc, _ = pcxhost(['open', one, os.path.join(tmp, 'page.pam')])
            alone.append(read_pam(open(os.path.join(tmp, 'page.pam'), 'rb').read()) if rc == 0 else None)
        out['rules'] = 'same' if all(a is not None and count_diff(a, b) == 0 for a, b in zip(ours, alone)) \
            else 'pages differ from each page opened alone'
        out['peers'] = {}
        for tool in ft.PEERS:
            got = peer_pages(tool, path, len(pages))
            if isinstance(got, str):
                out['peers'][tool] = ('known-fails' if tool == 'netpbm' else 'fails', got)
                continue
            bad = [i + 1 for i, (a, b) in enumerate(zip(ours, got)) if a is None or count_diff(a, b) != 0]
            if not bad:
                out['peers'][tool] = ('same', '')
            else:
                hs = [ft.Header(pages[i - 1]) for i in bad]
                faults = [ft.known_peer_fault(tool, hh) for hh in hs]
                out['peers'][tool] = ('known' if all(faults) else 'differs',
                                      'pages %s' % ','.join(map(str, bad)))
    return out


def verdict(r):
    peers = r.get('peers', {})
    voting = [t for t, (v, _) in peers.items() if v in ('same', 'differs', 'fails', 'reads')]
    if r['pcxhost'] == 'fails':
        readers = [t for t, (v, _) in peers.items() if v in ('reads', 'same', 'differs', 'known')]
        return 'pcxhost fails, peers fail too' if not readers else \
            'pcxhost fails, read by ' + ','.join(readers)
    agree = [t for t in voting if peers[t][0] == 'same']
    differ = [t for t in voting if peers[t][0] == 'differs']
    tag = 'warns, ' if r['pcxhost'] == 'warns' else ''
    if not differ:
        return tag + 'agrees with every peer that reads it right'
    if len(agree) >= len(differ):
        return tag + 'agrees with the majority; differs: ' + ','.join(differ)
    return tag + 'DIFFERS from the majority: ' + ','.join(differ)


def main():
    global PCXHOST
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('dir')
    ap.add_argument('--pcxhost', default=PCXHOST)
    ap.add_argument('-j', type=int, default=4)
    ap.add_argument('--tsv')
    a = ap.parse_args()
    PCXHOST = a.pcxhost
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(a.dir) for f in fs
                   if f.lower().endswith(('.pcx', '.dcx')))
    with ProcessPoolExecutor(a.j, initializer=_set_host, initargs=(PCXHOST,)) as ex:
        results = list(ex.map(check, files))
    counts = collections.Counter()
    lines = []
    for r in results:
        v = verdict(r)
        counts[v] += 1
        peers = r.get('peers', {})
        cells = [os.path.relpath(r['file'], a.dir), r['kind'], r['pcxhost'],
                 r.get('pcxhost_msg', '').replace('\n', ' | '), r.get('rules', ''),
                 *['%s %s' % peers[t] if t in peers else '' for t in ft.PEERS],
                 r.get('numbers', ''), r.get('resave', ''), v]
        lines.append('\t'.join(c.replace('\t', ' ') for c in cells))
    head = '\t'.join(['file', 'kind', 'pcxhost', 'message', 'rules', *ft.PEERS, 'numbers',
                      'resave', 'verdict'])
    if a.tsv:
        with open(a.tsv, 'w') as f:
            f.write(head + '\n' + '\n'.join(lines) + '\n')
    else:
        print(head)
        print('\n'.join(lines))
    print('\n%d files' % len(results))
    for v, n in counts.most_common():
        print('%5d  %s' % (n, v))
    for col in ('rules', 'numbers', 'resave'):
        c = collections.Counter(r.get(col, '').split(' (')[0].split(';')[0] for r in results)
        print('%s: %s' % (col, ', '.join('%s %d' % kv for kv in c.most_common())))
    for t in ft.PEERS:
        c = collections.Counter(r['peers'][t][0] for r in results if 'peers' in r)
        print('%s: %s' % (t, ', '.join('%s %d' % kv for kv in c.most_common())))


def _set_host(path):
    global PCXHOST
    PCXHOST = path


if __name__ == '__main__':
    main()
