#!/usr/bin/python3
"""Writes the WAV and AIFF fixtures under wav/ and aiff/.

Run by tests/fixtures/make-riff.sh, which first makes the audio bodies with
ffmpeg and sox. The ID3 chunks are written by mutagen (mutagen.wave and
mutagen.aiff); the AIFF text chunks, and the moves that put an ID3 chunk in
the middle of a file, are laid out here byte by byte, and mutagen reads every
file back before it is kept.
"""

import argparse
import os
import shutil
import struct
import sys

from mutagen.aiff import AIFF
from mutagen.id3 import (
    APIC, COMM, TALB, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK, TXXX,
    MakeID3v1, ID3, PictureType)
from mutagen.wave import WAVE


from tag_fixtures import read, write


def die(message):
    sys.exit("riff_fixtures.py: " + message)


def size_format(data):
    return ">I" if data[:4] == b"FORM" else "<I"


def chunks(data):
    """(name, offset of the header, data size) of each chunk, in order."""
    fmt = size_format(data)
    end = min(8 + struct.unpack(fmt, data[4:8])[0], len(data))
    out = []
    pos = 12
    while pos + 8 <= end:
        name = data[pos:pos + 4]
        size = struct.unpack(fmt, data[pos + 4:pos + 8])[0]
        out.append((name, pos, size))
        pos += 8 + size + (size & 1)
    return out


def chunk(data, name, body):
    out = name + struct.pack(size_format(data), len(body)) + body
    return out + (b"\0" if len(body) & 1 else b"")


def whole(data, name):
    """The bytes of the first chunk called name, pad included."""
    for n, at, size in chunks(data):
        if n == name:
            return data[at:at + 8 + size + (size & 1)]
    die("no %r chunk" % name)


def with_size(data):
    return data[:4] + struct.pack(size_format(data), len(data) - 8) + data[8:]


def insert_before(data, name, new):
    """new (whole chunks) put in front of the first chunk called name."""
    for n, at, _ in chunks(data):
        if n == name:
            return with_size(data[:at] + new + data[at:])
    die("no %r chunk" % name)


def move_before(data, moved, name):
    """The first chunk called moved, cut out and put in front of name."""
    return insert_before(without(data, moved), name, whole(data, moved))


def without(data, name):
    piece = whole(data, name)
    at = data.index(piece)
    return with_size(data[:at] + data[at + len(piece):])


def tag_file(kind, path, frames, version=4):
    audio = kind(path)
    if audio.tags is None:
        audio.add_tags()
    for frame in frames:
        audio.tags.add(frame)
    audio.save(v2_version=version)


def full_frames(cover):
    return [
        TIT2(encoding=3, text="Chunk Title"),
        TPE1(encoding=3, text="Chunk Artist"),
        TXXX(encoding=3, desc="ARTISTS", text=["Chunk Artist", "Second Artist"]),
        TALB(encoding=3, text="Chunk Album"),
        TPE2(encoding=3, text="Album Artist"),
        TCON(encoding=3, text="Ambient"),
        TRCK(encoding=3, text="3/12"),
        TPOS(encoding=3, text="1/2"),
        TDRC(encoding=3, text="2023"),
        COMM(encoding=3, lang="eng", desc="", text="Chunk comment"),
        APIC(encoding=3, mime="image/png", type=PictureType.COVER_FRONT, desc="front", data=cover),
    ]


def comt(comments):
    """A COMT chunk body: (time stamp, marker, text) each."""
    out = struct.pack(">H", len(comments))
    for stamp, marker, text in comments:
        out += struct.pack(">IhH", stamp, marker, len(text)) + text
        if len(text) & 1:
            out += b"\0"
    return out


def mark(markers):
    """A MARK chunk body: (id, position, name) each, names as pstrings."""
    out = struct.pack(">H", len(markers))
    for marker, position, name in markers:
        p = bytes([len(name)]) + name
        if len(p) & 1:
            p += b"\0"
        out += struct.pack(">hI", marker, position) + p
    return out


def check_id3(kind, path, title):
    tags = kind(path).tags
    if tags is None or str(tags["TIT2"]) != title:
        die("%s: mutagen does not read the title %r back" % (path, title))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bodies", required=True)
    parser.add_argument("--pictures", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    body = lambda name: os.path.join(args.bodies, name)
    wav = lambda name: os.path.join(args.out, "wav", name)
    aiff = lambda name: os.path.join(args.out, "aiff", name)
    cover = read(os.path.join(args.pictures, "png-8x8.png"))

    # ----- WAV -----
    shutil.copyfile(body("pcm16.wav"), wav("pcm16.wav"))
    shutil.copyfile(body("info.wav"), wav("info.wav"))

    # WAVE_FORMAT_EXTENSIBLE with an ID3v2.4 chunk ("id3 ") at the end.
    shutil.copyfile(body("extensible.wav"), wav("extensible-id3v24.wav"))
    tag_file(WAVE, wav("extensible-id3v24.wav"), full_frames(cover))
    check_id3(WAVE, wav("extensible-id3v24.wav"), "Chunk Title")

    # Float, an ID3v2.3 chunk moved in front of "data", and 128 bytes (an
    # ID3v1 block) behind the RIFF chunk.
    path = wav("float-id3v23-middle.wav")
    shutil.copyfile(body("float.wav"), path)
    tag_file(WAVE, path, [TIT2(encoding=1, text="Middle Title"), TPE1(encoding=1, text="Middle Artist")],
             version=3)
    data = move_before(read(path), b"id3 ", b"data")
    v1 = ID3()
    v1.add(TIT2(encoding=0, text="Trailing v1"))
    write(path, data + MakeID3v1(v1))
    check_id3(WAVE, path, "Middle Title")

    # 8-bit, odd "data" with its pad, ffmpeg's INFO list before it, and an
    # ID3 chunk behind it.
    path = wav("u8-odd-info-id3.wav")
    shutil.copyfile(body("u8-odd.wav"), path)
    tag_file(WAVE, path, [TIT2(encoding=3, text="Odd Title")])
    check_id3(WAVE, path, "Odd Title")

    # ----- AIFF -----
    shutil.copyfile(body("sox.aiff"), aiff("sox.aiff"))

    # sox's AIFF with an ID3v2.4 chunk at the end; sox's COMT stays.
    shutil.copyfile(body("sox.aiff"), aiff("id3v24.aiff"))
    tag_file(AIFF, aiff("id3v24.aiff"), full_frames(cover))
    check_id3(AIFF, aiff("id3v24.aiff"), "Chunk Title")

    # Every text chunk, some of odd length, and a MARK chunk that the
    # comments' markers name, in front of SSND in place of sox's COMT.
    data = without(read(body("sox.aiff")), b"COMT")
    text = b"".join([
        chunk(data, b"MARK", mark([(1, 0, b"start"), (2, 400, b"middle")])),
        chunk(data, b"COMT", comt([(3786825600, 1, b"First comment"), (3786825660, 2, b"Second")])),
        chunk(data, b"NAME", b"Text Title"),
        chunk(data, b"AUTH", b"Text Author"),
        chunk(data, b"(c) ", b"(C) 2024 Text"),
        chunk(data, b"ANNO", b"An annotation"),
        chunk(data, b"ANNO", b"Another one"),
    ])
    write(aiff("text.aiff"), insert_before(data, b"SSND", text))

    # AIFC with an ID3v2.3 chunk moved in front of SSND, text chunks around
    # it, and bytes behind the FORM chunk.
    path = aiff("id3-middle.aifc")
    shutil.copyfile(body("sox.aifc"), path)
    tag_file(AIFF, path, [TIT2(encoding=1, text="Middle Title"), TPE1(encoding=1, text="Middle Artist")],
             version=3)
    data = read(path)
    data = insert_before(data, b"COMM", chunk(data, b"NAME", b"Text Name"))
    data = move_before(data, b"ID3 ", b"SSND")
    data = insert_before(data, b"SSND", chunk(data, b"ANNO", b"Odd annotation"))
    write(path, data + b"trailing bytes behind the FORM chunk")
    check_id3(AIFF, path, "Middle Title")


if __name__ == "__main__":
    main()
