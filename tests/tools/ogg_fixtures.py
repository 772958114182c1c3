#!/usr/bin/python3
"""Tags the encoders' Ogg files with mutagen and derives damaged copies.

Usage: /usr/bin/python3 tests/tools/ogg_fixtures.py --fixtures tests/fixtures

Reads ogg/vorbis.ogg, ogg/opus.opus and ogg/speex.spx (written by
make-ogg.sh) and writes:
  ogg/{vorbis,opus,speex}-tagged.*: mutagen's tags: mapped fields in mixed
      case, several values of one field, fields of no generic key, and
      METADATA_BLOCK_PICTURE pictures;
  damaged/ogg-*.ogg: hand-damaged copies of ogg/vorbis.ogg (page checksums
      recomputed here, where the damage is not the checksum itself).
"""

import argparse
import base64
import os
import shutil
import struct

from mutagen.flac import Picture
from mutagen.oggopus import OggOpus
from mutagen.oggspeex import OggSpeex
from mutagen.oggvorbis import OggVorbis

from tag_fixtures import read, write


def picture_field(path, kind, mime, desc, width, height, depth):
    pic = Picture()
    pic.type = kind
    pic.mime = mime
    pic.desc = desc
    pic.width, pic.height, pic.depth = width, height, depth
    with open(path, "rb") as f:
        pic.data = f.read()
    return ("METADATA_BLOCK_PICTURE", base64.b64encode(pic.write()).decode("ascii"))


def tag(cls, path, pictures):
    audio = cls(path)
    audio.tags.clear()
    audio.tags.extend([
        ("Title", "Mixed Case Title"),
        ("ARTIST", "Solo Artist"),
        ("artists", "First Artist"),
        ("Artists", "Second Artist"),
        ("ALBUM", "An Album"),
        ("AlbumArtist", "Album Artist"),
        ("DATE", "2021-06-01"),
        ("GENRE", "Ambient"),
        ("TRACKNUMBER", "3"),
        ("TOTALTRACKS", "12"),
        ("DISCNUMBER", "1"),
        ("DISCTOTAL", "2"),
        ("COMMENT", "A comment"),
        ("REPLAYGAIN_TRACK_GAIN", "-6.5 dB"),
        ("MUSICBRAINZ_TRACKID", "6e1b2ac4-3c5e-4b8a-9a3b-2f0e8f0b1c2d"),
        ("LYRICS", "line one\nline two"),
    ])
    audio.tags.extend(pictures)
    audio.save()


# ----- Damaged copies, made page by page -----

def crc32(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def split_pages(data):
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS"
        count = data[at + 26]
        lacing = list(data[at + 27:at + 27 + count])
        end = at + 27 + count + sum(lacing)
        pages.append(bytearray(data[at:end]))
        at = end
    return pages


def page(flags, granule, serial, sequence, lacing, body):
    head = b"OggS" + struct.pack("<BBqIIIB", 0, flags, granule, serial, sequence, 0, len(lacing))
    raw = bytearray(head + bytes(lacing) + body)
    raw[22:26] = struct.pack("<I", crc32(raw))
    return bytes(raw)


def fields(p):
    _, flags, granule, serial, sequence, _, count = struct.unpack("<BBqIIIB", p[4:27])
    lacing = list(p[27:27 + count])
    return flags, granule, serial, sequence, lacing, bytes(p[27 + count:])


def damaged(fixtures):
    pages = split_pages(read(os.path.join(fixtures, "ogg", "vorbis.ogg")))
    out = os.path.join(fixtures, "damaged")

    def damaged_file(name, content):
        write(os.path.join(out, name), content)

    # One body byte of the comment page changed, its checksum left alone.
    bad = bytearray(pages[1])
    bad[-1] ^= 0x01
    damaged_file("ogg-bad-crc.ogg", bytes(pages[0]) + bytes(bad) + b"".join(pages[2:]))

    # The comment page's segment table cut short by the end of the file.
    damaged_file("ogg-segment-table-past-end.ogg", bytes(pages[0]) + bytes(pages[1][:27 + 4]))

    # The comment page's last packet goes on (lacing 255), and the file ends.
    flags, granule, serial, sequence, lacing, body = fields(pages[1])
    cut = sum(lacing[:-1]) + 255
    body = (body + b"\0" * 255)[:cut]
    damaged_file("ogg-packet-never-ends.ogg",
          bytes(pages[0]) + page(flags, granule, serial, sequence, lacing[:-1] + [255], body))

    # Nothing but the identification header.
    damaged_file("ogg-one-packet.ogg", bytes(pages[0]))

    # The comment packet's signature byte changed (0x03 to 0x04).
    flags, granule, serial, sequence, lacing, body = fields(pages[1])
    damaged_file("ogg-comment-no-signature.ogg",
          bytes(pages[0]) + page(flags, granule, serial, sequence, lacing, b"\x04" + body[1:])
          + b"".join(pages[2:]))

    # The comment packet's vendor length runs far past the packet.
    body = body[:7] + struct.pack("<I", 0x7FFFFFF0) + body[11:]
    damaged_file("ogg-vendor-past-packet.ogg",
          bytes(pages[0]) + page(flags, granule, serial, sequence, lacing, body)
          + b"".join(pages[2:]))

    # A version byte other than 0 on the first page.
    first = bytearray(pages[0])
    first[4] = 1
    first[22:26] = b"\0\0\0\0"
    first[22:26] = struct.pack("<I", crc32(first))
    damaged_file("ogg-version-1.ogg", bytes(first) + b"".join(bytes(p) for p in pages[1:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", required=True)
    args = parser.parse_args()
    ogg = os.path.join(args.fixtures, "ogg")
    pictures = os.path.join(args.fixtures, "pictures")
    front = picture_field(os.path.join(pictures, "png-8x8.png"), 3, "image/png", "front", 8, 8, 24)
    back = picture_field(os.path.join(pictures, "jpeg-16x16.jpg"), 4, "image/jpeg", "back", 16, 16, 24)

    for cls, source, target, pics in [
        (OggVorbis, "vorbis.ogg", "vorbis-tagged.ogg", [front, back]),
        (OggOpus, "opus.opus", "opus-tagged.opus", [front]),
        (OggSpeex, "speex.spx", "speex-tagged.spx", [back]),
    ]:
        shutil.copyfile(os.path.join(ogg, source), os.path.join(ogg, target))
        tag(cls, os.path.join(ogg, target), pics)
    damaged(args.fixtures)


if __name__ == "__main__":
    main()
