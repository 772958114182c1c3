#!/usr/bin/python3
"""Prints, as JSON, what mutagen (an independent reader) finds in an audio
file: the ID3v2 tag frame by frame in file order (for WAV and AIFF, the tag
of the ID3 chunk), the ID3v1 tag, and the APEv2 items, and the Vorbis
comments and pictures of a FLAC file or an Ogg stream. Tests compare our
reader and writer against this.

Usage: /usr/bin/python3 tests/tools/mutagen_dump.py FILE

The ID3v2 tag is read without mutagen's v2.3-to-v2.4 translation, so TYER
stays TYER and the version is the one in the file; mutagen still renames
ID3v2.2 frames to their v2.3/v2.4 names as it reads them. Binary data
(pictures, private frames, binary APE items) is given by length and SHA-256.
A section that is not in the file is null; one that mutagen cannot read is
{"error": reason}.
"""

import hashlib
import json
import sys

from mutagen import MutagenError
from mutagen.apev2 import APEv2, APENoHeaderError, BINARY, EXTERNAL, TEXT
from mutagen.id3 import (
    ID3, ID3NoHeaderError, APIC, COMM, PRIV, TCON, TXXX, USLT, ParseID3v1,
    TextFrame, UrlFrame)


def blob(data):
    return {"length": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def frame_json(frame):
    out = {"id": frame.FrameID, "hashkey": frame.HashKey}
    if hasattr(frame, "encoding"):
        out["encoding"] = int(frame.encoding)
    if isinstance(frame, (TXXX, COMM, USLT, APIC)):
        out["desc"] = frame.desc
    if isinstance(frame, (COMM, USLT)):
        out["lang"] = frame.lang
    if isinstance(frame, APIC):
        out["type"] = int(frame.type)
        out["mime"] = frame.mime
        out.update(blob(frame.data))
    elif isinstance(frame, PRIV):
        out["owner"] = frame.owner
        out.update(blob(frame.data))
    elif isinstance(frame, USLT):
        out["text"] = [frame.text]
    elif isinstance(frame, TextFrame):
        out["text"] = [str(v) for v in frame.text]
        if isinstance(frame, TCON):
            out["genres"] = list(frame.genres)
    elif isinstance(frame, UrlFrame):
        out["url"] = frame.url
    else:
        out["repr"] = repr(frame)[:200]
    return out


def id3v2_json(path):
    try:
        tags = chunk_id3(path) or ID3(path, translate=False, load_v1=False)
    except ID3NoHeaderError:
        return None
    return {
        "version": list(tags.version),
        "size": tags.size,
        "frames": [frame_json(f) for f in tags.values()],
        "unknown_frames": len(tags.unknown_frames),
    }


def chunk_id3(path):
    """The ID3v2 tag of the ID3 chunk of a WAV or AIFF file (mutagen.wave
    and mutagen.aiff find the chunk), or None for any other file. Raises
    ID3NoHeaderError when the file has no ID3 chunk."""
    with open(path, "rb") as f:
        head = f.read(12)
    from mutagen.aiff import _IFFID3
    from mutagen.wave import _WaveID3
    if head[:4] == b"RIFF" and head[8:12] == b"WAVE":
        return _WaveID3(path, translate=False, load_v1=False)
    if head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
        return _IFFID3(path, translate=False, load_v1=False)
    return None


def id3v1_json(path):
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < 128:
            return None
        f.seek(-128, 2)
        data = f.read(128)
    if data[:3] != b"TAG":
        return None
    frames = ParseID3v1(data) or {}
    return {
        "genre_byte": data[127],
        "track_byte": data[126] if data[125] == 0 else None,
        "frames": [frame_json(f) for f in frames.values()],
    }


def ape_json(path):
    try:
        tag = APEv2(path)
    except APENoHeaderError:
        return None
    items = []
    for key, value in tag.items():
        item = {"key": key}
        if value.kind == TEXT:
            item["kind"] = "text"
            item["value"] = list(value)
        elif value.kind == BINARY:
            item["kind"] = "binary"
            item.update(blob(value.value))
        elif value.kind == EXTERNAL:
            item["kind"] = "external"
            item["value"] = value.value.decode("utf-8", "replace")
        items.append(item)
    return items


# ----- Vorbis comments and FLAC pictures (FLAC, Ogg Vorbis, Opus, Speex) -----

def flac_picture_json(picture):
    out = {"type": int(picture.type), "mime": picture.mime, "desc": picture.desc,
           "width": picture.width, "height": picture.height, "depth": picture.depth,
           "colors": picture.colors}
    out.update(blob(picture.data))
    return out


def vorbis_json(path):
    """The Vorbis comment of a FLAC file or of the first Ogg stream: its
    vendor string, its fields as stored (name case kept, in order), and its
    pictures (FLAC PICTURE blocks, or METADATA_BLOCK_PICTURE fields decoded
    by mutagen for Ogg). None for other files."""
    import base64
    import mutagen
    from mutagen.flac import FLAC, Picture
    audio = mutagen.File(path)
    if audio is None or audio.tags is None or not hasattr(audio.tags, "vendor"):
        if isinstance(audio, FLAC):
            return {"vendor": None, "fields": [], "pictures": [flac_picture_json(p) for p in audio.pictures],
                    "codec": "FLAC"}
        return None
    fields = [[k, v] for k, v in list(audio.tags)]
    if isinstance(audio, FLAC):
        pictures = [flac_picture_json(p) for p in audio.pictures]
    else:
        pictures = []
        for k, v in fields:
            if k.lower() == "metadata_block_picture":
                try:
                    pictures.append(flac_picture_json(Picture(base64.b64decode(v))))
                except Exception as e:  # a field that holds no picture
                    pictures.append({"error": "%s: %s" % (type(e).__name__, e)})
    return {"codec": type(audio).__name__, "vendor": audio.tags.vendor, "fields": fields,
            "pictures": pictures}


def mp4_json(path):
    """The MP4 item list, item by item in file order: each value as text,
    number, pair, boolean, or (pictures and binary freeform data) by its
    data type, length and SHA-256. null for a file that is not MP4 or has
    no list."""
    from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
    with open(path, "rb") as f:
        if f.read(8)[4:8] != b"ftyp":
            return None
    tags = MP4(path).tags
    if tags is None:
        return None
    items = []
    for key, values in tags.items():
        out = []
        for value in values if isinstance(values, list) else [values]:
            if isinstance(value, MP4Cover):
                out.append(dict(format=int(value.imageformat), **blob(bytes(value))))
            elif isinstance(value, MP4FreeForm):
                if value.dataformat == 1:
                    out.append({"format": 1, "text": bytes(value).decode("utf-8", "replace")})
                else:
                    out.append(dict(format=int(value.dataformat), **blob(bytes(value))))
            elif isinstance(value, tuple):
                out.append(list(value))
            else:
                out.append(value)
        items.append({"key": key, "values": out})
    return items


def guarded(reader, path):
    """A section that mutagen refuses to read becomes {"error": reason}, so a
    damaged file still gives a dump of the sections that do read."""
    try:
        return reader(path)
    except (MutagenError, OSError, ValueError) as e:
        return {"error": "%s: %s" % (type(e).__name__, e)}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: mutagen_dump.py FILE")
    path = sys.argv[1]
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
    json.dump({
        "path": path,
        "size": size,
        "id3v2": guarded(id3v2_json, path),
        "id3v1": guarded(id3v1_json, path),
        "apev2": guarded(ape_json, path),
        "vorbis": guarded(vorbis_json, path),
        "mp4": guarded(mp4_json, path),
        "id3v1_genre_names": list(TCON.GENRES),
    }, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
