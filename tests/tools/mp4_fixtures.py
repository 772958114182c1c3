#!/usr/bin/python3
"""Writes the MP4 fixtures under mp4/ from the .m4a bodies that ffmpeg made.

Run by tests/fixtures/make-mp4.sh. The item lists are written by mutagen
(an independent tagger). The few layouts that no tool here writes (a "gnre"
item, a QuickTime "meta" without version and flags, 64-bit atom sizes, a
"co64" table, a file without "udta") are made by re-rendering the atom tree
below, with the chunk offsets moved as the tree changes; each such file is
then checked: mutagen must load it and ffmpeg must decode it to the same
audio as the file it came from.
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm

from tag_fixtures import read, write


def die(message):
    sys.exit("mp4_fixtures.py: " + message)


# ----- A small atom tree, enough to re-render moov -----

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"meta", b"ilst"}


class Atom:
    def __init__(self, kind, body=b"", children=None, prefix=b"", large=False):
        self.kind = kind
        self.body = body          # leaves only
        self.children = children  # containers only
        self.prefix = prefix      # the 4 version/flags bytes of an ISO "meta"
        self.large = large        # a 64-bit size

    def render(self):
        if self.children is None:
            payload = self.body
        else:
            payload = self.prefix + b"".join(c.render() for c in self.children)
        if self.large:
            return struct.pack(">I4sQ", 1, self.kind, len(payload) + 16) + payload
        return struct.pack(">I4s", len(payload) + 8, self.kind) + payload

    def find(self, *path):
        atom = self
        for kind in path:
            atom = next((c for c in atom.children or [] if c.kind == kind), None)
            if atom is None:
                return None
        return atom

    def walk(self):
        yield self
        for c in self.children or []:
            yield from c.walk()


def parse_atoms(data, start, end):
    atoms = []
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        large = size == 1
        if large:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            die("bad atom %r at %d" % (kind, pos))
        body_at, atom_end = pos + header, pos + size
        if kind in CONTAINERS and (kind != b"ilst"):
            prefix = b""
            if kind == b"meta" and data[body_at + 4:body_at + 8] != b"hdlr":
                prefix = data[body_at:body_at + 4]
            children = parse_atoms(data, body_at + len(prefix), atom_end)
            atoms.append(Atom(kind, children=children, prefix=prefix, large=large))
        else:
            atoms.append(Atom(kind, body=data[body_at:atom_end], large=large))
        pos = atom_end
    return atoms


def top_level(data):
    """(kind, offset, size) of every top-level atom."""
    out = []
    pos = 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        elif size == 0:
            size = len(data) - pos
        out.append((kind, pos, size))
        pos += size
    return out


def chunk_offsets(moov):
    """Every chunk offset of every track, in order."""
    out = []
    for atom in moov.walk():
        if atom.kind in (b"stco", b"co64"):
            count = struct.unpack(">I", atom.body[4:8])[0]
            width = "I" if atom.kind == b"stco" else "Q"
            out.extend(struct.unpack(">%d%s" % (count, width), atom.body[8:8 + count * struct.calcsize(width)]))
    return out


def shift_offsets(moov, delta, after):
    for atom in moov.walk():
        if atom.kind in (b"stco", b"co64"):
            count = struct.unpack(">I", atom.body[4:8])[0]
            width = "I" if atom.kind == b"stco" else "Q"
            fmt = ">%d%s" % (count, width)
            values = struct.unpack(fmt, atom.body[8:8 + struct.calcsize(fmt)])
            values = [v + delta if v >= after else v for v in values]
            atom.body = atom.body[:8] + struct.pack(fmt, *values)


def edit_moov(data, change):
    """Re-renders moov after `change(moov)`, moving the chunk offsets that
    point behind it by the change of its size."""
    kind, at, size = next(a for a in top_level(data) if a[0] == b"moov")
    moov = parse_atoms(data, at, at + size)[0]
    count = len(chunk_offsets(moov))
    change(moov)
    shift_offsets(moov, len(moov.render()) - size, at + size)
    if len(chunk_offsets(moov)) != count:
        die("the chunk offset count changed")
    return data[:at] + moov.render() + data[at + size:]


def item(kind, *datas):
    """An item atom with data atoms of (type, value)."""
    body = b"".join(struct.pack(">I4sII", 16 + len(v), b"data", t, 0) + v for t, v in datas)
    return Atom(kind, body=body)


# ----- Checks -----

def decoded_md5(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path,
                          "-map", "0:a", "-f", "md5", "-"], capture_output=True, check=True)
    return out.stdout.strip()


def check_derived(path, source):
    try:
        MP4(path)
    except Exception as e:  # noqa: BLE001 - any failure of the independent reader
        die("%s: mutagen cannot load it: %s" % (path, e))
    if decoded_md5(path) != decoded_md5(source):
        die("%s decodes to other audio than %s" % (path, source))


# ----- Tags -----

def picture(pictures, name):
    return read(os.path.join(pictures, name))


def tag_full(path, pictures, genre_text):
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    t = f.tags
    t["\xa9nam"] = ["Sine Tone"]
    t["\xa9ART"] = ["Main Artist"]
    t["\xa9alb"] = ["Fixture Album"]
    t["aART"] = ["Album Artist One, Album Artist Two"]
    t["\xa9day"] = ["2021-06-15"]
    if genre_text:
        t["\xa9gen"] = [genre_text]
    t["\xa9cmt"] = ["A comment"]
    t["----:com.apple.iTunes:ARTISTS"] = [MP4FreeForm(b"Artist One"), MP4FreeForm(b"Artist Two")]
    t["trkn"] = [(3, 12)]
    t["disk"] = [(1, 2)]
    t["covr"] = [MP4Cover(picture(pictures, "jpeg-16x16.jpg"), MP4Cover.FORMAT_JPEG),
                 MP4Cover(picture(pictures, "png-8x8.png"), MP4Cover.FORMAT_PNG)]
    # Items that the tag record does not map, which every save must keep.
    t["cpil"] = True
    t["tmpo"] = [120]
    t["\xa9wrt"] = ["A Composer"]
    t["\xa9lyr"] = ["Some lyrics\non two lines"]
    t["----:com.apple.iTunes:iTunNORM"] = [MP4FreeForm(b" 00000123 00000456 00001234 00001234")]
    t["----:com.apple.iTunes:MusicBrainz Track Id"] = [
        MP4FreeForm(b"6f1f2d3c-0000-4000-8000-000000000001")]
    t["----:com.apple.iTunes:replaygain_track_gain"] = [MP4FreeForm(b"-6.50 dB")]
    f.save()


def tag_small(path):
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    f.tags["\xa9nam"] = ["Small Tag"]
    f.tags["\xa9ART"] = ["Someone"]
    f.tags["trkn"] = [(7, 0)]
    f.tags["tmpo"] = [90]
    f.save()


def add_gnre(data, number):
    """A "gnre" item (mutagen reads it but will not write one)."""
    def change(moov):
        ilst = moov.find(b"udta", b"meta", b"ilst")
        ilst.body += item(b"gnre", (0, struct.pack(">H", number))).render()
    return edit_moov(data, change)


def drop_udta(data):
    def change(moov):
        moov.children = [c for c in moov.children if c.kind != b"udta"]
    return edit_moov(data, change)


def quicktime_meta(data):
    def change(moov):
        meta = moov.find(b"udta", b"meta")
        if meta.prefix != b"\x00\x00\x00\x00":
            die("the meta atom has no version and flags to remove")
        meta.prefix = b""
    return edit_moov(data, change)


def large_sizes(data):
    def change(moov):
        moov.large = True
        moov.find(b"udta").large = True
        moov.find(b"udta", b"meta").large = True
    return edit_moov(data, change)


def to_co64(data):
    def change(moov):
        for atom in moov.walk():
            if atom.kind == b"stco":
                count = struct.unpack(">I", atom.body[4:8])[0]
                values = struct.unpack(">%dI" % count, atom.body[8:8 + 4 * count])
                atom.kind = b"co64"
                atom.body = atom.body[:8] + struct.pack(">%dQ" % count, *values)
    return edit_moov(data, change)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bodies", required=True)
    ap.add_argument("--pictures", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    body = lambda name: os.path.join(args.bodies, name)  # noqa: E731
    out = lambda name: os.path.join(args.out, name)  # noqa: E731

    def copy(source, name):
        shutil.copyfile(body(source), out(name))
        return out(name)

    # Untouched encoder output: ffmpeg's empty item list.
    copy("aac-faststart.m4a", "aac-untagged-faststart.m4a")

    # The full tag, over both placements of moov and both codecs.
    tag_full(copy("aac-faststart.m4a", "aac-faststart.m4a"), args.pictures, None)
    write(out("aac-faststart.m4a"), add_gnre(read(out("aac-faststart.m4a")), 18))  # 17 "Rock", plus one
    check_derived(out("aac-faststart.m4a"), body("aac-faststart.m4a"))
    tag_full(copy("aac-moov-last.m4a", "aac-moov-last.m4a"), args.pictures, "Electronic")
    tag_full(copy("alac-faststart.m4a", "alac-faststart.m4a"), args.pictures, "Jazz")
    tag_full(copy("alac-moov-last.m4a", "alac-moov-last.m4a"), args.pictures, "Jazz")

    # Two tracks: every track's chunk offsets move.
    tag_small(copy("two-tracks-faststart.m4a", "two-tracks-faststart.m4a"))

    # Movie fragments, as ffmpeg wrote them (mutagen would leave the tfra
    # table behind): tfhd base data offsets and a tfra table.
    copy("aac-fragmented.m4a", "aac-fragmented.m4a")

    # Layouts made by re-rendering the tree.
    for name, make, source in [
        ("aac-no-udta-faststart.m4a", drop_udta, "aac-faststart.m4a"),
        ("aac-no-udta-moov-last.m4a", drop_udta, "aac-moov-last.m4a"),
    ]:
        write(out(name), make(read(body(source))))
        check_derived(out(name), body(source))
    for name, make, source in [
        ("aac-quicktime-meta.m4a", quicktime_meta, "aac-moov-last.m4a"),
        ("aac-64bit-sizes-faststart.m4a", large_sizes, "aac-faststart.m4a"),
        ("aac-co64-faststart.m4a", to_co64, "aac-faststart.m4a"),
    ]:
        write(out(name), make(read(out(source))))
        check_derived(out(name), body(source))

    for name in sorted(os.listdir(args.out)):
        digest = hashlib.sha256(read(out(name))).hexdigest()[:12]
        print("mp4/%s %d bytes %s" % (name, os.path.getsize(out(name)), digest))


if __name__ == "__main__":
    main()
