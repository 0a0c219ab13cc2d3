#!/usr/bin/env python3
"""Checks that a PNG holds each of the given colours, as exact pixels.

    python3 .ci/png_colours.py picture.png d62728 f2b600 2ca02c

Decodes 8-bit RGB and RGBA PNGs without interlacing (what Chromium's
screenshots are) with the standard library alone.
"""
import struct
import sys
import zlib


def pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    if depth != 8 or colour not in (2, 6) or interlace:
        raise SystemExit(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    for row in range(height):
        line = raw[row * (stride + 1):(row + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for i in range(stride):
            left = current[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                current[i] = (current[i] + left) & 255
            elif kind == 2:
                current[i] = (current[i] + up) & 255
            elif kind == 3:
                current[i] = (current[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                current[i] = (current[i] + predictor) & 255
        for i in range(0, stride, channels):
            yield bytes(current[i:i + 3])
        previous = current


def main():
    path, wanted = sys.argv[1], {bytes.fromhex(c): c for c in sys.argv[2:]}
    found = set(pixels(path)) & set(wanted)
    missing = [wanted[c] for c in wanted if c not in found]
    if missing:
        raise SystemExit(f"{path}: no pixel of colour {', '.join(missing)}")
    print(f"{path}: holds {', '.join(sys.argv[2:])}")


main()
