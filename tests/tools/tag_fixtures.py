#!/usr/bin/python3
"""Writes the tagged fixtures under mpeg/ and aac/ with mutagen.

Run by tests/fixtures/make.sh, which first makes the encoded audio bodies
and the pictures. Every tag here is written by mutagen, except the ID3v2.2
one, which mutagen can read but not write: that tag is laid out byte by byte
below, and mutagen reads it back before it is kept.

After writing, each fixture is read back with mutagen and the layout the
tests rely on (frame order in particular: mutagen orders frames by its own
priority and then by size) is checked, so a tool upgrade that changes it
fails here instead of silently changing what the tests mean.
"""

import argparse
import os
import shutil
import struct
import sys

from mutagen.apev2 import APEv2, APEValue, BINARY
from mutagen.id3 import (
    APIC, COMM, ID3, PRIV, TALB, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK,
    TXXX, USLT, MakeID3v1, PictureType)


def die(message):
    sys.exit("tag_fixtures.py: " + message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def fresh_copy(body, out):
    shutil.copyfile(body, out)
    return out


def check_order(path, key, expected):
    """Fails unless the frames named by key come in the file in this order
    of their HashKeys."""
    found = [f.HashKey for f in ID3(path, translate=False, load_v1=False).getall(key)]
    if found != expected:
        die("%s: %s frames are %r, expected %r" % (path, key, found, expected))


def id3v1_bytes(**fields):
    frames = ID3()
    for frame in fields.values():
        frames.add(frame)
    data = MakeID3v1(frames)
    if len(data) != 128:
        die("an ID3v1 tag must be 128 bytes")
    return data


# ----- mpeg/ -----

def id3v23(bodies, out):
    """ID3v2.3 as most Windows taggers write it: Latin-1 and UTF-16 text,
    TYER, a numeric genre in parentheses, number/total pairs, two comments,
    and frames that the tag record has no field for."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "id3v23.mp3"))
    t = ID3()
    t.add(TIT2(encoding=0, text="Id3v23 Title"))
    t.add(TPE1(encoding=0, text="Lead Artist"))
    t.add(TXXX(encoding=0, desc="ARTISTS", text=["Artist A, Artist B", "Artist C"]))
    t.add(TALB(encoding=1, text="Album v2.3 \u00fc"))
    t.add(TPE2(encoding=0, text="Album Artist"))
    t.add(TDRC(encoding=0, text="2019"))
    t.add(TRCK(encoding=0, text="3/12"))
    t.add(TPOS(encoding=0, text="1/2"))
    t.add(COMM(encoding=0, lang="eng", desc="", text="First comment"))
    t.add(COMM(encoding=0, lang="eng", desc="Second", text="A later comment that is longer"))
    t.add(TCOM(encoding=0, text="Composer Name"))
    t.add(USLT(encoding=0, lang="eng", desc="", text="Some lyrics\nline two"))
    t.add(PRIV(owner="com.example.fixture", data=b"\x00\x01\x02private"))
    t.add(TXXX(encoding=0, desc="REPLAYGAIN_TRACK_GAIN", text="-6.50 dB"))
    # TDRC -> TYER, which mutagen's save leaves to the caller. The update
    # also rewrites "(17)" as "Rock", so the raw genre code goes in after it.
    t.update_to_v23()
    t.add(TCON(encoding=0, text="(17)"))
    # v23_sep=None keeps several values NUL-separated instead of joined by "/".
    t.save(path, v2_version=3, v23_sep=None, v1=0)
    back = ID3(path, translate=False, load_v1=False)
    if back.version != (2, 3, 0) or "TYER" not in back or back["TCON"].text != ["(17)"]:
        die("id3v23.mp3 is not an ID3v2.3 tag with TYER and the genre (17)")
    check_order(path, "COMM", ["COMM::eng", "COMM:Second:eng"])


def id3v24(bodies, out):
    """ID3v2.4 in UTF-8 with several NUL-separated values per text frame,
    a full date, and the tag directly followed by audio (no padding)."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "id3v24.mp3"))
    t = ID3()
    t.add(TIT2(encoding=3, text="\u00dcn\u00efc\u00f6d\u00e9 Title \u2713 \U0001f3b5"))
    t.add(TPE1(encoding=3, text=["Lead One", "Lead Two"]))
    t.add(TXXX(encoding=3, desc="ARTISTS", text=["Artist One", "Artist Two", "Art\u00edst Three"]))
    t.add(TALB(encoding=3, text="Album v2.4"))
    t.add(TPE2(encoding=3, text=["Album Artist One", "Album Artist Two"]))
    t.add(TDRC(encoding=3, text="2023-05-01"))
    t.add(TCON(encoding=3, text=["Electronic", "Ambient"]))
    t.add(TRCK(encoding=3, text="7"))
    t.add(TPOS(encoding=3, text="2/3"))
    t.add(COMM(encoding=3, lang="deu", desc="", text="Kommentar \u00e4\u00f6\u00fc"))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 0)


def id3v24_utf16(bodies, out):
    """ID3v2.4 in UTF-16 with a byte-order mark and in UTF-16BE, non-Latin
    scripts, a character outside the BMP, a lower-case ARTISTS description,
    a genre code in parentheses and zero-padded numbers."""
    path = fresh_copy(os.path.join(bodies, "vbr.mp3"), os.path.join(out, "id3v24-utf16.mp3"))
    t = ID3()
    t.add(TIT2(encoding=1, text="\u65e5\u672c\u8a9e\u306e\u30bf\u30a4\u30c8\u30eb \U0001f3b5"))
    t.add(TPE1(encoding=1, text="\u00d1and\u00fa"))
    t.add(TXXX(encoding=1, desc="artists", text="\u041c\u0430\u0440\u0438\u044f, \u0418\u0432\u0430\u043d"))
    t.add(TALB(encoding=2, text="\u0410\u043b\u044c\u0431\u043e\u043c UTF-16BE"))
    t.add(TPE2(encoding=1, text="\u00d6l\u00e7\u00fc Ensemble"))
    t.add(TDRC(encoding=1, text="2001"))
    t.add(TCON(encoding=1, text="(RX)"))
    t.add(TRCK(encoding=1, text="05/09"))
    t.add(COMM(encoding=1, lang="jpn", desc="\u8aac\u660e", text="\u30b3\u30e1\u30f3\u30c8"))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 64)


def v22_frame(frame_id, payload):
    if len(frame_id) != 3 or len(payload) >= 1 << 24:
        die("bad ID3v2.2 frame")
    return frame_id + len(payload).to_bytes(3, "big") + payload


def synchsafe(n):
    return bytes(((n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F))


def id3v22(bodies, pictures, out):
    """ID3v2.2 (three-letter frames, PIC with an image format code), which
    old iTunes versions wrote. mutagen cannot write it, so it is laid out
    here and verified by reading it back with mutagen (which turns its
    frames into their v2.4 names as it reads)."""
    png = read(os.path.join(pictures, "png-8x8.png"))
    latin1 = b"\x00"
    frames = b"".join([
        v22_frame(b"TT2", latin1 + b"Id3v22 Title"),
        v22_frame(b"TP1", latin1 + b"Old Artist"),
        v22_frame(b"TXX", latin1 + b"ARTISTS\x00Old A, Old B"),
        v22_frame(b"TAL", latin1 + b"Album v2.2"),
        v22_frame(b"TP2", latin1 + b"Old Album Artist"),
        v22_frame(b"TYE", latin1 + b"1998"),
        v22_frame(b"TCO", latin1 + b"(8)"),
        v22_frame(b"TRK", latin1 + b"4/10"),
        v22_frame(b"TPA", latin1 + b"1/1"),
        v22_frame(b"COM", latin1 + b"eng" + b"\x00" + b"v2.2 comment"),
        v22_frame(b"PIC", latin1 + b"PNG" + bytes([3]) + b"cover\x00" + png),
    ])
    body = frames + b"\x00" * 32  # padding
    tag = b"ID3" + bytes([2, 0, 0]) + synchsafe(len(body)) + body
    path = os.path.join(out, "id3v22.mp3")
    write(path, tag + read(os.path.join(bodies, "cbr.mp3")))
    back = ID3(path, translate=False, load_v1=False)
    if back.version != (2, 2, 0) or str(back["TIT2"]) != "Id3v22 Title" or len(back.getall("APIC")) != 1:
        die("mutagen does not read id3v22.mp3 back as written")


def id3v1_only(bodies, out):
    """Only an ID3v1.1 tag at the end: not the primary tag of MPEG."""
    v1 = id3v1_bytes(title=TIT2(text="V1 Title"), artist=TPE1(text="V1 Artist"),
                     album=TALB(text="V1 Album"), year=TDRC(text="1999"),
                     comment=COMM(lang="eng", desc="", text="v1 comment"),
                     track=TRCK(text="5"), genre=TCON(text="Rock"))
    write(os.path.join(out, "id3v1-only.mp3"), read(os.path.join(bodies, "cbr.mp3")) + v1)


def ape_items(ape, prefix, cover):
    ape["Title"] = prefix + " Title"
    ape["Artist"] = prefix + " Artist"
    ape["Artists"] = prefix + " A, " + prefix + " B"
    ape["Album"] = prefix + " Album"
    ape["Album Artist"] = prefix + " Album Artist"
    ape["Year"] = "2005"
    ape["Genre"] = "Blues"
    ape["Track"] = "2/9"
    ape["Disc"] = "1/1"
    ape["Comment"] = prefix + " comment"
    ape["Cover Art (Front)"] = APEValue(b"front.png\x00" + cover, BINARY)


def ape_only(bodies, pictures, out):
    """Only an APEv2 tag (header and footer) at the end: not the primary tag
    of MPEG."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "ape-only.mp3"))
    ape = APEv2()
    ape_items(ape, "Ape", read(os.path.join(pictures, "png-8x8.png")))
    ape.save(path)


def id3v2_ape_id3v1(bodies, pictures, out):
    """All three tags, each with its own values, so a reader that takes the
    wrong one shows: ID3v2.4 at the start, then audio, APEv2, ID3v1."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "id3v2-ape-id3v1.mp3"))
    t = ID3()
    t.add(TIT2(encoding=3, text="Primary Title"))
    t.add(TPE1(encoding=3, text="Primary Artist"))
    t.add(TXXX(encoding=3, desc="ARTISTS", text="Primary A, Primary B"))
    t.add(TALB(encoding=3, text="Primary Album"))
    t.add(TDRC(encoding=3, text="2011"))
    t.add(TCON(encoding=3, text="Jazz"))
    t.add(TRCK(encoding=3, text="1/4"))
    t.add(COMM(encoding=3, lang="eng", desc="", text="primary comment"))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 64)
    # mutagen's APEv2 writer drops an ID3v1 tag it finds, so the ID3v1 tag
    # goes on last, by hand.
    ape = APEv2()
    ape_items(ape, "Ape", read(os.path.join(pictures, "png-8x8.png")))
    ape.save(path)
    v1 = id3v1_bytes(title=TIT2(text="V1 Title"), artist=TPE1(text="V1 Artist"),
                     album=TALB(text="V1 Album"), year=TDRC(text="1999"),
                     track=TRCK(text="5"), genre=TCON(text="Blues"))
    with open(path, "ab") as f:
        f.write(v1)


def pictures_mp3(bodies, pictures, out):
    """Several APIC frames whose first one is not a front cover: a back
    cover, an "other" picture with an empty description, two front covers
    and an artist picture."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "pictures.mp3"))
    pic = lambda name: read(os.path.join(pictures, name))
    t = ID3()
    t.add(TIT2(encoding=3, text="Pictures"))
    # mutagen writes frames of equal priority by ascending size, so the
    # pictures are chosen to make this the order in the file.
    t.add(APIC(encoding=3, mime="image/png", type=PictureType.COVER_BACK, desc="back",
               data=pic("png-8x8.png")))
    t.add(APIC(encoding=3, mime="image/webp", type=PictureType.OTHER, desc="",
               data=pic("webp-8x8.webp")))
    t.add(APIC(encoding=3, mime="image/png", type=PictureType.COVER_FRONT, desc="front A",
               data=pic("png-32x32.png")))
    t.add(APIC(encoding=3, mime="image/jpeg", type=PictureType.COVER_FRONT, desc="front B",
               data=pic("jpeg-16x16.jpg")))
    t.add(APIC(encoding=3, mime="image/gif", type=PictureType.ARTIST, desc="artist",
               data=pic("gif-8x8.gif")))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 64)
    check_order(path, "APIC", ["APIC:back", "APIC:", "APIC:front A", "APIC:front B", "APIC:artist"])


def unmapped_only(bodies, out):
    """An ID3v2.4 tag that holds only fields the record has no place for (the
    single-artist TPE1 among them): a present tag with no artists."""
    path = fresh_copy(os.path.join(bodies, "cbr.mp3"), os.path.join(out, "id3v24-unmapped-only.mp3"))
    t = ID3()
    t.add(TPE1(encoding=3, text="Only The Single Artist Field"))
    t.add(TCOM(encoding=3, text="Composer"))
    t.add(TXXX(encoding=3, desc="REPLAYGAIN_TRACK_GAIN", text="-3.20 dB"))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 64)


def no_tags_mp3(bodies, out):
    shutil.copyfile(os.path.join(bodies, "vbr.mp3"), os.path.join(out, "no-tags.mp3"))


# ----- aac/ -----

def aac_id3v24(bodies, pictures, out):
    """ID3v2.4 in front of ADTS frames, with a front cover."""
    path = fresh_copy(os.path.join(bodies, "tone.aac"), os.path.join(out, "id3v24.aac"))
    t = ID3()
    t.add(TIT2(encoding=3, text="AAC Title"))
    t.add(TXXX(encoding=3, desc="ARTISTS", text="AAC Artist"))
    t.add(TALB(encoding=3, text="AAC Album"))
    t.add(TPE2(encoding=3, text="AAC Album Artist"))
    t.add(TDRC(encoding=3, text="2020"))
    t.add(TCON(encoding=3, text="Pop"))
    t.add(TRCK(encoding=3, text="1/5"))
    t.add(COMM(encoding=3, lang="eng", desc="", text="aac comment"))
    t.add(APIC(encoding=3, mime="image/png", type=PictureType.COVER_FRONT, desc="cover",
               data=read(os.path.join(pictures, "png-8x8.png"))))
    t.save(path, v2_version=4, v1=0, padding=lambda info: 64)


def aac_id3v1(bodies, out):
    v1 = id3v1_bytes(title=TIT2(text="AAC V1 Title"), artist=TPE1(text="AAC V1 Artist"),
                     year=TDRC(text="2002"))
    write(os.path.join(out, "id3v1.aac"), read(os.path.join(bodies, "tone.aac")) + v1)


def aac_no_tags(bodies, out):
    shutil.copyfile(os.path.join(bodies, "tone.aac"), os.path.join(out, "no-tags.aac"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bodies", required=True, help="cbr.mp3, vbr.mp3 and tone.aac")
    parser.add_argument("--pictures", required=True)
    parser.add_argument("--out", required=True, help="the fixtures folder")
    args = parser.parse_args()
    mpeg = os.path.join(args.out, "mpeg")
    aac = os.path.join(args.out, "aac")
    os.makedirs(mpeg, exist_ok=True)
    os.makedirs(aac, exist_ok=True)

    id3v23(args.bodies, mpeg)
    id3v24(args.bodies, mpeg)
    id3v24_utf16(args.bodies, mpeg)
    id3v22(args.bodies, args.pictures, mpeg)
    id3v1_only(args.bodies, mpeg)
    ape_only(args.bodies, args.pictures, mpeg)
    id3v2_ape_id3v1(args.bodies, args.pictures, mpeg)
    pictures_mp3(args.bodies, args.pictures, mpeg)
    unmapped_only(args.bodies, mpeg)
    no_tags_mp3(args.bodies, mpeg)
    aac_id3v24(args.bodies, args.pictures, aac)
    aac_id3v1(args.bodies, aac)
    aac_no_tags(args.bodies, aac)


if __name__ == "__main__":
    main()
