#!/usr/bin/python3
"""Writes the FLAC fixtures under flac/ and the damaged ones under damaged/.

Run by tests/fixtures/make-flac.sh with a stream from the reference
encoder. The tags and pictures are written by mutagen; the blocks are then
arranged here, byte by byte, into the layouts that the tests need (mutagen
itself always gathers the padding into one final block). Each fixture is
read back with mutagen and its block layout checked, so a tool upgrade that
changes what the tests rely on fails here.
"""

import argparse
import os
import shutil
import struct
import sys

from mutagen.flac import FLAC, Picture
from mutagen.id3 import ID3, TIT2, TPE1

from tag_fixtures import read, write

STREAMINFO, PADDING, APPLICATION, SEEKTABLE, VORBIS_COMMENT, CUESHEET, PICTURE = range(7)


def die(message):
    sys.exit("flac_fixtures.py: " + message)


def split(data):
    """(bytes before "fLaC", [(type, body)], frames)."""
    start = data.find(b"fLaC")
    if start < 0:
        die("no fLaC marker")
    blocks = []
    at = start + 4
    while True:
        header = data[at]
        length = int.from_bytes(data[at + 1:at + 4], "big")
        blocks.append((header & 0x7F, data[at + 4:at + 4 + length]))
        at += 4 + length
        if header & 0x80:
            break
    return data[:start], blocks, data[at:]


def join(prefix, blocks, frames):
    out = bytearray(prefix + b"fLaC")
    for i, (kind, body) in enumerate(blocks):
        last = 0x80 if i == len(blocks) - 1 else 0
        out += bytes([kind | last]) + len(body).to_bytes(3, "big") + body
    return bytes(out + frames)


def block(blocks, kind, index=0):
    found = [b for b in blocks if b[0] == kind]
    return found[index]


def picture(kind, name, pictures, mime, desc, geometry):
    p = Picture()
    p.type = kind
    p.mime = mime
    p.desc = desc
    p.width, p.height, p.depth, p.colors = geometry
    p.data = read(os.path.join(pictures, name))
    return p


def tag(path, fields, pictures=()):
    f = FLAC(path)
    f.clear_pictures()
    if f.tags is None:
        f.add_tags()
    del f.tags[:]
    for key, value in fields:
        f.tags.append((key, value))
    for p in pictures:
        f.add_picture(p)
    f.save()


def check_layout(path, expected_types):
    kinds = [k for k, _ in split(read(path))[1]]
    if kinds != expected_types:
        die("%s: blocks %r, expected %r" % (path, kinds, expected_types))
    FLAC(path)  # mutagen reads it


def vc_body(vendor, fields, count=None):
    out = struct.pack("<I", len(vendor)) + vendor
    out += struct.pack("<I", len(fields) if count is None else count)
    for field in fields:
        out += struct.pack("<I", len(field)) + field
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--body", required=True)
    ap.add_argument("--pictures", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--damaged", required=True)
    args = ap.parse_args()
    out = lambda name: os.path.join(args.out, name)

    prefix, encoded, frames = split(read(args.body))
    if prefix or [k for k, _ in encoded] != [STREAMINFO, SEEKTABLE, VORBIS_COMMENT, PADDING]:
        die("the encoder's layout changed: %r" % [k for k, _ in encoded])
    streaminfo = block(encoded, STREAMINFO)
    seektable = block(encoded, SEEKTABLE)

    # ----- tagged.flac: many fields in mixed case, three pictures, padding
    # and a SEEKTABLE in the middle, an APPLICATION block, a final padding.
    fields = [
        ("Title", "Tone"), ("artist", "Solo"), ("ARTISTS", "Solo, Duo"), ("Album", "Tests"),
        ("AlbumArtist", "Various"), ("DATE", "2021-04-05"), ("genre", "Electronic"),
        ("TrackNumber", "3"), ("TotalTracks", "12"), ("discnumber", "1"), ("DiscTotal", "2"),
        ("Comment", "first comment"), ("COMMENT", "second comment"),
        ("REPLAYGAIN_TRACK_GAIN", "-6.20 dB"), ("REPLAYGAIN_TRACK_PEAK", "0.988"),
        ("MUSICBRAINZ_TRACKID", "0f7a4b2e-7c4d-4d1e-9a55-3b0bd6f4d7a1"),
        ("Lyrics", "line one\nline two"), ("ENCODER", "test encoder"),
    ]
    pictures = [
        # Numbers that are not those of the bytes: a save must keep them.
        picture(3, "png-8x8.png", args.pictures, "image/png", "front", (800, 600, 24, 0)),
        picture(4, "jpeg-16x16.jpg", args.pictures, "image/jpeg", "", (16, 16, 24, 0)),
        picture(8, "gif-8x8.gif", args.pictures, "image/gif", "K\u00fcnstler", (8, 8, 24, 256)),
    ]
    shutil.copyfile(args.body, out("tagged.flac"))
    tag(out("tagged.flac"), fields, pictures)
    _, blocks, _ = split(read(out("tagged.flac")))
    comment = block(blocks, VORBIS_COMMENT)
    pics = [b for b in blocks if b[0] == PICTURE]
    application = (APPLICATION, b"test" + b"application data")
    write(out("tagged.flac"), join(b"", [
        streaminfo, (PADDING, bytes(64)), seektable, comment, pics[0], application,
        (PADDING, bytes(32)), pics[1], pics[2], (PADDING, bytes(200))], frames))
    check_layout(out("tagged.flac"), [STREAMINFO, PADDING, SEEKTABLE, VORBIS_COMMENT, PICTURE,
                                      APPLICATION, PADDING, PICTURE, PICTURE, PADDING])

    # ----- no-padding.flac: no PADDING block at all; a PICTURE is last.
    shutil.copyfile(args.body, out("no-padding.flac"))
    tag(out("no-padding.flac"), [("TITLE", "No padding"), ("tracknumber", "7")],
        [picture(3, "png-8x8.png", args.pictures, "image/png", "", (8, 8, 24, 0))])
    _, blocks, _ = split(read(out("no-padding.flac")))
    write(out("no-padding.flac"), join(b"", [
        streaminfo, seektable, block(blocks, VORBIS_COMMENT), block(blocks, PICTURE)], frames))
    check_layout(out("no-padding.flac"), [STREAMINFO, SEEKTABLE, VORBIS_COMMENT, PICTURE])

    # ----- id3v2.flac: an ID3v2.4 tag in front of the stream.
    shutil.copyfile(args.body, out("id3v2.flac"))
    tag(out("id3v2.flac"), [("TITLE", "Vorbis title"), ("ARTIST", "Vorbis artist")])
    _, blocks, _ = split(read(out("id3v2.flac")))
    write(out("id3v2.flac"), join(b"", [streaminfo, block(blocks, VORBIS_COMMENT),
                                        (PADDING, bytes(128))], frames))
    id3 = ID3()
    id3.add(TIT2(encoding=3, text=["ID3 title"]))
    id3.add(TPE1(encoding=3, text=["ID3 artist"]))
    id3.save(out("id3v2.flac"), v2_version=4, padding=lambda info: 0)
    if read(out("id3v2.flac"))[:3] != b"ID3":
        die("id3v2.flac: no ID3v2 tag in front")
    check_layout(out("id3v2.flac"), [STREAMINFO, VORBIS_COMMENT, PADDING])
    if FLAC(out("id3v2.flac"))["title"] != ["Vorbis title"]:
        die("id3v2.flac: mutagen does not see the comments")

    # ----- no-comment.flac: no VORBIS_COMMENT, no PICTURE.
    write(out("no-comment.flac"), join(b"", [streaminfo, seektable, (PADDING, bytes(100))], frames))
    check_layout(out("no-comment.flac"), [STREAMINFO, SEEKTABLE, PADDING])

    # ----- pictures-only.flac: a front cover and no comment block.
    write(out("pictures-only.flac"), join(b"", [streaminfo, pics[0], (PADDING, bytes(16))], frames))
    check_layout(out("pictures-only.flac"), [STREAMINFO, PICTURE, PADDING])

    # ----- streaminfo-only.flac: STREAMINFO carries the last-block flag.
    write(out("streaminfo-only.flac"), join(b"", [streaminfo], frames))
    check_layout(out("streaminfo-only.flac"), [STREAMINFO])

    # ----- vendor-not-utf8.flac: a vendor string in ISO-8859-1.
    write(out("vendor-not-utf8.flac"), join(b"", [
        streaminfo, (VORBIS_COMMENT, vc_body(b"encod\xe9 par moi", [b"TITLE=Latin"]))], frames))
    check_layout(out("vendor-not-utf8.flac"), [STREAMINFO, VORBIS_COMMENT])

    # ----- Damaged: each shows one fault of the metadata.
    damaged = lambda name: os.path.join(args.damaged, name)
    good_comment = (VORBIS_COMMENT, vc_body(b"v", [b"TITLE=x", b"ARTIST=y"]))
    front = pics[0][1]
    mime_past = bytearray(front)
    mime_past[4:8] = (0xFFFFFF00).to_bytes(4, "big")
    desc_at = 8 + int.from_bytes(front[4:8], "big")
    desc_past = bytearray(front)
    desc_past[desc_at:desc_at + 4] = (len(front)).to_bytes(4, "big")
    data_past = bytearray(front)
    data_past[len(front) - len(pictures[0].data) - 4:len(front) - len(pictures[0].data)] = \
        (len(pictures[0].data) + 1).to_bytes(4, "big")
    def past_end(data):
        # The comment block (right after STREAMINFO) declares more bytes
        # than the whole file holds.
        at = 4 + 4 + 34
        return data[:at + 1] + (len(data)).to_bytes(3, "big") + data[at + 4:]

    cases = {
        "flac-block-past-end.flac": past_end(join(b"", [streaminfo, good_comment], frames)),
        "flac-no-streaminfo.flac": join(b"", [good_comment, streaminfo], frames),
        "flac-no-last-block.flac": join(b"", [streaminfo, good_comment], frames).replace(
            bytes([VORBIS_COMMENT | 0x80]), bytes([VORBIS_COMMENT]), 1),
        "flac-comment-count-huge.flac": join(b"", [
            streaminfo, (VORBIS_COMMENT, vc_body(b"v", [b"TITLE=x"], count=0xFFFFFFFF))], frames),
        "flac-vendor-past-block.flac": join(b"", [
            streaminfo, (VORBIS_COMMENT, struct.pack("<I", 1000) + b"v" + bytes(4))], frames),
        "flac-picture-mime-past-block.flac": join(b"", [streaminfo, (PICTURE, bytes(mime_past))], frames),
        "flac-picture-description-past-block.flac": join(b"", [streaminfo, (PICTURE, bytes(desc_past))],
                                                         frames),
        "flac-picture-data-past-block.flac": join(b"", [streaminfo, (PICTURE, bytes(data_past))], frames),
    }
    for name, data in cases.items():
        write(damaged(name), data)
    # The no-last-block file must really lack the flag on its last block.
    if read(damaged("flac-no-last-block.flac"))[4 + 4 + 34] & 0x80:
        die("flac-no-last-block.flac still has a last block")


if __name__ == "__main__":
    main()
