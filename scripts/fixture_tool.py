#!/usr/bin/python3
"""Helpers for make-fixtures.sh: source images, patched fixtures, reference
decodes with peer cross-checks, the manifest, damaged files and samples.

Run with /usr/bin/python3 (the one that has Pillow).  Every step is
deterministic: no clocks, no unseeded randomness.
"""
import io
import os
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

IM = '/usr/bin/convert'

# ---------------------------------------------------------------- headers


class Header:
    def __init__(self, data):
        if len(data) < 128:
            raise ValueError('shorter than a header')
        self.manufacturer = data[0]
        self.version = struct.unpack('b', data[1:2])[0]
        self.encoding = data[2]
        self.bpp = struct.unpack('b', data[3:4])[0]
        self.xmin, self.ymin, self.xmax, self.ymax, self.hdpi, self.vdpi = \
            struct.unpack('<6h', data[4:16])
        self.colormap = [tuple(data[16 + 3 * k:19 + 3 * k]) for k in range(16)]
        self.planes = struct.unpack('b', data[65:66])[0]
        self.bpl, self.palinfo = struct.unpack('<hh', data[66:70])
        self.width = wrap16(self.xmax - self.xmin + 1)
        self.height = wrap16(self.ymax - self.ymin + 1)
        self.size = len(data)
        self.block_at = self.size - 769
        self.has_trailing = self.size - 769 >= 128 and data[self.size - 769] == 12
        # A 4-bit file's 12 at size - 769 marks a block only where its
        # scan lines end at or before it.
        if self.has_trailing and self.bpp == 4 and self.planes == 1:
            self.has_trailing = lines_end(data, self) <= self.size - 769
        # An 8-bit file without one may have its block right behind the
        # scan lines, bytes of no image after it.
        if not self.has_trailing and self.bpp == 8 and self.planes == 1 and self.version >= 5:
            end = lines_end(data, self)
            if end + 769 <= self.size and data[end] == 12:
                self.has_trailing, self.block_at = True, end
        self.trailing = [tuple(data[self.block_at + 1 + 3 * k:self.block_at + 4 + 3 * k])
                         for k in range(256)] if self.has_trailing else None
        # PaletteInfo 2 marks gray files, unless their block holds colours:
        # neither the gray ramp nor all zero.
        self.gray = self.palinfo == 2 and not (
            self.has_trailing and self.version >= 5 and
            self.trailing != [(k, k, k) for k in range(256)] and self.trailing != [(0, 0, 0)] * 256)

    def kind(self):
        b, p = self.bpp, self.planes
        if b == 1 and p == 1:
            return 'mono'
        if b == 1 and p in (2, 3, 4):
            return 'planar%d' % p
        if b == 2 and p == 1:
            return 'packed2'
        if b == 4 and p == 1:
            return 'packed4'
        if b == 8 and p == 1:
            return 'gray8' if self.gray else 'idx8'
        if b == 8 and p == 3:
            return 'rgb24'
        if b == 8 and p == 4:
            return 'rgba32'
        return 'other'

    def uses_trailing(self):
        return self.bpp in (4, 8) and self.planes == 1 and self.version >= 5


def lines_end(data, h):
    """Offset where the encoded scan lines of the file end (past the end of
    the file when they are cut short)."""
    line_len = h.planes * (h.bpl & 0xFFFF)
    if h.encoding == 0:
        return 128 + line_len * h.height
    pos = 128
    for _ in range(h.height if line_len else 0):
        got = 0
        while got < line_len:
            if pos >= len(data):
                return len(data) + 1
            b = data[pos]
            pos += 1
            if b >= 0xC0:
                got += b & 0x3F
                pos += 1
            else:
                got += 1
    return pos


def wrap16(v):
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


# Fixed 16-colour table used instead of the header colours in Version 3
# files, listed by file colour number.
DEFAULT16 = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0xAA, 0x00), (0x84, 0x84, 0x84),
    (0xC6, 0xC6, 0xC6), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
]

# ---------------------------------------------------------------- decoding


class Damaged(Exception):
    pass


def scan_lines(data, h, lenient=False):
    """Decoded scan lines (NPlanes * BytesPerLine bytes each).  lenient:
    return (the lines decoded whole, whether damage was met) instead of
    raising at the first damage; a run past the end of a line is cut there."""
    line_len = h.planes * h.bpl
    end = h.block_at if (h.uses_trailing() and h.has_trailing) else h.size
    src = data[128:end]
    lines = []
    if h.encoding == 0:
        # Uncompressed: the lines are the bytes as they stand.
        need = line_len * h.height
        whole = min(h.height, len(src) // line_len) if line_len else h.height
        lines = [bytes(src[i * line_len:(i + 1) * line_len]) for i in range(whole)]
        if lenient:
            return lines, whole < h.height
        if whole < h.height:
            raise Damaged('plain data %d bytes short' % (need - len(src)))
        return lines
    pos = 0
    damaged = False
    for _ in range(h.height):
        line = bytearray()
        while len(line) < line_len:
            if pos >= len(src) or (src[pos] >= 0xC0 and pos + 1 >= len(src)):
                if lenient:
                    return lines, True
                raise Damaged('data ends inside line %d' % len(lines))
            b = src[pos]
            pos += 1
            if b >= 0xC0:
                count, v = b & 0x3F, src[pos]
                pos += 1
                if len(line) + count > line_len:
                    if not lenient:
                        raise Damaged('run past the end of line %d' % len(lines))
                    damaged = True
                    count = line_len - len(line)
                line += bytes([v]) * count
            else:
                line.append(b)
        lines.append(bytes(line))
    return (lines, damaged) if lenient else lines


def header_colours(h, n, peer):
    """Colours for file colour numbers 0..n-1 from the header or the fixed
    table.  Peers ignore Version 3 and always use the header."""
    if h.version == 3 and not peer:
        return [DEFAULT16[16 - n + k] for k in range(n)]
    return h.colormap[:n]


def decode(data, peer=False):
    """RGB pixel rows as a user should see the file.

    peer=False follows the plug-in's reading rules; peer=True follows the
    conventions the independent tools share (upper bit of a 2-bit pixel
    weighs 2, Version 3 ignored, 4-bit files always coloured by the header).
    """
    h = Header(data)
    lines = scan_lines(data, h)
    return rows_of_lines(h, lines, peer)


def rows_of_lines(h, lines, peer=False):
    w, bpl = h.width, h.bpl
    rows = []
    for line in lines:
        planes = [line[p * bpl:(p + 1) * bpl] for p in range(h.planes)]
        row = []
        kind = h.kind()
        if kind == 'mono':
            for x in range(w):
                bit = (planes[0][x >> 3] >> (7 - (x & 7))) & 1
                row.append((255, 255, 255) if bit else (0, 0, 0))
        elif kind.startswith('planar'):
            cols = header_colours(h, 1 << h.planes, peer)
            for x in range(w):
                k = 0
                for p in range(h.planes):
                    k |= ((planes[p][x >> 3] >> (7 - (x & 7))) & 1) << p
                row.append(cols[k])
        elif kind == 'packed2':
            cols = header_colours(h, 4, peer)
            for x in range(w):
                pair = (planes[0][x >> 2] >> (6 - 2 * (x & 3))) & 3
                upper, lower = pair >> 1, pair & 1
                k = upper * 2 + lower if peer else upper + lower * 2
                row.append(cols[k])
        elif kind == 'packed4':
            if h.version >= 5 and h.has_trailing and not peer:
                cols = h.trailing
            else:
                cols = header_colours(h, 16, peer)
            for x in range(w):
                k = (planes[0][x >> 1] >> (0 if x & 1 else 4)) & 15
                row.append(cols[k])
        elif kind == 'gray8':
            row = [(v, v, v) for v in planes[0][:w]]
        elif kind == 'idx8':
            if h.version >= 5:
                # Without its block: the pixel values as gray levels.
                cols = h.trailing if h.has_trailing else [(v, v, v) for v in range(256)]
            else:
                cols = header_colours(h, 16, peer) + [(0, 0, 0)] * 240
            row = [cols[v] for v in planes[0][:w]]
        elif kind in ('rgb24', 'rgba32'):
            row = list(zip(planes[0][:w], planes[1][:w], planes[2][:w]))
        else:
            raise ValueError('kind not read')
        rows.append(row)
    return rows


def alpha_rows(data):
    """The alpha plane of a 32-bit file, as rows of levels."""
    h = Header(data)
    return [list(line[3 * h.bpl:3 * h.bpl + h.width]) for line in scan_lines(data, h)]


def header_verdict(data):
    """What opening the file should give by the header checks alone:
    'ok', 'fails-bad-file' or 'fails-bad-request'."""
    if len(data) <= 128 or data[0] != 10:
        return 'fails-bad-file'
    h = Header(data)
    if h.width < 1 or h.height < 1 or h.bpp not in (1, 2, 4, 8):
        return 'fails-bad-file'
    if h.bpp == 1 and h.planes > 4:
        return 'fails-bad-file'
    if h.bpp == 2 and h.planes != 1:
        return 'fails-bad-file'
    if h.bpp in (4, 8) and h.planes not in (1, 3) and not (h.bpp == 8 and h.planes == 4):
        return 'fails-bad-file'
    if h.bpl < 0 and (h.bpl & 0xFFFF) > (h.width + 1) & ~1:
        return 'fails-bad-file'
    if h.bpp == 1 and h.planes < 1:
        return 'fails-bad-request'
    return 'ok'


def rows_of_image(im):
    im = im.convert('RGB')
    w, h = im.size
    px = list(im.getdata())
    return [px[y * w:(y + 1) * w] for y in range(h)]


def write_pgm(path, rows):
    h, w = len(rows), len(rows[0])
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (w, h))
        f.write(bytes(v for row in rows for v in row))


def write_ppm(path, rows):
    h, w = len(rows), len(rows[0])
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (w, h))
        f.write(bytes(c for row in rows for px in row for c in px))


def read_ppm(path):
    return rows_of_image(Image.open(path))


# ---------------------------------------------------------------- encoding


def rle_line(line):
    out = bytearray()
    i = 0
    while i < len(line):
        v = line[i]
        n = 1
        while i + n < len(line) and line[i + n] == v and n < 63:
            n += 1
        if n > 1 or v >= 0xC0:
            out += bytes([0xC0 | n, v])
        else:
            out.append(v)
        i += n
    return bytes(out)


# ---------------------------------------------------------------- peers


def peer_decode(tool, path):
    """RGB rows as the peer shows the file, or an error text."""
    try:
        if tool == 'pillow':
            im = Image.open(path)
            im.load()
            return rows_of_image(im)
        if tool == 'netpbm':
            cmd = ['pcxtoppm', path]
        elif tool == 'im':
            cmd = [IM, path, '-depth', '8', 'ppm:-']
        elif tool == 'gm':
            cmd = ['gm', 'convert', path, '-depth', '8', 'ppm:-']
        r = subprocess.run(cmd, capture_output=True)
        if r.returncode != 0 or not r.stdout:
            msg = r.stderr.decode(errors='replace').strip().splitlines()
            return 'fails (%s)' % (msg[-1] if msg else 'exit %d' % r.returncode)
        return rows_of_image(Image.open(io.BytesIO(r.stdout)))
    except Exception as e:  # a peer that cannot read the file at all
        return 'fails (%s)' % (str(e).splitlines()[0] if str(e) else type(e).__name__)


PEERS = ['netpbm', 'gm', 'pillow', 'im']


def peer_alpha(tool, path):
    """The alpha rows the peer shows, or an error text."""
    if tool not in ('im', 'gm'):
        return 'no alpha output'
    cmd = [IM, path, '-depth', '8', 'pam:-'] if tool == 'im' else ['gm', 'convert', path, '-depth', '8', 'pam:-']
    r = subprocess.run(cmd, capture_output=True)
    if r.returncode != 0 or not r.stdout:
        return 'fails'
    if not r.stdout.startswith(b'P7'):
        return 'no alpha'
    head, _, body = r.stdout.partition(b'ENDHDR\n')
    fields = dict(line.split(b' ', 1) for line in head.split(b'\n')[1:] if b' ' in line)
    w, h, depth = int(fields[b'WIDTH']), int(fields[b'HEIGHT']), int(fields[b'DEPTH'])
    if depth != 4:
        return 'no alpha (depth %d)' % depth
    return [list(body[(y * w + x) * 4 + 3] for x in range(w)) for y in range(h)]


def known_peer_fault(tool, h):
    """Why a peer is expected to show this file wrongly, or None."""
    if tool == 'im' and h.bpp == 1 and h.planes == 1:
        return 'inverts 1-bit single-plane files'
    if tool == 'netpbm' and h.encoding == 0:
        return 'cannot read Encoding 0'
    if tool == 'netpbm' and h.bpp == 1 and h.planes == 1 and \
            h.colormap[:2] not in ([(0, 0, 0), (255, 255, 255)], [(0, 0, 0)] * 2):
        return 'colours 1-bit files by the header palette, here %02x%02x%02x, %02x%02x%02x' % (
            h.colormap[0] + h.colormap[1])
    if tool == 'pillow' and h.encoding == 0:
        return 'reads Encoding 0 as run-length data'
    if h.kind() == 'rgba32':
        if tool == 'pillow':
            return 'cannot read 8 bits in 4 planes'
        if tool == 'netpbm':
            return 'reads 8 bits in 4 planes as four colour planes of RGBI, not RGB and alpha'
    if tool == 'pillow' and h.bpl > (h.width + 1) & ~1:
        return 'fails on or misreads lines padded past the even width'
    if tool == 'pillow':
        if h.bpp == 1 and h.planes > 1 and h.bpl != (h.width + 7) // 8:
            return 'misreads planar files whose BytesPerLine is not minimal'
        if h.bpp == 1 and h.planes == 3:
            return 'cannot read 8-colour planar files'
        if h.bpp in (2, 4) and h.planes == 1:
            return 'cannot read 2- and 4-bit packed files'
        if h.bpp == 8 and h.planes == 3 and h.width in (1, 3):
            return 'misreads 24-bit files 1 or 3 pixels wide'
        if h.bpp == 8 and h.planes == 3 and h.encoding == 0:
            return 'cannot read 24-bit Encoding 0'
        if h.version < 5 and h.bpp == 8:
            return 'needs a trailing block for 8-bit files'
    if h.xmin < 0 or h.ymin < 0:
        if tool in ('im', 'gm', 'pillow'):
            return 'rejects a negative window origin'
    if h.bpp == 8 and h.planes == 1 and h.version < 5 and tool == 'netpbm':
        return 'needs a trailing block for 8-bit files'
    return None


def invert(rows):
    return [[tuple(255 - c for c in px) for px in row] for row in rows]


# ---------------------------------------------------------------- sources

C16 = [(0, 0, 0), (255, 255, 255), (220, 30, 40), (30, 170, 60), (40, 60, 210),
       (250, 220, 40), (40, 200, 220), (200, 60, 200), (128, 20, 10), (10, 100, 30),
       (20, 20, 110), (140, 120, 20), (0, 120, 120), (110, 0, 110), (200, 200, 200),
       (100, 100, 100)]
C8 = [(0, 0, 0), (255, 255, 255), (230, 40, 40), (40, 190, 60), (50, 80, 230),
      (250, 210, 30), (30, 200, 210), (210, 60, 200)]
C4 = [(20, 20, 60), (250, 240, 220), (230, 80, 30), (40, 160, 210)]


def make_rgb(path_base, w, h, fn):
    im = Image.new('RGB', (w, h))
    im.putdata([fn(x, y) for y in range(h) for x in range(w)])
    im.save(path_base + '.ppm')
    im.save(path_base + '.png')
    return im


def grad(w, h):
    def fn(x, y):
        fx = x / (w - 1) if w > 1 else 0.5
        fy = y / (h - 1) if h > 1 else 0.5
        return (int(255 * fx), int(40 + 215 * fy) if fy else 200, int(255 * (1 - fx) * (0.3 + 0.7 * fy)))
    return fn


def cmd_sources(out):
    os.makedirs(out, exist_ok=True)
    S = lambda name: os.path.join(out, name)
    make_rgb(S('rgb-1x1'), 1, 1, lambda x, y: (250, 128, 5))
    px3x2 = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (200, 200, 0), (0, 210, 220), (230, 0, 240)]
    make_rgb(S('rgb-3x2'), 3, 2, lambda x, y: px3x2[y * 3 + x])
    make_rgb(S('rgb-17x5'), 17, 5, grad(17, 5))
    make_rgb(S('rgb-33x7'), 33, 7, grad(33, 7))

    bars = [(255, 255, 255), (250, 220, 0), (0, 220, 230), (0, 200, 0),
            (230, 0, 210), (230, 0, 0), (0, 0, 230), (0, 0, 0)]

    def bars_fn(x, y):
        if y < 40:
            if 40 <= x < 60 and 15 <= y < 25:
                return (128, 128, 128)
            return bars[x * 8 // 100]
        t = (y - 40) * 255 // 19
        return (t, 255 - t, 128) if x < 50 else (255 - t, t // 2, t)
    make_rgb(S('bars-100x60'), 100, 60, bars_fn)

    # 64 hues in rings around an off-centre point: well under 256 colours.
    def rings_fn(x, y):
        d = int(((x - 38) ** 2 + (y - 26) ** 2) ** 0.5) // 2 % 64
        seg, f = d * 6 // 64, (d * 6 % 64) * 4
        return [(255, f, 0), (255 - f, 255, 0), (0, 255, f), (0, 255 - f, 255),
                (f, 0, 255), (255, 0, 255 - f)][seg]
    make_rgb(S('rings-100x60'), 100, 60, rings_fn)

    make_rgb(S('c16-17x5'), 17, 5, lambda x, y: C16[(x + 3 * y) % 16])
    make_rgb(S('c16-33x7'), 33, 7, lambda x, y: C16[(x + 3 * y) % 16])
    make_rgb(S('c16-100x60'), 100, 60, lambda x, y: C16[(x // 13 + (y // 10) * 3) % 16]
             if (x - 50) ** 2 + (y - 30) ** 2 > 150 else C16[(x // 4) % 16])
    make_rgb(S('c8-17x5'), 17, 5, lambda x, y: C8[(x // 2 + y) % 8])
    make_rgb(S('c8-33x7'), 33, 7, lambda x, y: C8[(x // 3 + 2 * y) % 8])
    make_rgb(S('c4-3x2'), 3, 2, lambda x, y: C4[(x + 2 * y) % 4])
    make_rgb(S('c4-17x5'), 17, 5, lambda x, y: C4[(x // 3 + y) % 4])
    make_rgb(S('c4-33x7'), 33, 7, lambda x, y: C4[((x + y) // 2) % 4])

    # Partial transparency: clear, opaque and levels between, by position.
    for w, h in ((1, 1), (4, 3), (17, 5), (32, 7), (33, 7)):
        fn = grad(w, h)
        im = Image.new('RGBA', (w, h))
        im.putdata([fn(x, y) + ((0, 255, 128, 37, 200, 255)[(x + 2 * y) % 6] if w > 1 else 90,)
                    for y in range(h) for x in range(w)])
        im.save(S('rgba-%dx%d.png' % (w, h)))
        with open(S('rgba-%dx%d.pam' % (w, h)), 'wb') as f:
            f.write(b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' % (w, h))
            f.write(bytes(c for px in im.getdata() for c in px))

    for w, h in ((1, 1), (17, 5), (33, 7)):
        g = Image.new('L', (w, h))
        g.putdata([255 if w == 1 else (x * 255 // (w - 1) + y * 37) % 256
                   for y in range(h) for x in range(w)])
        g.save(S('gray-%dx%d.pgm' % (w, h)))
        g.save(S('gray-%dx%d.png' % (w, h)))

    for w, h in ((1, 1), (17, 5), (33, 7)):
        b = Image.new('1', (w, h))
        b.putdata([1 if (w == 1 or (x * y + x + y // 2) % 3) else 0
                   for y in range(h) for x in range(w)])
        b.save(S('bw-%dx%d.pbm' % (w, h)))
        b.save(S('bw-%dx%d.png' % (w, h)))

    # Palette PNGs carry the exact colours, so no writer has to quantise.
    for name in ('c16-33x7', 'rgb-17x5', 'c4-17x5'):
        to_palette(Image.open(S(name + '.ppm'))).save(S(name + '-p.png'))

    # Text and a dither from netpbm itself.
    text = subprocess.run(['pbmtext', '-builtin', 'fixed', 'PCX 1-bit'],
                          capture_output=True, check=True).stdout
    im = Image.open(io.BytesIO(text))
    base = S('text-%dx%d' % im.size)
    open(base + '.pbm', 'wb').write(text)
    im.save(base + '.png')
    ramp = subprocess.run(['pgmramp', '-ellipse', '100', '60'], capture_output=True, check=True).stdout
    dith = subprocess.run(['pamditherbw', '-fs', '-randomseed=7'], input=ramp,
                          capture_output=True, check=True).stdout
    pbm = subprocess.run(['pamtopnm'], input=dith, capture_output=True, check=True).stdout
    open(S('dither-100x60.pbm'), 'wb').write(pbm)
    Image.open(io.BytesIO(pbm)).save(S('dither-100x60.png'))


def to_palette(im):
    """A P-mode copy of an RGB image of at most 256 colours, colours in
    order of first appearance."""
    im = im.convert('RGB')
    order = {}
    for px in im.getdata():
        order.setdefault(px, len(order))
    if len(order) > 256:
        raise ValueError('more than 256 colours')
    p = Image.new('P', im.size)
    flat = [c for px in order for c in px]
    p.putpalette(flat + [0] * (768 - len(flat)))
    p.putdata([order[px] for px in im.getdata()])
    return p


def cmd_pillow_save(mode, src, dst):
    im = Image.open(src)
    if mode == 'P':
        im = to_palette(im)
    else:
        im = im.convert(mode)
    im.save(dst, format='PCX')


# ---------------------------------------------------------------- netpbm cleanup


def header_colours_used(h):
    if h.bpp == 1:
        return 1 << h.planes
    if h.bpp == 2:
        return 4
    if h.bpp == 4 and h.planes == 1:
        return 16
    return 0


def cmd_zero_header(paths):
    """ppmtopcx leaves unused header-palette bytes as they happen to be in
    memory: clear them so the files are the same on every run."""
    for p in paths:
        d = bytearray(open(p, 'rb').read())
        n = header_colours_used(Header(d))
        d[16 + 3 * n:64] = bytes(48 - 3 * n)
        open(p, 'wb').write(d)


# ---------------------------------------------------------------- patches


def cmd_patch(how, src, dst):
    d = bytearray(open(src, 'rb').read())
    h = Header(d)
    data_block = bytes(d[h.size - 769:]) if h.has_trailing else b''
    if how == 'palinfo2':
        d[68:70] = struct.pack('<h', 2)
    elif how == 'version4-header-palette':
        # 8-bit file of at most 16 colours: colours into the header, block gone.
        d[1] = 4
        d[16:64] = d[h.size - 768:h.size - 768 + 48]
        del d[h.size - 769:]
    elif how == 'version3':
        d[1] = 3
    elif how == 'trailing-block':
        # The true colours move to a trailing block; the header keeps them
        # in reverse order so a reader using it shows other colours.
        cm = bytes(d[16:64])
        rev = b''.join(cm[3 * k:3 * k + 3] for k in range(15, -1, -1))
        d[16:64] = rev
        d += bytes([12]) + cm + bytes(768 - 48)
    elif how.startswith('past-even-'):
        # Every plane padded to n bytes past the even width, the padding a
        # copy of the plane's last byte so that runs cross it.
        lines = scan_lines(d, h)
        bpl = h.bpl
        n = ((h.width + 1) & ~1) + int(how[len('past-even-'):]) - bpl
        body = bytearray()
        for line in lines:
            planes = [line[p * bpl:(p + 1) * bpl] for p in range(h.planes)]
            padded = b''.join(pl + pl[-1:] * n for pl in planes)
            body += padded if h.encoding == 0 else rle_line(padded)
        d = d[:128]
        d[66:68] = struct.pack('<h', bpl + n)
        d += body + data_block
        if h.uses_trailing() and h.has_trailing:
            d += data_block
    elif how == 'bpl-plus-one':
        lines = scan_lines(d, h)
        bpl = h.bpl
        body = bytearray()
        for line in lines:
            padded = b''.join(line[p * bpl:(p + 1) * bpl] + b'\0' for p in range(h.planes))
            body += rle_line(padded)
        d = d[:128]
        d[66:68] = struct.pack('<h', bpl + 1)
        d += body
    else:
        raise SystemExit('unknown patch ' + how)
    open(dst, 'wb').write(d)


# ---------------------------------------------------------------- references


def tsv_read(path):
    rows = []
    for line in open(path):
        line = line.rstrip('\n')
        if line and not line.startswith('#'):
            rows.append(line.split('\t'))
    return rows


MANIFEST_COLUMNS = ['file', 'writer', 'kind', 'bpp', 'planes', 'version', 'encoding',
                    'bytes_per_line', 'palette_info', 'palette', 'width', 'height',
                    'origin', 'dpi', 'reference', 'reference_by', 'confirmed_by', 'notes',
                    'alpha_reference']


# Writers that may change a colour slightly: their fixtures take the decode
# the peers agree on as the reference.
LOSSY_WRITERS = ('-type Palette',)


def palette_source(h):
    k = h.kind()
    if k in ('mono', 'rgb24', 'rgba32'):
        return 'none'
    if k == 'gray8':
        return 'gray-levels'
    if h.uses_trailing() and h.has_trailing:
        return 'trailing'
    if h.version == 3:
        return 'default16'
    return 'header'


def auto_notes(h, data):
    notes = []
    if h.kind() in ('rgb24', 'rgba32') and h.bpl % 2 and h.bpl == h.width:
        notes.append('BytesPerLine is the odd width')
    if h.bpl > (h.width + 1) & ~1:
        notes.append('lines padded %d bytes a plane past the even width' % (h.bpl - ((h.width + 1) & ~1)))
    if h.bpl > (h.width * h.bpp + 7) // 8:
        notes.append('BytesPerLine %d above the minimum %d' % (h.bpl, (h.width * h.bpp + 7) // 8))
    if h.encoding == 0:
        hi = sum(1 for b in data[128:128 + h.height * h.planes * h.bpl] if b >= 0xC0)
        notes.append('Encoding 0; %d plain bytes >= 0xC0' % hi if hi else 'Encoding 0')
    if h.has_trailing and not h.uses_trailing():
        notes.append('has a 769-byte palette block this kind does not use')
    if h.kind() == 'idx8' and h.version < 5:
        notes.append('Version %d: 16 header colours for pixel values 0..15' % h.version)
    if h.xmin or h.ymin:
        notes.append('window origin %d,%d' % (h.xmin, h.ymin))
    if (h.hdpi, h.vdpi) == (h.width, h.height):
        notes.append('HDpi and VDpi hold the image size')
    return notes


def cmd_references(interop, jobs_path, srcdir):
    """Decode every fixture by the reading rules and by each peer, choose
    and write the reference, and write MANIFEST.tsv."""
    refdir = os.path.join(interop, 'ref')
    os.makedirs(refdir, exist_ok=True)
    out = ['\t'.join(MANIFEST_COLUMNS)]
    failures = []
    for job in tsv_read(jobs_path):
        name, source, writer, extra = (job + [''] * 4)[:4]
        path = os.path.join(interop, name)
        data = open(path, 'rb').read()
        h = Header(data)
        if h.uses_trailing() and not h.has_trailing and h.bpp == 8:
            failures.append('%s: 8-bit file without trailing block' % name)
        patched = name.startswith('patched-')
        if h.bpp == 4 and h.planes == 1 and h.has_trailing and not patched:
            # a writer's 4-bit file with byte 12 at size-769 by chance
            failures.append('%s: looks as if it had a palette block' % name)
        src_rows = rows_of_image(Image.open(os.path.join(srcdir, source)))
        mine = decode(data)
        peer_view = decode(data, peer=True)
        notes = auto_notes(h, data)

        confirmed, as_source, other = [], [], []
        for tool in PEERS:
            got = peer_decode(tool, path)
            fault = known_peer_fault(tool, h)
            if isinstance(got, str):
                other.append('%s %s' % (tool, got if not fault else 'fails: ' + fault))
                if not fault:
                    failures.append('%s: %s %s' % (name, tool, got))
            elif got == mine:
                confirmed.append(tool)
            elif got == peer_view:
                as_source.append(tool)
            elif fault and tool == 'im' and got == invert(mine):
                other.append('im shows it inverted (known fault)')
            elif fault:
                other.append('%s differs (known fault: %s)' % (tool, fault))
            else:
                other.append('%s differs' % tool)
                failures.append('%s: %s differs without a known reason' % (name, tool))
        if mine == src_rows:
            # a palette PNG copy of a source holds the same picture
            ref_name = 'src-%s.ppm' % os.path.splitext(source)[0].removesuffix('-p')
            ref_by = 'source'
        else:
            ref_name = os.path.splitext(name)[0] + '.ppm'
            ref_by = 'peers' if confirmed else 'rules'
            changed = sum(1 for ra, rb in zip(peer_view, src_rows)
                          for pa, pb in zip(ra, rb) if pa != pb)
            lossy = any(w in writer for w in LOSSY_WRITERS)
            if changed and not patched and not lossy and not (
                    h.kind() == 'mono' and known_peer_fault('netpbm', h)):
                failures.append('%s: does not hold its source image' % name)
            if h.kind() == 'mono' and known_peer_fault('netpbm', h):
                notes.append('header colours 0 and 1 are %02x%02x%02x and %02x%02x%02x: '
                             'readers using them show the source; here 1 bits are white'
                             % (h.colormap[0] + h.colormap[1]))
            elif changed:
                notes.append('the writer changed %d pixel(s) of its source' % changed)
        if ref_by == 'rules' and h.kind() != 'mono':
            # Second opinion without the bit unpacking: map each source
            # colour to its header index, then to what the rule shows.
            if remap_source(src_rows, h) != mine:
                failures.append('%s: rule decode disagrees with the remapped source' % name)
            notes.append('reference checked against the source remapped through the header palette')
        write_ppm(os.path.join(refdir, ref_name), mine)
        alpha_ref = '-'
        if h.kind() == 'rgba32':
            alpha = alpha_rows(data)
            src_alpha = Image.open(os.path.join(srcdir, source)).getchannel('A')
            sw = src_alpha.size[0]
            src_alpha = list(src_alpha.getdata())
            if alpha != [src_alpha[y * sw:(y + 1) * sw] for y in range(len(alpha))]:
                failures.append('%s: alpha plane does not hold the source\'s' % name)
            alpha_ref = 'ref/' + os.path.splitext(name)[0] + '-alpha.pgm'
            write_pgm(os.path.join(interop, alpha_ref), alpha)
            shows_alpha = [t for t in PEERS if peer_alpha(t, path) == alpha]
            notes.append('alpha as the source\'s, confirmed by %s' % (','.join(shows_alpha) or '-'))
        if as_source:
            notes.append('%s show(s) it their own way: %s' % (','.join(as_source), peer_rule(h)))
        if not confirmed and not as_source:
            failures.append('%s: no peer confirms the decode' % name)
        if extra:
            notes.insert(0, extra)
        notes += other
        out.append('\t'.join([
            name, writer, h.kind(), str(h.bpp), str(h.planes), str(h.version),
            str(h.encoding), str(h.bpl), str(h.palinfo), palette_source(h),
            str(h.width), str(h.height), '%d,%d' % (h.xmin, h.ymin),
            '%d,%d' % (h.hdpi, h.vdpi), 'ref/' + ref_name, ref_by,
            ','.join(confirmed) or '-', '; '.join(notes), alpha_ref]))
    with open(os.path.join(interop, 'MANIFEST.tsv'), 'w') as f:
        f.write('\n'.join(out) + '\n')
    if failures:
        sys.stderr.write('\n'.join(failures) + '\n')
        raise SystemExit(1)


def remap_source(src_rows, h):
    n = 4 if h.kind() == 'packed2' else 1 << h.planes if h.bpp == 1 else 16
    index = {}
    for k, c in enumerate(h.colormap[:n]):
        index.setdefault(c, k)
    if h.kind() == 'packed2':
        shown = [h.colormap[[0, 2, 1, 3][k]] for k in range(4)]
    else:
        shown = header_colours(h, n, peer=False)
    return [[shown[index[px]] for px in row] for row in src_rows]


def peer_rule(h):
    if h.kind() == 'packed2':
        return 'peers weigh the upper bit of a pair 2, this reader 1: colours 1 and 2 exchanged'
    if h.version == 3:
        return 'peers use the header colours, this reader the fixed table of Version 3'
    if h.kind() == 'packed4' and h.has_trailing:
        return 'peers colour 4-bit files by the header, this reader by the trailing block'
    return 'peer convention'


# ---------------------------------------------------------------- damaged files

DAMAGED_COLUMNS = ['file', 'made_from', 'damage', 'expect', 'intact_rows', 'reference', 'notes']


def line_offsets(data, h):
    """Offset in the file where each encoded scan line starts, plus the end."""
    line_len = h.planes * h.bpl
    pos, offs = 128, []
    for _ in range(h.height):
        offs.append(pos)
        got = 0
        while got < line_len:
            b = data[pos]
            pos += 1
            if b >= 0xC0:
                got += b & 0x3F
                pos += 1
            else:
                got += 1
    offs.append(pos)
    return offs


def cmd_damaged(interop, damaged, pillow_1x1):
    os.makedirs(damaged, exist_ok=True)
    manifest = {r[0]: r for r in tsv_read(os.path.join(interop, 'MANIFEST.tsv'))[1:]}
    rows = ['\t'.join(DAMAGED_COLUMNS)]

    def ref_of(fixture):
        return '../interop/' + manifest[fixture][MANIFEST_COLUMNS.index('reference')]

    problems = []

    def put(name, data, made_from, damage, expect, intact, notes='', gray=False):
        """gray: the file has lost its 256-colour block, so its pixels show
        as gray levels: the reference is the source file's lines so shown."""
        open(os.path.join(damaged, name), 'wb').write(data)
        verdict = header_verdict(data)
        ref = ref_of(made_from) if made_from in manifest and intact != '-' else '-'
        if expect.startswith('fails'):
            if verdict != expect:
                problems.append('%s: header checks give %s' % (name, verdict))
        elif verdict != 'ok':
            problems.append('%s: header checks give %s' % (name, verdict))
        else:
            h = Header(data)
            lines, hurt = scan_lines(data, h, lenient=True)
            # An 8-bit colour file without its block is damaged however
            # whole its lines are.
            hurt = hurt or (h.kind() == 'idx8' and h.version >= 5 and not h.has_trailing)
            # So is one whose lines are too short for the width.
            hurt = hurt or h.bpl < (h.width * h.bpp + 7) // 8
            if hurt != (expect == 'opens-with-warning'):
                problems.append('%s: %s' % (name, 'decodes without damage' if not hurt else 'damaged'))
            if intact != '-':
                source = open(os.path.join(interop, made_from), 'rb').read()
                want = rows_of_lines(h, scan_lines(source, Header(source))) if gray else decode(source)
                got = rows_of_lines(h, lines[:intact])
                if len(got) < intact or got != want[:intact]:
                    problems.append('%s: first %d rows do not match' % (name, intact))
                if gray:
                    os.makedirs(os.path.join(damaged, 'ref'), exist_ok=True)
                    ref = 'ref/' + os.path.splitext(name)[0] + '.ppm'
                    write_ppm(os.path.join(damaged, ref), want)
        rows.append('\t'.join([name, made_from, damage, expect, str(intact), ref, notes]))

    def load(fixture):
        return bytearray(open(os.path.join(interop, fixture), 'rb').read())

    # Cut inside a line: lines before it are whole.
    f = 'netpbm-rgb24-100x60.pcx'
    d = load(f)
    offs = line_offsets(d, Header(d))
    cut = (offs[30] + offs[31]) // 2
    put('cut-rgb24-100x60.pcx', d[:cut], f, 'file ends in the middle of scan line 30',
        'opens-with-warning', 30)

    f = 'netpbm-mono-100x60.pcx'
    d = load(f)
    offs = line_offsets(d, Header(d))
    put('cut-mono-100x60.pcx', d[:offs[12] + 3], f, 'file ends 3 bytes into scan line 12',
        'opens-with-warning', 12)

    # 8-bit: data cut, trailing block kept, so the header and palette still check out.
    f = 'netpbm-idx8-100x60.pcx'
    d = load(f)
    offs = line_offsets(d, Header(d))
    put('cut-idx8-100x60.pcx', d[:offs[20] + 5] + d[len(d) - 769:], f,
        'encoded data ends 5 bytes into scan line 20; palette block intact',
        'opens-with-warning', 20)

    # Empty data section.
    f = 'netpbm-idx8-33x7.pcx'
    d = load(f)
    put('empty-idx8-33x7.pcx', d[:128] + d[len(d) - 769:], f,
        'no encoded data: header and palette block only (897 bytes)',
        'opens-with-warning', 0, 'every row keeps its zero bytes')
    f = 'netpbm-rgb24-17x5.pcx'
    d = load(f)
    put('headeronly-rgb24-17x5.pcx', d[:128] + b'\xC0', f,
        'header and one run code of count 0, no scan-line data', 'opens-with-warning', 0,
        '129 bytes: passes the size test')
    put('header128-rgb24-17x5.pcx', d[:128], f, 'header only, 128 bytes',
        'fails-bad-file', '-')

    # Runs past the end of a line: the last item of each line gets a longer
    # count, so the line still decodes whole and the next starts after it.
    for f, row in (('netpbm-mono-text-%s.pcx' % text_size(interop), 3),
                   ('netpbm-rgb24-17x5.pcx', 2)):
        d = load(f)
        h = Header(d)
        offs = line_offsets(d, h)
        start, end = offs[row], offs[row + 1]
        seg = d[start:end]
        if len(seg) >= 2 and is_run_at(seg, len(seg) - 2):
            seg[-2] = 0xC0 | min(63, (seg[-2] & 0x3F) + 5)
            new = seg
        else:
            new = seg[:-1] + bytes([0xC6, seg[-1]])
        d = d[:start] + new + d[end:]
        kind = h.kind()
        put('overrun-%s-%dx%d.pcx' % (kind, h.width, h.height), d, f,
            'last run of scan line %d reaches past the end of the line' % row,
            'opens-with-warning', h.height,
            'the run fills the line to its end, so every row still matches the reference')

    # Trailing block missing, cut or with the wrong marker (8-bit, Version
    # 5): the pixels open as gray levels, with the warning unless the file
    # says it is gray.
    f = 'netpbm-idx8-100x60.pcx'
    d = load(f)
    offs = line_offsets(d, Header(d))
    put('nopalette-idx8-100x60.pcx', d[:len(d) - 769], f, 'trailing palette block cut off',
        'opens-with-warning', 60, 'byte at size-769 is not 12; gray levels', gray=True)
    for k in (1, 300, 768):
        put('cutblock%d-idx8-100x60.pcx' % k, d[:len(d) - 769 + k], f,
            'file ends %d bytes into the trailing palette block' % k, 'opens-with-warning', 60,
            'every scan line whole; gray levels', gray=True)
    put('cutnoblock-idx8-100x60.pcx', d[:offs[20] + 5], f,
        'file ends 5 bytes into scan line 20, block and all', 'opens-with-warning', 20,
        'gray levels', gray=True)
    d2 = bytearray(d)
    d2[len(d2) - 769] = 13
    put('badmarker-idx8-100x60.pcx', d2, f, 'marker byte of the palette block is 13, not 12',
        'opens-with-warning', 60, 'the 769 bytes stay behind the scan lines; gray levels', gray=True)
    f = 'patched-gray8-33x7.pcx'
    d = load(f)
    d3 = bytearray(d)
    d3[len(d3) - 769] = 0
    put('badmarker-gray8-33x7.pcx', d3, f, 'grayscale (PaletteInfo 2) with palette marker 0',
        'opens', 7, 'a gray file needs no block: no warning')
    put('cutblock-gray8-33x7.pcx', d[:len(d) - 400], f,
        'grayscale (PaletteInfo 2) file ending 369 bytes into its block', 'opens', 7,
        'a gray file needs no block: no warning')
    # Palettes real writers leave: the block right behind the image with
    # bytes of their own after it, and PaletteInfo 2 over a block of colours.
    f = 'netpbm-idx8-100x60.pcx'
    d = load(f)
    behind = d + b'\x00\x1a\x00'
    if behind[len(behind) - 769] == 12:
        problems.append('behind3: a 12 at size - 769')
    put('behind3-idx8-100x60.pcx', behind, f, 'palette block right behind the image, 3 stray bytes after it',
        'opens', 60, 'the block is found where the scan lines end: its colours, no warning, as netpbm, '
        'ImageMagick and GraphicsMagick show it (Pillow takes the last 768 bytes)')
    e = bytearray(d)
    e[68:70] = struct.pack('<h', 2)
    put('grayinfo-idx8-100x60.pcx', e, f, 'PaletteInfo 2 over a block of colours', 'opens', 60,
        'not the gray ramp nor all zero: opens indexed with the block\'s colours')
    f = 'netpbm-mono-17x5.pcx'
    e = load(f)
    e[66:68] = struct.pack('<h', 2)
    put('bplshort-mono-17x5.pcx', e, f, 'BytesPerLine 2 for a width of 17 (3 needed)', 'opens-with-warning', '-',
        'the pixels past 16 are none of the file\'s')
    f = 'netpbm-idx8-1x1.pcx'
    d = load(f)
    put('short-idx8-1x1.pcx', d[:128] + d[len(d) - 768:], f,
        '1x1 8-bit whose data and marker are gone: block no longer fits behind the header',
        'opens-with-warning', '-', '896 bytes; the colours left are read as its pixels')

    # Header faults.
    f = 'netpbm-rgb24-17x5.pcx'
    d = load(f)
    e = bytearray(d)
    e[66:68] = struct.pack('<h', -2)
    put('bpl-negative-rgb24-17x5.pcx', e, f, 'BytesPerLine 0xFFFE, negative as a signed field',
        'fails-bad-file', '-')
    e = bytearray(d)
    e[4:6] = struct.pack('<h', 20)
    put('window-rgb24-17x5.pcx', e, f, 'Xmin 20 above Xmax 16', 'fails-bad-file', '-')
    f = 'netpbm-mono-17x5.pcx'
    e = load(f)
    e[65] = 0
    put('noplanes-mono-17x5.pcx', e, f, 'NPlanes 0 with 1 bit per pixel', 'fails-bad-request', '-')

    # Written short by its own tool.
    put('pillow-rgb24-1x1.pcx', open(pillow_1x1, 'rb').read(), '-',
        'Pillow 9.4 save of a 1x1 RGB image (250,128,5): the line has 4 of its 6 bytes',
        'opens-with-warning', '-', 'Pillow writes it so; no peer opens it; blue plane missing')

    # Not PCX at all.
    png = Image.new('RGB', (8, 8), (10, 200, 30))
    buf = io.BytesIO()
    png.save(buf, format='PNG')
    put('png-renamed.pcx', buf.getvalue(), '-', 'an 8x8 PNG file with a .pcx name',
        'fails-bad-file', '-', 'Manufacturer byte is 0x89')
    put('zeros-128.pcx', bytes(128), '-', '128 zero bytes', 'fails-bad-file', '-')
    put('zeros-200.pcx', bytes(200), '-', '200 zero bytes', 'fails-bad-file', '-',
        'passes the size test, Manufacturer 0')
    with open(os.path.join(damaged, 'DAMAGED.tsv'), 'w') as fo:
        fo.write('\n'.join(rows) + '\n')
    if problems:
        raise SystemExit('\n'.join(problems))


def is_run_at(seg, i):
    """Whether the item starting at i in an encoded line is a run code."""
    pos = 0
    while pos < len(seg):
        if pos == i:
            return seg[pos] >= 0xC0
        pos += 2 if seg[pos] >= 0xC0 else 1
    return False


def text_size(interop):
    for n in os.listdir(interop):
        if n.startswith('netpbm-mono-text-'):
            return n[len('netpbm-mono-text-'):-4]
    raise SystemExit('no text fixture')


# ---------------------------------------------------------------- samples


def cmd_sample_sources(out):
    """Pictures for the samples: drawn with a fixed set of flat colours so
    each kind can be written without quantising."""
    os.makedirs(out, exist_ok=True)
    W, H = 160, 120

    def scene(colours):
        sky, sun, hill, hill2, house, roof, door, grass = colours
        im = Image.new('RGB', (W, H), sky)
        d = ImageDraw.Draw(im)
        d.ellipse((108, 12, 144, 48), fill=sun)
        d.polygon([(0, 80), (40, 50), (90, 85), (0, 120)], fill=hill)
        d.polygon([(60, 90), (120, 55), (160, 80), (160, 120), (60, 120)], fill=hill2)
        d.rectangle((0, 100, 159, 119), fill=grass)
        d.rectangle((30, 70, 70, 104), fill=house)
        d.polygon([(25, 72), (50, 50), (75, 72)], fill=roof)
        d.rectangle((44, 86, 54, 104), fill=door)
        return im

    # 16 colours: scene plus a strip of all 16.
    im16 = scene([C16[k] for k in (6, 5, 3, 9, 14, 2, 8, 12)])
    d = ImageDraw.Draw(im16)
    for k in range(16):
        d.rectangle((k * 10, 0, k * 10 + 9, 7), fill=C16[k])
    im16.save(os.path.join(out, 'scene16.ppm'))

    im8 = scene([C8[k] for k in (6, 5, 3, 2, 1, 2, 0, 3)])
    d = ImageDraw.Draw(im8)
    for k in range(8):
        d.rectangle((k * 20, 0, k * 20 + 19, 7), fill=C8[k])
    im8.save(os.path.join(out, 'scene8.ppm'))

    im4 = scene([C4[k] for k in (3, 1, 2, 0, 1, 2, 0, 2)])
    d = ImageDraw.Draw(im4)
    for k in range(4):
        d.rectangle((k * 40, 0, k * 40 + 39, 7), fill=C4[k])
    im4.save(os.path.join(out, 'scene4.ppm'))

    # Many colours: vertical sky gradient (one colour per row), sun rings.
    def rgb_scene(w, h):
        im = Image.new('RGB', (w, h))
        d = ImageDraw.Draw(im)
        for y in range(h):
            t = y / (h - 1)
            d.line((0, y, w, y), fill=(int(30 + 200 * t), int(60 + 120 * t), int(200 - 120 * t)))
        for r in range(20, 0, -2):
            d.ellipse((w - 52 - r, 30 - r, w - 52 + r, 30 + r),
                      fill=(255, 240 - r * 8, 40 + r * 4))
        d.polygon([(0, h * 2 // 3), (w // 3, h // 2), (w * 3 // 4, h * 3 // 4), (w, h * 2 // 3),
                   (w, h), (0, h)], fill=(30, 120, 50))
        for k in range(8):
            d.rectangle((k * w // 8, h - 10, (k + 1) * w // 8 - 1, h - 1),
                        fill=[(255, 255, 255), (250, 220, 0), (0, 220, 230), (0, 200, 0),
                              (230, 0, 210), (230, 0, 0), (0, 0, 230), (0, 0, 0)][k])
        return im
    rgb_scene(W, H).save(os.path.join(out, 'rgb.ppm'))
    rgb_scene(159, 119).save(os.path.join(out, 'rgb-odd.ppm'))
    rgb_scene(W, H).save(os.path.join(out, 'rgb.png'))
    rgb_scene(80, 60).save(os.path.join(out, 'rgb-80x60.ppm'))
    rgb_scene(80, 60).save(os.path.join(out, 'rgb-80x60.png'))

    # 256 colours: rings of 200 hues.
    im = Image.new('RGB', (W, H))
    px = []
    for y in range(H):
        for x in range(W):
            dd = int(((x - 80) ** 2 + (y - 60) ** 2) ** 0.5)
            k = dd % 200
            seg, f = k * 6 // 200, (k * 6 % 200) * 255 // 200
            px.append([(255, f, 0), (255 - f, 255, 0), (0, 255, f), (0, 255 - f, 255),
                       (f, 0, 255), (255, 0, 255 - f)][seg])
    im.putdata(px)
    to_palette(im).save(os.path.join(out, 'rings256.png'))
    im.save(os.path.join(out, 'rings256.ppm'))

    # Gray: a ramp down the rows (one level per row keeps runs long), a
    # ball shaded the other way and a strip of 16 steps; 0 and 255 appear.
    g = Image.new('L', (W, H))
    g.putdata([(k * 17 if y >= H - 10 else
                255 - (y * 255 // (H - 11)) if (x - 80) ** 2 + (y - 52) ** 2 <= 1600
                else y * 255 // (H - 11))
               for y in range(H) for x in range(W) for k in [x * 16 // W]])
    g.save(os.path.join(out, 'gray.png'))
    g.save(os.path.join(out, 'gray.pgm'))

    # Palette PNG for the save demo (16 colours).
    to_palette(im16).save(os.path.join(out, 'palette16.png'))


def cmd_check_samples(sdir, srcdir, listing):
    """Each sample must show its source, by the reading rules or (for
    2-bit files, whose rule exchanges colours 1 and 2) by the peers'
    conventions; prints which peers show it that way."""
    bad = []
    for row in tsv_read(listing):
        name, src = row[0], row[1]
        path = os.path.join(sdir, name)
        data = open(path, 'rb').read()
        want = rows_of_image(Image.open(os.path.join(srcdir, src)))
        mine, seen = decode(data), decode(data, peer=True)
        shows = {t: peer_decode(t, path) for t in PEERS}
        agree = [t for t in PEERS if shows[t] == want]
        print('%-24s %-8s peers showing the source: %s' % (
            name, Header(data).kind(), ','.join(agree) or '-'))
        if want not in (mine, seen) or (want != mine and not agree):
            bad.append(name)
    if bad:
        raise SystemExit('samples not matching their sources: ' + ' '.join(bad))


# ---------------------------------------------------------------- DCX

DCX_MAGIC = 987654321


def dcx_offsets(data):
    offsets = []
    at = 4
    while True:
        (offset,) = struct.unpack('<I', data[at:at + 4])
        at += 4
        if offset == 0:
            return offsets
        offsets.append(offset)


def cmd_dcx_pack(dst, *pages):
    """A DCX file of PCX files with a table of just its pages and the 0
    after them, the pages right behind it (no peer writes it this short)."""
    blobs = [open(p, 'rb').read() for p in pages]
    offset = 4 + 4 * (len(blobs) + 1)
    table = []
    for b in blobs:
        table.append(offset)
        offset += len(b)
    with open(dst, 'wb') as f:
        f.write(struct.pack('<%dI' % (len(table) + 2), DCX_MAGIC, *table, 0))
        for b in blobs:
            f.write(b)


def cmd_dcx_damage(how, src, dst):
    data = bytearray(open(src, 'rb').read())
    offsets = dcx_offsets(data)

    def put(i, value):
        struct.pack_into('<I', data, 4 + 4 * i, value)

    if how == 'outside':        # page 2 past the end of the file
        put(1, len(data) + 100)
    elif how == 'backwards':    # page 3 before page 2
        put(2, offsets[0] + 1)
    elif how == 'into-table':   # page 1 inside the table
        put(0, 8)
    elif how == 'empty':        # the table's first entry is its 0
        put(0, 0)
    elif how == 'cut-table':    # the file ends after two entries
        data = data[:12]
    elif how == 'no-end':       # 1024 entries, none of them 0
        data = bytearray(struct.pack('<I', DCX_MAGIC)) + struct.pack('<1024I', *([4100 + 4] * 1024)) + b'x' * 64
    elif how == 'page-cut':     # page 2 loses the second half of its data
        start, end = offsets[1], offsets[2]
        keep = 128 + (end - start - 128) // 2
        data = data[:start + keep] + data[end:]
        put(2, offsets[2] - (end - start - keep))
    elif how == 'page-not-pcx':  # page 2 is 200 zero bytes
        start, end = offsets[1], offsets[2]
        data = data[:start] + bytes(200) + data[end:]
        put(2, start + 200)
    else:
        raise SystemExit('unknown DCX damage ' + how)
    open(dst, 'wb').write(bytes(data))


if __name__ == '__main__':
    cmd, args = sys.argv[1], sys.argv[2:]
    {
        'sources': cmd_sources,
        'pillow-save': cmd_pillow_save,
        'zero-header': lambda *p: cmd_zero_header(p),
        'patch': cmd_patch,
        'references': cmd_references,
        'damaged': cmd_damaged,
        'sample-sources': cmd_sample_sources,
        'check-samples': cmd_check_samples,
        'dcx-pack': cmd_dcx_pack,
        'dcx-damage': cmd_dcx_damage,
    }[cmd](*args)
