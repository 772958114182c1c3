#!/usr/bin/python3
"""Writes the fixtures of the containers whose primary tag is APE: WavPack
under wv/, Monkey's Audio under ape/, Musepack (SV7 and SV8) under mpc/.

Run by tests/fixtures/make-ape-family.sh, which first encodes the WavPack
and Musepack SV8 bodies with wavpack and mpcenc. Debian has no encoder for
Monkey's Audio or Musepack SV7, so those streams are laid out here bit by
bit: valid streams of silence (Monkey's Audio silence frames, SV7 frames
whose bands are all unused), which ffmpeg decodes without a message.

Tags are written by mutagen's APEv2 (an independent tagger), with cover
items as mutagen writes them ("Cover Art (Front)": a file name, a 0 byte,
the picture). Three things mutagen cannot write are patched in by hand and
checked: the read-only flag of an item, an APEv1 (version 1000) tag, and
an ID3v1 block behind the APE tag (mutagen's APEv2 writer drops one).
"""

import argparse
import os
import shutil
import struct
import sys
import zlib

from mutagen.apev2 import APEv2, APEValue, BINARY, EXTERNAL
from mutagen.id3 import ID3, TALB, TCON, TDRC, TIT2, TPE1, TRCK, TXXX, MakeID3v1
from mutagen.monkeysaudio import MonkeysAudio
from mutagen.musepack import Musepack
from mutagen.wavpack import WavPack


from tag_fixtures import read, write


def die(message):
    sys.exit("ape_family_fixtures.py: " + message)


# ----- Hand-made streams -----

def ape_silence_frame(blocks, channels):
    """A Monkey's Audio frame of digital silence: the CRC of the decoded
    samples (with bit 31 saying frame flags follow), the silence flag, and
    the bytes the range decoder primes itself with. Stored as little-endian
    words, which the decoder reads as big-endian ones."""
    pcm = bytes(blocks * channels * 2)
    crc = (zlib.crc32(pcm) >> 1) | 0x80000000
    silence = 1 if channels == 1 else 3
    return struct.pack("<II", crc, silence) + bytes(40)


def monkeys_audio_current(blocks=11025, channels=1, rate=22050, version=3990):
    """Version 3.98 and later: a 52-byte descriptor, a 24-byte header, the
    seek table, the frames."""
    frame = ape_silence_frame(blocks, channels)
    seek_table = struct.pack("<I", 52 + 24 + 4)
    header = struct.pack("<HHIIIHHI", 2000, 0, 73728 * 4, blocks, 1, 16, channels, rate)
    descriptor = b"MAC " + struct.pack("<HH7I", version, 0, 52, 24, len(seek_table), 0,
                                       len(frame), 0, 0) + bytes(16)
    return descriptor + header + seek_table + frame


def monkeys_audio_old(blocks=11025, channels=1, rate=22050, version=3950):
    """Before 3.98: one 32-byte header (flag 32: no stored WAV header), the
    seek table, the frames."""
    frame = ape_silence_frame(blocks, channels)
    header = b"MAC " + struct.pack("<HHHHIIIII", version, 2000, 32, channels, rate, 0, 0, 1, blocks)
    return header + struct.pack("<I", 32 + 4) + frame


class Bits:
    """Bits written most significant first into 32-bit little-endian words,
    as Musepack SV7 stores its stream."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits.extend((value >> i) & 1 for i in range(count - 1, -1, -1))

    def words(self):
        bits = self.bits + [0] * (-len(self.bits) % 32)
        out = bytearray()
        for i in range(0, len(bits), 32):
            word = 0
            for bit in bits[i:i + 32]:
                word = (word << 1) | bit
            out += struct.pack("<I", word)
        return bytes(out)


def musepack_sv7(frames=12, max_band=1, rate_index=0):
    """SV7: "MP+", version 7, the frame count, the stream flags (no
    intensity stereo, no mid/side, the highest band used, profile, sample
    rate index), ReplayGain, gapless fields, the encoder version, then the
    frames: a 20-bit length and, per band and channel, a resolution of 0 (4
    bits for band 0, the 1-bit code of "no change" for the others). A last
    zero word ends the stream, as mpcdec looks 20 bits past the last frame."""
    bits = Bits()
    bits.put(frames, 32)
    bits.put(0, 1), bits.put(0, 1), bits.put(max_band, 6), bits.put(10, 4)
    bits.put(0, 2), bits.put(rate_index, 2), bits.put(0, 16)
    bits.put(0, 32), bits.put(0, 32)
    bits.put(0, 32)
    bits.put(0x7E, 8)
    for _ in range(frames):
        body = Bits()
        body.put(0, 4), body.put(0, 4)
        for _ in range(max_band):
            body.put(1, 1), body.put(1, 1)
        bits.put(len(body.bits), 20)
        bits.bits += body.bits
    return b"MP+\x07" + bits.words() + bytes(4)


# ----- Tags -----

def standard_items(ape, prefix, cover):
    ape["Title"] = prefix + " Title"
    ape["Artist"] = prefix + " Artist"
    # Two values in one item, NUL-separated as APEv2 stores lists.
    ape["Artists"] = [prefix + " A", prefix + " B"]
    ape["Album"] = prefix + " Album"
    ape["Album Artist"] = prefix + " Album Artist"
    ape["Year"] = "2005"
    ape["Genre"] = "Blues"
    ape["Track"] = "2/9"
    ape["Disc"] = "1/2"
    ape["Comment"] = prefix + " comment"
    # Items the tag record has no field for, which every save keeps.
    ape["Composer"] = prefix + " Composer"
    ape["REPLAYGAIN_TRACK_GAIN"] = "-4.10 dB"
    ape["Homepage"] = APEValue("https://example.org/" + prefix.lower(), EXTERNAL)
    ape["Blob"] = APEValue(b"\x00\x01\x02\xff", BINARY)
    ape["Cover Art (Front)"] = APEValue(b"front.png\x00" + cover, BINARY)


def mark_read_only(path, key):
    """Sets bit 0 (read-only) of an item's flags, which mutagen does not
    write: the item is found by its key behind its 8 bytes of size and
    flags."""
    data = bytearray(read(path))
    needle = key.encode("ascii") + b"\x00"
    at = data.find(needle)
    if at < 8:
        die("%s: no item %r to mark read-only" % (path, key))
    data[at - 4] |= 1
    write(path, bytes(data))


def append_id3v1(path, title):
    frames = ID3()
    for frame in (TIT2(text=title), TPE1(text="V1 Artist"), TALB(text="V1 Album"),
                  TDRC(text="1999"), TRCK(text="5"), TCON(text="Blues")):
        frames.add(frame)
    block = MakeID3v1(frames)
    if len(block) != 128:
        die("an ID3v1 block must be 128 bytes")
    with open(path, "ab") as f:
        f.write(block)


def ape_v1_tag(items):
    """An APEv1 tag: items without flags (all text) and a footer of version
    1000, no header."""
    body = b""
    for key, value in items:
        value = value.encode("utf-8")
        body += struct.pack("<II", len(value), 0) + key.encode("ascii") + b"\x00" + value
    size = len(body) + 32
    footer = b"APETAGEX" + struct.pack("<IIII", 1000, size, len(items), 0) + bytes(8)
    return body + footer


def leading_id3v2(path, frames):
    """An ID3v2.4 tag in front of what the file holds (mutagen's ID3 writer
    puts it there for any file)."""
    tag = ID3()
    for frame in frames:
        tag.add(frame)
    tag.save(path, v2_version=4, v1=0, padding=lambda info: 32)


def tagged(body, path, prefix, cover, read_only="Composer", id3v1=True):
    shutil.copyfile(body, path)
    ape = APEv2()
    standard_items(ape, prefix, cover)
    ape.save(path)
    if read_only:
        mark_read_only(path, read_only)
    if id3v1:
        append_id3v1(path, "V1 " + prefix)


# ----- Checks against mutagen -----

def check(path, kind, expect_ape=True):
    """mutagen reads the stream header and finds the APE tag, or none. Its
    Monkey's Audio reader does not look behind an ID3v2 tag, so there only
    the APE tag is checked (ffmpeg checks the stream afterwards)."""
    if kind is MonkeysAudio and read(path)[:3] == b"ID3":
        tags = APEv2(path)
    else:
        info = kind(path)
        if info.info.length <= 0:
            die("%s: mutagen finds no audio" % path)
        tags = info.tags
    if expect_ape and tags is None:
        die("%s: mutagen finds no APE tag" % path)
    if not expect_ape and tags is not None:
        die("%s: mutagen finds an APE tag" % path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bodies", required=True, help="encoded .wv and .mpc bodies")
    parser.add_argument("--pictures", required=True)
    parser.add_argument("--out", required=True, help="tests/fixtures")
    args = parser.parse_args()
    cover = read(os.path.join(args.pictures, "png-8x8.png"))
    wv, ape, mpc = (os.path.join(args.out, d) for d in ("wv", "ape", "mpc"))
    for d in (wv, ape, mpc):
        os.makedirs(d, exist_ok=True)

    # WavPack, from the encoder.
    body = os.path.join(args.bodies, "tone.wv")
    shutil.copyfile(body, os.path.join(wv, "no-tags.wv"))
    check(os.path.join(wv, "no-tags.wv"), WavPack, expect_ape=False)
    tagged(body, os.path.join(wv, "tagged.wv"), "Wv", cover)
    check(os.path.join(wv, "tagged.wv"), WavPack)
    shutil.copyfile(body, os.path.join(wv, "apev1.wv"))
    with open(os.path.join(wv, "apev1.wv"), "ab") as f:
        f.write(ape_v1_tag([("Title", "Version one"), ("Artists", "One A\x00One B"),
                            ("Track", "7")]))
    check(os.path.join(wv, "apev1.wv"), WavPack)

    # Monkey's Audio, laid out by hand.
    write(os.path.join(args.bodies, "current.ape"), monkeys_audio_current())
    write(os.path.join(args.bodies, "old.ape"), monkeys_audio_old())
    shutil.copyfile(os.path.join(args.bodies, "current.ape"), os.path.join(ape, "no-tags.ape"))
    shutil.copyfile(os.path.join(args.bodies, "old.ape"), os.path.join(ape, "old-header.ape"))
    check(os.path.join(ape, "no-tags.ape"), MonkeysAudio, expect_ape=False)
    check(os.path.join(ape, "old-header.ape"), MonkeysAudio, expect_ape=False)
    tagged(os.path.join(args.bodies, "current.ape"), os.path.join(ape, "tagged.ape"), "Ape", cover)
    check(os.path.join(ape, "tagged.ape"), MonkeysAudio)
    path = os.path.join(ape, "id3v2.ape")
    tagged(os.path.join(args.bodies, "old.ape"), path, "Ape", cover, read_only=None, id3v1=False)
    leading_id3v2(path, [TIT2(encoding=3, text="Leading Title"), TPE1(encoding=3, text="Leading")])
    check(path, MonkeysAudio)

    # Musepack: SV8 from the encoder, SV7 by hand.
    body = os.path.join(args.bodies, "tone.mpc")
    shutil.copyfile(body, os.path.join(mpc, "sv8-no-tags.mpc"))
    check(os.path.join(mpc, "sv8-no-tags.mpc"), Musepack, expect_ape=False)
    tagged(body, os.path.join(mpc, "sv8-tagged.mpc"), "Mpc", cover)
    check(os.path.join(mpc, "sv8-tagged.mpc"), Musepack)
    write(os.path.join(args.bodies, "sv7.mpc"), musepack_sv7())
    tagged(os.path.join(args.bodies, "sv7.mpc"), os.path.join(mpc, "sv7-tagged.mpc"), "Sv7",
           cover, read_only=None, id3v1=False)
    check(os.path.join(mpc, "sv7-tagged.mpc"), Musepack)
    # Behind an ID3v2 tag with frames, which no save may write: every save
    # fails. Behind one without frames (only padding), which a save removes.
    path = os.path.join(mpc, "id3v2-frames.mpc")
    tagged(body, path, "Mpc", cover, read_only=None, id3v1=False)
    leading_id3v2(path, [TIT2(encoding=3, text="Leading Title"),
                         TXXX(encoding=3, desc="NOTE", text="kept")])
    check(path, Musepack)
    path = os.path.join(mpc, "id3v2-empty.mpc")
    id3 = b"ID3\x04\x00\x00" + bytes([0, 0, 0, 64]) + bytes(64)
    write(path, id3 + read(os.path.join(args.bodies, "sv7.mpc")))
    check(path, Musepack, expect_ape=False)


if __name__ == "__main__":
    main()
