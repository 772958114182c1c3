#!/usr/bin/python3
"""Writes the hostile inputs under damaged/: truncated and lying tags,
sizes that reach past the end or overflow, headers that would make a naive
scanner loop, and garbage. Most are built around the real encoded bodies and
fixtures, so everything around the damage is well formed.

Run by tests/fixtures/make.sh after tag_fixtures.py. The bytes are fixed:
the pseudo-random parts come from seeded generators.
"""

import argparse
import os
import random
import struct
import sys


def die(message):
    sys.exit("damaged_fixtures.py: " + message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def synchsafe(n):
    if n >= 1 << 28:
        die("synchsafe value too large")
    return bytes(((n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F))


def unsynchsafe(b):
    return (b[0] << 21) | (b[1] << 14) | (b[2] << 7) | b[3]


def split_id3v2(data):
    """The whole leading ID3v2 tag (header included) and what follows it."""
    if data[:3] != b"ID3":
        die("no leading ID3v2 tag")
    end = 10 + unsynchsafe(data[6:10])
    return data[:end], data[end:]


def noise(seed, n, exclude=(0xFF,)):
    """n pseudo-random bytes without any byte of exclude, so no frame sync
    can appear by chance."""
    rng = random.Random(seed)
    allowed = [b for b in range(256) if b not in exclude]
    return bytes(rng.choice(allowed) for _ in range(n))


def v24_frame(frame_id, payload, flags=0, declared=None):
    size = len(payload) if declared is None else declared
    return frame_id + synchsafe(size) + struct.pack(">H", flags) + payload


def v23_frame(frame_id, payload, declared=None):
    size = len(payload) if declared is None else declared
    return frame_id + struct.pack(">IH", size, 0) + payload


def id3v2(version, frames, flags=0, padding=16):
    body = frames + b"\x00" * padding
    return b"ID3" + bytes([version, 0, flags]) + synchsafe(len(body)) + body


def ape_footer(tag_size, item_count, flags=0):
    return b"APETAGEX" + struct.pack("<4I", 2000, tag_size, item_count, flags) + b"\x00" * 8


def build(bodies, fixtures):
    cbr = read(os.path.join(bodies, "cbr.mp3"))
    vbr = read(os.path.join(bodies, "vbr.mp3"))
    v23 = read(os.path.join(fixtures, "mpeg", "id3v23.mp3"))
    v24 = read(os.path.join(fixtures, "mpeg", "id3v24.mp3"))
    aac = read(os.path.join(bodies, "tone.aac"))
    png = read(os.path.join(fixtures, "pictures", "png-8x8.png"))
    v24_tag, _ = split_id3v2(v24)
    out = {}

    # ----- Inputs that no reader can take for audio -----
    out["empty.mp3"] = b""
    out["garbage-no-sync.bin"] = noise(1, 4096)
    # A frame sync at the start, then noise: detected as MPEG, nothing more.
    out["sync-then-garbage.mp3"] = b"\xff\xfb\x90\x64" + noise(2, 4000)

    # ----- ID3v2 tags that lie about their size -----
    out["id3v2-truncated.mp3"] = v23[:200]  # cut inside the frames
    out["id3v2-size-beyond-end.mp3"] = v24[:6] + synchsafe(len(v24) * 4) + v24[10:]
    out["id3v2-huge-size.mp3"] = v24[:6] + b"\x7f\x7f\x7f\x7f" + v24[10:]
    out["id3v2-tag-only.mp3"] = v24_tag
    out["id3v2-then-junk.mp3"] = v24_tag + noise(3, 3000)

    # ----- Well-sized tags whose frames lie -----
    out["id3v24-frame-size-overflow.mp3"] = id3v2(4, v24_frame(
        b"TIT2", b"\x03Short", declared=(1 << 28) - 1) + v24_frame(b"TALB", b"\x03After")) + cbr
    out["id3v23-frame-size-overflow.mp3"] = id3v2(3, v23_frame(
        b"TIT2", b"\x00Short", declared=0xFFFFFFFF) + v23_frame(b"TALB", b"\x00After")) + cbr
    out["id3v24-zero-size-frames.mp3"] = id3v2(
        4, b"".join(v24_frame(b"TIT2", b"") for _ in range(50)) + v24_frame(b"TALB", b"\x03Album")) + cbr
    out["id3v24-bad-text.mp3"] = id3v2(4, b"".join([
        v24_frame(b"TIT2", b"\x09unknown encoding"),
        v24_frame(b"TPE1", b"\x01\xff\xfeA\x00B"),            # UTF-16, odd length
        v24_frame(b"TALB", b"\x01\xff\xfe"),                   # a byte-order mark only
        v24_frame(b"TPE2", b"\x01A\x00l\x00"),                 # UTF-16 without a mark
        v24_frame(b"TXXX", b"\x03ARTISTS"),                    # no separator, no value
        v24_frame(b"COMM", b"\x03en"),                         # shorter than a language
        v24_frame(b"TCON", b"\x03\xc3\x28((((((("),            # bad UTF-8, unclosed "("
        v24_frame(b"TRCK", b"\x0399999999999/1"),              # number beyond 32 bits
        v24_frame(b"TPOS", b"\x03/"),
        v24_frame(b"TDRC", b"\x03\xef\xbc\x92\xef\xbc\x90"),   # full-width digits
        v24_frame(b"APIC", b"\x03image/png"),                  # no end of MIME text
        v24_frame(b"APIC", b""),
        v24_frame(b"\x00\x01\x02\x03", b"junk id"),
    ])) + cbr
    out["id3v24-apic-past-tag.mp3"] = id3v2(4, v24_frame(
        b"APIC", b"\x00image/png\x00\x03cover\x00" + png[:40],
        declared=len(png) + 20), padding=0) + cbr
    out["id3v24-extended-header-huge.mp3"] = id3v2(
        4, b"\x7f\x7f\x7f\x7f\x01\x00" + v24_frame(b"TIT2", b"\x03Title"), flags=0x40) + cbr
    out["id3v23-extended-header-huge.mp3"] = id3v2(
        3, b"\xff\xff\xff\xff\x00\x00" + v23_frame(b"TIT2", b"\x00Title"), flags=0x40) + cbr
    out["id3v24-footer-flag-no-footer.mp3"] = id3v2(
        4, v24_frame(b"TIT2", b"\x03Title"), flags=0x10) + cbr
    out["id3v23-unsync-trailing-ff.mp3"] = id3v2(
        3, v23_frame(b"TIT2", b"\x00A\xff\x00\xe0B") + b"\xff\x00\xff", flags=0x80, padding=0) + cbr
    out["id3v24-compressed-huge.mp3"] = id3v2(4, v24_frame(
        b"TIT2", b"\x7f\x7f\x7f\x7f" + b"\x78\x9c" + noise(4, 30), flags=0x0009)) + cbr
    out["id3v24-unknown-version.mp3"] = b"ID3\x09\x00\x00" + v24[6:]

    # ----- APE tags at the end that lie -----
    out["ape-footer-huge.mp3"] = cbr + ape_footer(0xFFFFFF00, 0xFFFFFFFF)
    item = struct.pack("<2I", 0x7FFFFFFF, 0) + b"Title\x00" + b"value"
    out["ape-item-overflow.mp3"] = cbr + item + ape_footer(len(item) + 32, 1)
    out["ape-item-count-huge.mp3"] = cbr + item + ape_footer(len(item) + 32, 0xFFFFFFFF)
    out["id3v1-short.mp3"] = cbr + b"TAG" + b"x" * 50

    # ----- Audio headers that would make a naive frame walk loop -----
    out["mpeg-reserved-headers.mp3"] = b"\xff\xfb\xfc\x00" * 500   # bitrate 15, rate 3
    out["mpeg-free-format.mp3"] = b"\xff\xfb\x00\x00" * 500        # bitrate 0
    out["adts-zero-length.aac"] = b"\xff\xf1\x5c\x40\x00\x1f\xfc" * 300
    out["adts-truncated.aac"] = aac[:500]
    xing = vbr.find(b"Xing")
    if xing < 0:
        die("no Xing header in vbr.mp3")
    # Frame and byte counts of 0xFFFFFFFF behind the header's own flags.
    out["xing-huge-counts.mp3"] = vbr[:xing + 8] + b"\xff" * 8 + vbr[xing + 16:]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bodies", required=True, help="cbr.mp3, vbr.mp3 and tone.aac")
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, data in build(args.bodies, args.fixtures).items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
