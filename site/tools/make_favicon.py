#!/usr/bin/env python3
"""Draws the sample site's icon (a "V" in the page's colours) and writes it as
favicon.ico with two images, 16 and 32 pixels square, each a 32-bit
bitmap with its transparency mask (standard library only).

    python3 make_favicon.py [OUTPUT_DIR]

OUTPUT_DIR defaults to ../htdocs next to this script.  Browsers ask for
/favicon.ico on every visit; without the file each ask is a not-found page
and an error-log line.  After writing, the file is read back and every
image compared pixel for pixel with its drawing.
"""
import pathlib
import struct
import sys

# 16 x 16 drawing; the 32-pixel image doubles every pixel.
DRAWING = [
    '................',
    '................',
    '.dddddd..dddddd.',
    '.dllld....dllld.',
    '..dlld....dlld..',
    '..dlld....dlld..',
    '...dlld..dlld...',
    '...dlld..dlld...',
    '....dlld.dld....',
    '....dllddlld....',
    '.....dlllld.....',
    '.....dlllld.....',
    '......dlld......',
    '......dlld......',
    '.......dd.......',
    '................',
]

# Colours of the sample pages: the heading and the index pages' title row.
COLOURS = {
    '.': None,                  # transparent
    'd': (0x00, 0x67, 0x8A),    # outline, the heading's colour
    'l': (0x00, 0xA5, 0xD0),    # face, the index title row's colour
}


def scaled(grid, factor):
    return [''.join(ch * factor for ch in row) for row in grid for _ in range(factor)]


def bitmap(grid):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, then the AND mask."""
    size = len(grid)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    row_bytes = (size + 31) // 32 * 4  # mask rows are padded to 32 bits
    for row in reversed(grid):
        bits = bytearray(row_bytes)
        for x, ch in enumerate(row):
            colour = COLOURS[ch]
            if colour is None:
                pixels += b'\0\0\0\0'
                bits[x // 8] |= 0x80 >> (x % 8)
            else:
                r, g, b = colour
                pixels += bytes((b, g, r, 0xFF))
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(grids):
    images = [bitmap(g) for g in grids]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for grid, image in zip(grids, images):
        size = len(grid)
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    return bytes(out)


def read_back(data):
    """[(size, [[(r, g, b) or None]])] of every image in an .ico file."""
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    assert (reserved, kind) == (0, 1), 'not an icon file'
    images = []
    for i in range(count):
        w, h, _, _, _, bpp, length, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        size = w or 256
        assert h == w and bpp == 32, 'image %d' % i
        hsize, bw, bh = struct.unpack_from('<Iii', data, offset)
        assert (hsize, bw, bh) == (40, size, 2 * size), 'image %d header' % i
        pixels = offset + 40
        masks = pixels + size * size * 4
        row_bytes = (size + 31) // 32 * 4
        assert masks + row_bytes * size == offset + length, 'image %d length' % i
        rows = []
        for y in range(size):
            src = size - 1 - y
            row = []
            for x in range(size):
                b, g, r, a = data[pixels + (src * size + x) * 4:][:4]
                clear = data[masks + src * row_bytes + x // 8] & (0x80 >> (x % 8))
                row.append(None if clear and a == 0 else (r, g, b))
            rows.append(row)
        images.append((size, rows))
    return images


def main():
    here = pathlib.Path(__file__).resolve().parent
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / 'htdocs'
    target.mkdir(parents=True, exist_ok=True)
    assert len(DRAWING) == 16 and all(len(row) == 16 for row in DRAWING), 'drawing is 16 x 16'
    grids = [DRAWING, scaled(DRAWING, 2)]
    data = ico(grids)
    want = [(len(g), [[COLOURS[ch] for ch in row] for row in g]) for g in grids]
    if read_back(data) != want:
        sys.exit('favicon.ico: decoded pixels differ from the drawing')
    (target / 'favicon.ico').write_bytes(data)
    print(f'favicon.ico: {len(data)} bytes')


if __name__ == '__main__':
    main()
