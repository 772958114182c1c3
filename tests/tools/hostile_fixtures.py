#!/usr/bin/python3
"""Writes the inputs under hostile/: files whose tags sit where readers
disagree (headers that detection, the parse and the writers once read
differently, stacked tags, an extended-header flag without its header, an
APE tag behind a tail that only looks like an ID3v1 block), and files of
other formats whose bytes hold an MPEG frame sync. Built from the committed
fixtures and the encoded bodies in --others (made by make-hostile.sh).

The bytes are fixed for given inputs: nothing here is random.
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from damaged_fixtures import read, split_id3v2, synchsafe  # noqa: E402


def v24_frame(frame_id, payload):
    return frame_id + synchsafe(len(payload)) + b"\x00\x00" + payload


def ape_descriptor(version, tag_size, item_count, flags):
    return b"APETAGEX" + struct.pack("<4I", version, tag_size, item_count, flags) + b"\x00" * 8


def build(fixtures, others):
    frames = read(os.path.join(fixtures, "mpeg", "no-tags.mp3"))
    v24_tag, v24_frames = split_id3v2(read(os.path.join(fixtures, "mpeg", "id3v24.mp3")))
    v23_tag, _ = split_id3v2(read(os.path.join(fixtures, "mpeg", "id3v23.mp3")))
    ape_only = read(os.path.join(fixtures, "mpeg", "ape-only.mp3"))
    out = {}

    # ----- Leading headers that detection once read past and the writers kept -----
    # "ID3", a major version of 0x95 and a size byte with its high bit: no
    # tag, and a frame sync (FF F9) in what would be its flags.
    out["id3-unknown-version-header.mp3"] = bytes.fromhex("494433 95 fff9 00000000 ffff0000") + frames
    small_body = v24_frame(b"TIT2", b"\x03Not A Tag") + b"\x00" * 64
    out["id3v2-major-5.mp3"] = b"ID3\x05\x00\x00" + synchsafe(len(small_body)) + small_body + frames
    out["id3v2-size-high-bit.mp3"] = b"ID3\x04\x00\x00\x00\x00\x81\x00" + small_body + frames
    # A 2.4 tag with its footer ("3DI"), which the tag's size does not count.
    body = v24_tag[10:]
    out["id3v24-footer.mp3"] = (b"ID3\x04\x00\x10" + synchsafe(len(body)) + body +
                                b"3DI\x04\x00\x10" + synchsafe(len(body)) + v24_frames)

    # ----- Two readers of a trailing APE tag that once disagreed -----
    # The last 128 bytes begin with "TAG" and their last 32 with an APE
    # footer of an unknown version: no ID3v1 block, so no APE tag ends in
    # front of it.
    tail = bytearray(b"TAG" + b"Not A Title".ljust(125, b"\x00"))
    tail[96:128] = ape_descriptor(3000, 32, 0, 0)
    out["ape-tag-before-a-false-id3v1-tail.mp3"] = ape_only + bytes(tail)

    # ----- Files that other taggers leave -----
    # The extended-header flag set with no extended header: a frame ID
    # follows the tag header.
    flagged = bytearray(v24_tag)
    flagged[5] |= 0x40
    out["id3v24-extended-flag-without-header.mp3"] = bytes(flagged) + v24_frames
    # Two tags one after the other: the first is the file's.
    out["id3v2-stacked.mp3"] = v24_tag + v23_tag + v24_frames

    # ----- Other formats whose bytes hold a frame sync -----
    for name in sorted(os.listdir(others)):
        out["other-" + name] = read(os.path.join(others, name))
    # Headers of formats that no encoder here writes, in front of real MPEG
    # frames: the frames are not what those files are.
    optimfrog = b"OFR " + struct.pack("<I", 15) + b"\x00" * 15
    out["other-optimfrog-header.ofr"] = optimfrog + frames
    xm = b"Extended Module: " + b"tone".ljust(20, b"\x00") + b"\x1a" + b"hostile".ljust(20, b" ")
    out["other-xm-module-header.xm"] = xm + struct.pack("<HI", 0x0104, 276) + b"\x00" * 272 + frames
    # An ID3v2 tag in front of an RF64 file.
    out["other-id3v2-then-rf64.wav"] = v24_tag + read(os.path.join(others, "rf64-mp3.wav"))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--others", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    for name, data in build(args.fixtures, args.others).items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
