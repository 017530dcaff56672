#!/usr/bin/env python3
"""Draws the login panel's picture: a stained blood film under the microscope.

The film is drawn as light passing through stained cells: each cell adds
absorbance per colour channel, and the light left is the background times
exp(-absorbance), so overlapping cells darken as on a real slide. Red cells
are thin in the middle (the pale centre), white cells carry a violet nucleus.
Everything comes from a fixed seed, so a run always writes the same bytes.

    python3 make_bloodfilm.py [OUT.gif] [--png PREVIEW.png]

Writes a 150 x 100 GIF89a (one global palette of at most 256 colours, LZW)
and, when asked, a PNG of the same palette-mapped pixels for viewing.
Uses the standard library only.
"""

import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 150, 100
SUPERSAMPLE = 3  # samples per pixel along each axis, for smooth cell edges


class Lcg:
    """A small fixed generator so that the picture never depends on the
    standard library's random module changing between versions."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next_float(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return (self.state >> 11) / float(1 << 53)

    def uniform(self, lo, hi):
        return lo + (hi - lo) * self.next_float()


def smoothstep(e0, e1, x):
    t = min(1.0, max(0.0, (x - e0) / (e1 - e0)))
    return t * t * (3.0 - 2.0 * t)


# Absorbance per unit thickness, (red, green, blue). Eosin-stained red cells
# take up green and blue light and pass red; the nuclear stain passes some
# blue and red, which reads as violet; cytoplasm of white cells is faint lilac.
RBC_ABSORB = (0.12, 0.88, 0.66)
NUCLEUS_ABSORB = (1.05, 1.75, 0.55)
CYTOPLASM_ABSORB = (0.10, 0.22, 0.07)
LYMPH_CYTOPLASM_ABSORB = (0.32, 0.22, 0.05)
PLATELET_ABSORB = (0.9, 1.3, 0.5)
BACKGROUND = (244.0, 236.0, 230.0)


class Film:
    def __init__(self):
        self.sw = WIDTH * SUPERSAMPLE
        self.sh = HEIGHT * SUPERSAMPLE
        self.absorb = [[0.0] * (self.sw * self.sh) for _ in range(3)]

    def add_disc(self, cx, cy, rx, ry, angle, colour, profile, margin=1.5):
        """Adds a cell whose thickness at normalised radius t (0 centre, 1 rim)
        is profile(t, x, y); the disc is an ellipse of radii rx, ry turned by angle."""
        s = SUPERSAMPLE
        r = max(rx, ry) + margin
        x0, x1 = max(0, int((cx - r) * s)), min(self.sw, int((cx + r) * s) + 1)
        y0, y1 = max(0, int((cy - r) * s)), min(self.sh, int((cy + r) * s) + 1)
        ca, sa = math.cos(angle), math.sin(angle)
        ar, ag, ab = self.absorb
        for sy in range(y0, y1):
            y = (sy + 0.5) / s
            row = sy * self.sw
            for sx in range(x0, x1):
                x = (sx + 0.5) / s
                dx, dy = x - cx, y - cy
                u = (dx * ca + dy * sa) / rx
                v = (-dx * sa + dy * ca) / ry
                t = math.sqrt(u * u + v * v)
                d = profile(t, x, y)
                if d <= 0.0:
                    continue
                i = row + sx
                ar[i] += colour[0] * d
                ag[i] += colour[1] * d
                ab[i] += colour[2] * d

    def render(self, noise):
        """Averages the samples of each pixel into 8-bit RGB, with a faint
        grain and the slight fall-off of light towards the field's edge."""
        s = SUPERSAMPLE
        pixels = []
        ar, ag, ab = self.absorb
        for py in range(HEIGHT):
            for px in range(WIDTH):
                acc = [0.0, 0.0, 0.0]
                for j in range(s):
                    row = (py * s + j) * self.sw + px * s
                    for k in range(s):
                        i = row + k
                        acc[0] += math.exp(-ar[i])
                        acc[1] += math.exp(-ag[i])
                        acc[2] += math.exp(-ab[i])
                nx = (px - WIDTH / 2) / (WIDTH / 2)
                ny = (py - HEIGHT / 2) / (HEIGHT / 2)
                light = 1.0 - 0.07 * (nx * nx + ny * ny)
                grain = noise.uniform(-2.0, 2.0)
                pixels.append(tuple(
                    max(0, min(255, int(round(BACKGROUND[c] * light * acc[c] / (s * s) + grain))))
                    for c in range(3)))
        return pixels


def red_cell_profile(t, _x, _y):
    # Biconcave disc: thin pale centre, thicker body, soft rim.
    if t >= 1.08:
        return 0.0
    body = 0.38 + 0.62 * smoothstep(0.18, 0.72, t)
    edge = 1.0 - smoothstep(0.92, 1.08, t)
    return body * edge


def flat_profile(thickness):
    def profile(t, _x, _y):
        return thickness * (1.0 - smoothstep(0.9, 1.06, t))
    return profile


def lobed_nucleus_profile(lobes, strand, grain):
    """A segmented nucleus: round lobes joined by thin strands, with a little
    texture in the chromatin."""
    def profile(_t, x, y):
        best = 0.0
        for (lx, ly, lr) in lobes:
            d = math.hypot(x - lx, y - ly) / lr
            best = max(best, 1.0 - smoothstep(0.82, 1.08, d))
        for (ax, ay), (bx, by) in zip([l[:2] for l in lobes], [l[:2] for l in lobes[1:]]):
            vx, vy = bx - ax, by - ay
            length2 = vx * vx + vy * vy
            h = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / length2))
            d = math.hypot(x - ax - h * vx, y - ay - h * vy) / strand
            best = max(best, 0.9 * (1.0 - smoothstep(0.7, 1.1, d)))
        if best <= 0.0:
            return 0.0
        texture = 0.85 + 0.3 * (0.5 + 0.5 * math.sin(x * 2.3 + grain) * math.cos(y * 2.9 - grain))
        return best * texture
    return profile


def draw_film():
    rnd = Lcg(0x5EED_B100D)
    film = Film()

    # White cells first, so that red cells are placed around them.
    neutrophils = [(38.0, 62.0, 11.5), (113.0, 28.0, 12.0)]
    lymphocyte = (92.0, 80.0, 8.6)
    taken = [(x, y, r) for (x, y, r) in neutrophils] + [lymphocyte]

    for (cx, cy, r) in neutrophils:
        film.add_disc(cx, cy, r, r * 0.95, rnd.uniform(0, math.pi), CYTOPLASM_ABSORB, flat_profile(1.0))
        count = 3 if cx < 75 else 4
        base = rnd.uniform(0, 2 * math.pi)
        lobes = []
        for k in range(count):
            a = base + k * (2 * math.pi * 0.72 / count)
            reach = r * 0.42
            lobes.append((cx + reach * math.cos(a) + rnd.uniform(-0.6, 0.6),
                          cy + reach * math.sin(a) + rnd.uniform(-0.6, 0.6),
                          r * rnd.uniform(0.27, 0.33)))
        film.add_disc(cx, cy, r, r, 0.0, NUCLEUS_ABSORB,
                      lobed_nucleus_profile(lobes, r * 0.09, rnd.uniform(0, 6)))

    lx, ly, lr = lymphocyte
    film.add_disc(lx, ly, lr, lr * 0.97, 0.3, LYMPH_CYTOPLASM_ABSORB, flat_profile(1.0))
    film.add_disc(lx - 0.9, ly + 0.4, lr * 0.8, lr * 0.76, 0.8, NUCLEUS_ABSORB,
                  lobed_nucleus_profile([(lx - 0.9, ly + 0.4, lr * 0.78)], 1.0, 1.7))

    # Red cells by dart throwing: a cell is kept when it overlaps its
    # neighbours only a little, as in the thin part of a well-spread film.
    placed = 0
    tries = 0
    while placed < 70 and tries < 6000:
        tries += 1
        r = rnd.uniform(6.6, 8.0)
        cx = rnd.uniform(-3, WIDTH + 3)
        cy = rnd.uniform(-3, HEIGHT + 3)
        ok = True
        for (ox, oy, orad) in taken:
            if math.hypot(cx - ox, cy - oy) < (r + orad) * 0.86:
                ok = False
                break
        if not ok:
            continue
        taken.append((cx, cy, r))
        placed += 1
        squash = rnd.uniform(0.9, 1.0)
        strength = rnd.uniform(0.85, 1.1)
        colour = tuple(c * strength for c in RBC_ABSORB)
        film.add_disc(cx, cy, r, r * squash, rnd.uniform(0, math.pi), colour, red_cell_profile)

    # Platelets: a few small violet specks in the gaps.
    specks = 0
    while specks < 7:
        px, py = rnd.uniform(5, WIDTH - 5), rnd.uniform(5, HEIGHT - 5)
        if any(math.hypot(px - ox, py - oy) < orad + 1.5 for (ox, oy, orad) in taken):
            continue
        specks += 1
        pr = rnd.uniform(1.0, 1.5)
        film.add_disc(px, py, pr, pr * 0.8, rnd.uniform(0, math.pi), PLATELET_ABSORB, flat_profile(0.9))

    return film.render(rnd)


# --- Palette ----------------------------------------------------------------

def median_cut(pixels, limit):
    """Splits the colour space at the median of the widest channel until
    there are `limit` boxes; each box's mean colour is a palette entry."""
    boxes = [sorted(set(pixels))]
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    while len(boxes) < limit:
        best, best_range, best_channel = None, 0, 0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            for c in range(3):
                values = [p[c] for p in box]
                spread = max(values) - min(values)
                if spread > best_range:
                    best, best_range, best_channel = i, spread, c
        if best is None:
            break
        box = sorted(boxes.pop(best), key=lambda p: (p[best_channel], p))
        total = sum(counts[p] for p in box)
        half, run, cut = total / 2, 0, 1
        for j, p in enumerate(box):
            run += counts[p]
            if run >= half:
                cut = max(1, min(len(box) - 1, j + 1))
                break
        boxes.append(box[:cut])
        boxes.append(box[cut:])
    palette = []
    for box in boxes:
        weight = sum(counts[p] for p in box)
        palette.append(tuple(int(round(sum(p[c] * counts[p] for p in box) / weight)) for c in range(3)))
    return palette


def map_to_palette(pixels, palette):
    cache = {}
    indices = []
    for p in pixels:
        i = cache.get(p)
        if i is None:
            i = min(range(len(palette)),
                    key=lambda k: sum((palette[k][c] - p[c]) ** 2 for c in range(3)))
            cache[p] = i
        indices.append(i)
    return indices


# --- GIF89a ------------------------------------------------------------------

def lzw_encode(indices, min_code_size):
    """GIF's variable-width LZW: codes packed least significant bit first,
    a clear code at the start and whenever the 12-bit table fills."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, width):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += width
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def fresh_table():
        return {(i,): i for i in range(clear)}

    table = fresh_table()
    next_code = end + 1
    width = min_code_size + 1
    emit(clear, width)
    prefix = ()
    for index in indices:
        candidate = prefix + (index,)
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            # The decoder widens its codes one step later than we add them,
            # so widen once the code just added no longer fits.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table = fresh_table()
            next_code = end + 1
            width = min_code_size + 1
        prefix = (index,)
    if prefix:
        emit(table[prefix], width)
    emit(end, width)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def gif_bytes(indices, palette):
    size_bits = max(1, math.ceil(math.log2(max(2, len(palette)))))
    table_size = 1 << size_bits
    colours = list(palette) + [(0, 0, 0)] * (table_size - len(palette))
    data = bytearray(b"GIF89a")
    # Logical screen: global colour table present, 8 bits of colour resolution.
    data += struct.pack("<HHBBB", WIDTH, HEIGHT, 0x80 | 0x70 | (size_bits - 1), 0, 0)
    for colour in colours:
        data += bytes(colour)
    data += struct.pack("<BHHHHB", 0x2C, 0, 0, WIDTH, HEIGHT, 0)
    min_code_size = max(2, size_bits)
    data.append(min_code_size)
    stream = lzw_encode(indices, min_code_size)
    for start in range(0, len(stream), 255):
        chunk = stream[start:start + 255]
        data.append(len(chunk))
        data += chunk
    data.append(0)
    data.append(0x3B)
    return bytes(data)


# --- PNG preview ---------------------------------------------------------------

def png_bytes(rgb):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = bytearray()
    for y in range(HEIGHT):
        raw.append(0)
        for p in rgb[y * WIDTH:(y + 1) * WIDTH]:
            raw += bytes(p)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main(argv):
    out = "bloodfilm.gif"
    preview = None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--png" and args:
            preview = args.pop(0)
        elif a.startswith("-"):
            sys.stderr.write(__doc__)
            return 2
        else:
            out = a
    pixels = draw_film()
    palette = median_cut(pixels, 256)
    indices = map_to_palette(pixels, palette)
    with open(out, "wb") as f:
        f.write(gif_bytes(indices, palette))
    if preview:
        with open(preview, "wb") as f:
            f.write(png_bytes([palette[i] for i in indices]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
