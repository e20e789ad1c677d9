#!/usr/bin/env python3
"""Writes the small AVI files of corpus/avi_reader: one clip of each kind the reader decodes,
as a simple animation writer lays them out (standard library only)."""

import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "avi_reader")


def chunk(fourcc, data):
    return fourcc + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def riff_list(kind, fourcc, data):
    return kind + struct.pack("<I", len(data) + 4) + fourcc + data


def avi(width, height, bit_count, compression, frames, palette=()):
    avih = struct.pack("<14I", 100000, 0, 0, 0x10, len(frames), 0, 1, 0, width, abs(height), 0,
                       0, 0, 0)
    strh = b"vidsmrle" + struct.pack("<12I", 0, 0, 0, 1, 10, 0, len(frames), 0, 0, 0, 0, 0)
    strf = struct.pack("<IiiHHIIIIII", 40, width, height, 1, bit_count, compression, 0, 0, 0,
                       len(palette), 0) + b"".join(struct.pack("<I", c) for c in palette)
    strl = riff_list(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", strf))
    movi = b"".join(chunk(b"00dc", f) for f in frames)
    header = riff_list(b"LIST", b"hdrl", chunk(b"avih", avih) + strl)
    body = header + riff_list(b"LIST", b"movi", movi)
    return riff_list(b"RIFF", b"AVI ", body)


SEEDS = {
    # Rows are padded to four bytes, bottom row first.
    "rgb24.avi": avi(2, 2, 24, 0, [bytes(range(6)) + b"\0\0" + bytes(range(6, 12)) + b"\0\0"]),
    "rgb32.avi": avi(2, 1, 32, 0, [b"\x01\x02\x03\x00\x04\x05\x06\x00"]),
    "rgb16.avi": avi(2, 1, 16, 0, [b"\x1f\x00\xe0\x03"]),
    "palette8.avi": avi(3, 2, 8, 0, [b"\x00\x01\x02\x00\x02\x01\x00\x00"],
                        [0x112233, 0x445566, 0x778899]),
    # Runs, an absolute run, a delta, end of line and end of picture, over two frames.
    "rle8.avi": avi(4, 2, 8, 1, [b"\x04\x01\x00\x00\x00\x04\x00\x01\x02\x03\x00\x01",
                                 b"\x00\x02\x01\x01\x02\x02\x00\x01"], [0, 0xff0000, 0xff00, 0xff]),
    # A negative height stores the top row first.
    "top-down.avi": avi(1, -2, 24, 0, [b"\x01\x02\x03\x00\x04\x05\x06\x00"]),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
