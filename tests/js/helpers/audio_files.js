'use strict';

// Shared by the end-to-end tests of the changing operations: temporary
// copies of the fixtures, the two independent readers (mutagen and ffprobe),
// and a raw splitter of an MP3/ADTS file into its leading ID3v2 tag, its
// audio frames and its trailing APE and ID3v1 tags.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const fixturesDir = path.join(root, 'tests', 'fixtures');
const mutagenDumpScript = path.join(root, 'tests', 'tools', 'mutagen_dump.py');
const debianPython = '/usr/bin/python3';

const fixture = (relative) => path.join(fixturesDir, relative);
const readFixture = (relative) => fs.readFileSync(fixture(relative));
const picture = (name) => readFixture(path.join('pictures', name));

// A fresh directory for one test, removed when the test ends.
function tempDir(t, prefix = 'audio-tags-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Copies a fixture into `dir` (never touching tests/fixtures) and gives the
// copy's path.
function copyFixture(dir, relative, name = path.basename(relative)) {
  const target = path.join(dir, name);
  fs.copyFileSync(fixture(relative), target);
  return target;
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}: ${result.stderr}`);
  }
  return result.stdout;
}

// mutagen's view of a file: { id3v2, id3v1, apev2 } as tests/tools/mutagen_dump.py prints it.
function mutagenDump(file) {
  const dump = JSON.parse(run(debianPython, [mutagenDumpScript, file]));
  delete dump.id3v1_genre_names;
  return dump;
}

// Tags a file with mutagen: `script` is Python run with `path` bound to the
// file's path and the frame and item classes of mutagen imported.
function tagWithMutagen(file, script) {
  const prelude = 'import sys\n'
    + 'from mutagen.id3 import ID3, APIC, COMM, PRIV, TALB, TCOM, TCON, TIT2, TPE1, TXXX, USLT\n'
    + 'from mutagen.apev2 import APEv2, APEValue, TEXT, BINARY, EXTERNAL\npath = sys.argv[1]\n';
  run(debianPython, ['-c', prelude + script, file]);
}

// ffprobe's view: the container's tags (keys as ffprobe names them) and the
// attached pictures it finds as video streams. ffmpeg's ADTS reader takes a
// trailing ID3v1 block instead of the leading ID3v2 tag, so for AAC the
// leading tag is probed on a copy without that block.
function ffprobe(file) {
  const bytes = fs.readFileSync(file);
  const { id3v1 } = splitTags(bytes);
  if (id3v1 && JSON.parse(run('ffprobe', ['-v', 'error', '-show_format', '-print_format', 'json', file]))
    .format.format_name === 'aac') {
    const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tags-probe-')), path.basename(file));
    try {
      fs.writeFileSync(copy, bytes.subarray(0, id3v1.start));
      return probe(copy);
    } finally {
      fs.rmSync(path.dirname(copy), { recursive: true, force: true });
    }
  }
  return probe(file);
}

function probe(file) {
  const out = JSON.parse(run('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-print_format', 'json',
    file]));
  const pictures = out.streams
    .filter((stream) => stream.disposition && stream.disposition.attached_pic === 1)
    .map((stream) => ({ codec: stream.codec_name, comment: stream.tags && stream.tags.comment }));
  return { format: out.format.format_name, tags: out.format.tags || {}, pictures };
}

// The MD5 of the audio as ffmpeg decodes it: the same before and after a
// save when the save left the audio alone. Kept by content (and file
// ending, which ffmpeg may go by), so that the same fixture copied into
// many tests is decoded once.
const decodedByContent = new Map();
function decodedMd5(file) {
  const key = `${path.extname(file)} ${crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')}`;
  if (!decodedByContent.has(key)) {
    decodedByContent.set(key, run('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-map', '0:a', '-f', 'md5', '-']).trim());
  }
  return decodedByContent.get(key);
}

// mutagen's ID3v2 frames of a dump, by HashKey (frames of one HashKey in file order).
function framesByKey(dump) {
  const byKey = new Map();
  for (const frame of (dump.id3v2 && dump.id3v2.frames) || []) {
    if (!byKey.has(frame.hashkey)) byKey.set(frame.hashkey, []);
    byKey.get(frame.hashkey).push(frame);
  }
  return byKey;
}

// ----- Raw layout -----

const ascii = (bytes, start, length) => bytes.subarray(start, start + length).toString('latin1');
const synchsafe = (bytes, at) =>
  ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7) | (bytes[at + 3] & 0x7f);

// Splits the bytes into [ID3v2 tag][audio frames][APE tag][ID3v1 block],
// each part located by its own header or footer. Missing parts are null.
function splitTags(bytes) {
  let id3v2 = null;
  let audioStart = 0;
  if (bytes.length >= 10 && ascii(bytes, 0, 3) === 'ID3') {
    const flags = bytes[5];
    const end = 10 + synchsafe(bytes, 6) + (flags & 0x10 ? 10 : 0);
    assert.ok(end <= bytes.length, 'the ID3v2 tag fits the file');
    id3v2 = { start: 0, end, major: bytes[3], revision: bytes[4], flags, size: synchsafe(bytes, 6) };
    audioStart = end;
  }
  let tailEnd = bytes.length;
  let id3v1 = null;
  if (bytes.length - audioStart >= 128 && ascii(bytes, bytes.length - 128, 3) === 'TAG') {
    id3v1 = { start: bytes.length - 128, end: bytes.length, bytes: bytes.subarray(bytes.length - 128) };
    tailEnd = id3v1.start;
  }
  let ape = null;
  if (tailEnd - audioStart >= 32 && ascii(bytes, tailEnd - 32, 8) === 'APETAGEX') {
    const footer = apeHeaderFields(bytes, tailEnd - 32);
    const hasHeader = (footer.flags & 0x80000000) !== 0;
    const start = tailEnd - footer.size - (hasHeader ? 32 : 0);
    assert.ok(start >= audioStart, 'the APE tag fits between the ID3v2 tag and the end');
    ape = { start, end: tailEnd, footer, header: hasHeader ? apeHeaderFields(bytes, start) : null };
    tailEnd = start;
  }
  return { id3v2, audio: bytes.subarray(audioStart, tailEnd), ape, id3v1 };
}

function apeHeaderFields(bytes, at) {
  return {
    preamble: ascii(bytes, at, 8),
    version: bytes.readUInt32LE(at + 8),
    size: bytes.readUInt32LE(at + 12),
    count: bytes.readUInt32LE(at + 16),
    flags: bytes.readUInt32LE(at + 20),
    reserved: [...bytes.subarray(at + 24, at + 32)],
  };
}

// The frames of an ID3v2.4 tag (synchsafe frame sizes) up to its padding.
function id3v24Frames(bytes, tag) {
  const frames = [];
  let at = 10;
  const end = tag.end;
  while (at + 10 <= end && bytes[at] !== 0) {
    const id = ascii(bytes, at, 4);
    assert.match(id, /^[A-Z0-9]{4}$/, `a frame id at offset ${at}`);
    const size = synchsafe(bytes, at + 4);
    assert.ok(at + 10 + size <= end, `frame ${id} fits the tag`);
    frames.push({ id, offset: at, size, flags: bytes.readUInt16BE(at + 8), encoding: bytes[at + 10] });
    at += 10 + size;
  }
  return { frames, paddingStart: at };
}

// The leading tag is ID3v2.4 as a save writes it: "ID3" 4 0, flags 0, and
// exactly 1024 zero bytes after the last frame, inside the declared size.
function assertId3v24Layout(bytes) {
  const { id3v2 } = splitTags(bytes);
  assert.ok(id3v2, 'an ID3v2 tag at offset 0');
  assert.deepEqual([...bytes.subarray(0, 6)], [0x49, 0x44, 0x33, 4, 0, 0], 'header "ID3", 2.4.0, flags 0');
  const { frames, paddingStart } = id3v24Frames(bytes, id3v2);
  assert.ok(frames.length > 0, 'the tag holds frames');
  assert.equal(id3v2.end - paddingStart, 1024, '1024 bytes of padding end the tag');
  assert.ok(bytes.subarray(paddingStart, id3v2.end).every((b) => b === 0), 'the padding is zeros');
  for (const frame of frames.filter((f) => f.id.startsWith('T') || f.id === 'COMM')) {
    assert.equal(frame.encoding, 3, `${frame.id} is UTF-8`);
  }
  return frames;
}

// An APE tag as a save writes it: header and footer, version 2000, flags
// 0xE0000000 in the header and 0xC0000000 in the footer.
function assertApeLayout(bytes) {
  const { ape } = splitTags(bytes);
  assert.ok(ape, 'a trailing APE tag');
  assert.ok(ape.header, 'the APE tag has a header');
  const expected = (flags) => ({
    preamble: 'APETAGEX', version: 2000, size: ape.end - ape.start - 32, count: ape.footer.count, flags,
    reserved: [0, 0, 0, 0, 0, 0, 0, 0],
  });
  assert.deepEqual(ape.header, expected(0xE0000000));
  assert.deepEqual(ape.footer, expected(0xC0000000));
}

// The audio frames of `after` are the bytes of those of `before`.
function assertSameAudio(after, before) {
  const a = splitTags(after).audio;
  const b = splitTags(before).audio;
  assert.ok(b.length > 0, 'the original holds audio frames');
  assert.equal(a.length, b.length, 'audio frames keep their length');
  assert.ok(a.equals(b), 'audio frames are byte-identical');
}

// Bytes of no audio format.
const notAudio = Buffer.from('plain text that is no audio at all\n'.repeat(20));

function writeFile(dir, name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// Paths that every operation on a file refuses, each made fresh in `dir`:
// those the open refuses, with the I/O text, and those whose contents do
// not parse (`io` absent).
const refusedPaths = [
  { name: 'a missing file', make: (dir) => path.join(dir, 'missing.mp3'),
    io: 'No such file or directory (os error 2)' },
  { name: 'a directory', make: (dir) => fs.mkdtempSync(path.join(dir, 'folder-')), io: 'Is a directory (os error 21)' },
  { name: 'a path with a NUL byte', make: (dir) => path.join(dir, 'a\u0000b.mp3'),
    io: 'file name contained an unexpected NUL byte' },
  { name: 'a text file', make: (dir) => writeFile(dir, 'text.mp3', notAudio) },
  { name: 'an empty file', make: (dir) => writeFile(dir, 'empty.mp3', Buffer.alloc(0)) },
  { name: 'random bytes', make: (dir) => copyFixture(dir, 'damaged/garbage-no-sync.bin') },
];

const snapshot = (file) => (fs.existsSync(file) && fs.statSync(file).isFile() ? fs.readFileSync(file) : null);

// Takes note of `dir` and `file` now; the function it gives asserts later
// that no file was made or left in `dir` and that `file` holds what it held.
function watchUnchanged(dir, file) {
  const names = listing(dir);
  const bytes = snapshot(file);
  return () => {
    assert.deepEqual(listing(dir), names, 'no file made or left behind');
    assert.deepEqual(snapshot(file), bytes, 'the file is unchanged');
  };
}

// Settles a promise into { value } or { error: { code, message } }, to compare
// outcomes in tables.
async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error: { code: error.code, message: error.message } };
  }
}

const failure = (message) => ({ error: { code: 'GenericFailure', message } });

// The names in a directory, sorted, to see that an operation left no
// stray file behind.
const listing = (dir) => fs.readdirSync(dir).sort();

module.exports = {
  root, fixture, readFixture, picture, tempDir, copyFixture, mutagenDump, decodedMd5, run, tagWithMutagen, ffprobe, framesByKey,
  splitTags, id3v24Frames, assertId3v24Layout, assertApeLayout, assertSameAudio, outcome, failure, listing, notAudio,
  writeFile, refusedPaths, watchUnchanged,
};
