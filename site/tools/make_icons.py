#!/usr/bin/env python3
"""Draws the three icons that directory index pages link and writes them as
GIF89a files (hand-made LZW, standard library only).

    python3 make_icons.py [OUTPUT_DIR]

OUTPUT_DIR defaults to ../htdocs/images next to this script.  After writing,
each file is decoded again and compared pixel for pixel with its drawing, so a
fault in the encoder shows here and not in a browser.
"""
import pathlib
import struct
import sys

W, H = 20, 20

# Index 0 is the transparent background; the rest is a small shared palette.
PALETTE = [
    ('.', (255, 255, 255)),   # background, transparent
    ('k', (40, 40, 40)),      # outline
    ('y', (248, 208, 72)),    # folder face
    ('o', (208, 152, 32)),    # folder shade, open folder's back
    ('w', (255, 255, 255)),   # paper, highlight
    ('b', (64, 112, 192)),    # lines of text on paper
    ('g', (168, 168, 168)),   # folded corner
]
INDEX = {ch: i for i, (ch, _) in enumerate(PALETTE)}


def blank():
    return [['.'] * W for _ in range(H)]


def box(grid, x0, y0, x1, y1, fill, edge='k'):
    """Filled rectangle with a one-pixel outline, corners inclusive."""
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            border = x in (x0, x1) or y in (y0, y1)
            grid[y][x] = edge if border else fill


def closed_folder():
    g = blank()
    box(g, 0, 3, 7, 6, 'y')                  # tab
    box(g, 0, 5, 18, 17, 'y')                # body
    for x in range(1, 18):
        g[6][x] = 'w'                        # light along the top edge
        g[16][x] = 'o'                       # shade along the bottom
    for y in range(6, 17):
        g[y][17] = 'o'
    for x in range(1, 7):
        g[5][x] = 'y'                        # tab flows into the body
    return g


def open_folder():
    g = blank()
    box(g, 0, 3, 7, 6, 'o')                  # tab of the back panel
    box(g, 0, 5, 16, 17, 'o')                # back panel
    for x in range(1, 7):
        g[5][x] = 'o'
    # Front flap: a parallelogram leaning right, open towards the viewer.
    top, bottom = 9, 17
    for y in range(top, bottom + 1):
        left = (bottom - y) * 4 // (bottom - top)
        right = left + 15
        for x in range(left, min(right, W - 1) + 1):
            edge = y in (top, bottom) or x in (left, right)
            g[y][x] = 'k' if edge else 'y'
    for x in range(5, 18):
        g[top + 1][x] = 'w'
    return g


def document():
    g = blank()
    box(g, 3, 1, 16, 18, 'w')
    # Folded top-right corner.
    for i in range(4):
        for x in range(13 + i, 17):
            g[1 + i][x] = '.'
        g[1 + i][12 + i] = 'k'
        for x in range(13, 12 + i):
            g[1 + i][x] = 'g'
    for x in range(12, 17):
        g[5][x] = 'k'
    for y in range(1, 5):
        g[y][12] = 'k'
    for y, length in ((7, 9), (9, 9), (11, 7), (13, 9), (15, 5)):
        for x in range(5, 5 + length):
            g[y][x] = 'b'
    return g


ICONS = {
    'folder.gif': closed_folder,
    'foldero.gif': open_folder,
    'default.gif': document,
}


# ---- GIF89a writing --------------------------------------------------------

def lzw_encode(pixels, min_size):
    """Variable-width LZW as GIF wants it: codes packed from the low bit up."""
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    out = bytearray()
    acc = nbits = 0

    def emit(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def fresh():
        return {bytes([i]): i for i in range(clear)}, eoi + 1, min_size + 1

    table, next_code, width = fresh()
    emit(clear, width)
    word = b''
    for p in pixels:
        candidate = word + bytes([p])
        if candidate in table:
            word = candidate
            continue
        emit(table[word], width)
        if next_code >= 4095:
            # Table full: start over so codes never need 13 bits.
            emit(clear, width)
            table, next_code, width = fresh()
        else:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        word = bytes([p])
    if word:
        emit(table[word], width)
    emit(eoi, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    blocks = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        blocks.append(len(chunk))
        blocks += chunk
    blocks.append(0)
    return bytes(blocks)


def gif89a(grid):
    bits = max(2, (len(PALETTE) - 1).bit_length())
    colours = bytearray()
    for i in range(1 << bits):
        colours += bytes(PALETTE[i][1] if i < len(PALETTE) else (0, 0, 0))
    pixels = [INDEX[ch] for row in grid for ch in row]
    return b''.join([
        b'GIF89a',
        struct.pack('<HHBBB', W, H, 0x80 | (bits - 1) << 4 | (bits - 1), 0, 0),
        bytes(colours),
        # Graphic control extension: index 0 is transparent.
        b'\x21\xF9\x04\x01\x00\x00\x00\x00',
        b'\x2C' + struct.pack('<HHHHB', 0, 0, W, H, 0),
        bytes([bits]),
        sub_blocks(lzw_encode(pixels, bits)),
        b'\x3B',
    ])


# ---- Reading back, to check the encoder --------------------------------------

def gif_pixels(data):
    """Decodes the single image of a file gif89a() wrote."""
    assert data[:6] == b'GIF89a', 'signature'
    width, height, packed = struct.unpack_from('<HHB', data, 6)
    pos = 13 + 3 * (1 << ((packed & 7) + 1))
    assert data[pos:pos + 3] == b'\x21\xF9\x04', 'graphic control extension'
    pos += 8
    assert data[pos] == 0x2C, 'image descriptor'
    pos += 10
    min_size = data[pos]
    pos += 1
    stream = bytearray()
    while data[pos]:
        stream += data[pos + 1:pos + 1 + data[pos]]
        pos += 1 + data[pos]
    assert data[pos + 1:] == b'\x3B', 'trailer'

    clear, eoi = 1 << min_size, (1 << min_size) + 1
    bitpos, width_bits = 0, min_size + 1
    table, prev, out = None, None, []
    while True:
        code = 0
        for i in range(width_bits):
            byte = stream[(bitpos + i) // 8]
            code |= ((byte >> ((bitpos + i) % 8)) & 1) << i
        bitpos += width_bits
        if code == clear:
            table = [[i] for i in range(clear)] + [None, None]
            width_bits, prev = min_size + 1, None
            continue
        if code == eoi:
            break
        if prev is None:
            entry = table[code]
        else:
            entry = table[code] if code < len(table) else prev + [prev[0]]
            table.append(prev + [entry[0]])
            if len(table) == (1 << width_bits) and width_bits < 12:
                width_bits += 1
        out += entry
        prev = entry
    assert len(out) == width * height, 'pixel count'
    return out


def main():
    here = pathlib.Path(__file__).resolve().parent
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / 'htdocs' / 'images'
    target.mkdir(parents=True, exist_ok=True)
    for name, draw in ICONS.items():
        grid = draw()
        assert len(grid) == H and all(len(row) == W for row in grid), name
        data = gif89a(grid)
        if gif_pixels(data) != [INDEX[ch] for row in grid for ch in row]:
            sys.exit(f'{name}: decoded pixels differ from the drawing')
        (target / name).write_bytes(data)
        print(f'{name}: {len(data)} bytes')


if __name__ == '__main__':
    main()
