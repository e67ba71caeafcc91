#!/usr/bin/env python3
"""Writes pelmar.ico from the program's PNG icons (src/lib/host/icons): one entry per size,
each stored as PNG, which Windows reads since Vista. Run it again after the icons change."""
import struct
from pathlib import Path

here = Path(__file__).resolve().parent
icons = here.parent.parent / "src" / "lib" / "host" / "icons"
sizes = [16, 24, 32, 48, 64, 256]
images = [(icons / f"pelmar-{size}.png").read_bytes() for size in sizes]

header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    # width and height 0 stand for 256
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
(here / "pelmar.ico").write_bytes(header + entries + b"".join(images))
