#!/usr/bin/python3
"""Writes an .ico whose images are the given PNG files, stored as they are and in the
order given: write_ico.py OUT.ico A.png B.png ...

ImageMagick stores the small sizes of an icon as bitmaps; the program file's icon group
wants every image as a 32-bit PNG, so each one is checked to be 8-bit RGBA first.
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, name):
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"write_ico: {name} is not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if (depth, colour) != (8, 6):
        sys.exit(f"write_ico: {name} is not 8-bit RGBA (bit depth {depth}, colour type {colour})")
    if not 1 <= width <= 256 or not 1 <= height <= 256:
        sys.exit(f"write_ico: {name} is {width} x {height}; an icon image is at most 256 square")
    return width, height


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, names = sys.argv[1], sys.argv[2:]
    images = []
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        images.append((data, *png_size(data, name)))

    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    offset = len(header) + 16 * len(images)
    for data, width, height in images:
        # 256 is written as 0 in the byte-sized width and height.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(data for data, _, _ in images))


if __name__ == "__main__":
    main()
