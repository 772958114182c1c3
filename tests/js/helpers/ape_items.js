'use strict';

// The APE-tagged streams (WavPack, Monkey's Audio, Musepack) as the
// independent tools see them: mutagen's APEv2 items read as the key table
// maps them, the items' flags read from the bytes (mutagen does not show the
// read-only bit), and the audio as ffmpeg and the formats' own decoders
// decode it. Shared by their battery rows and tests/js/ape_family.test.js.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { mutagenDump, splitTags, run, decodedMd5 } = require('./audio_files');
const { pair } = require('./id3v2_view');

const md5 = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

// mutagen's APEv2 items, read as the key table maps them (keys ignoring
// ASCII case; list fields split at ", " as the record joins them).
function apeView(file) {
  const items = new Map();
  for (const item of mutagenDump(file).apev2 || []) items.set(item.key.toLowerCase(), item);
  const values = (key) => items.has(key) ? items.get(key).value : undefined;
  const first = (key) => values(key) && values(key)[0];
  const list = (key) => values(key) && values(key).flatMap((v) => v.split(', '));
  return {
    title: first('title'),
    artists: list('artists'),
    album: first('album'),
    year: first('year') && Number(first('year').slice(0, 4)),
    genre: first('genre'),
    track: pair(first('track')),
    disc: pair(first('disc')),
    albumArtists: list('album artist'),
    comment: first('comment'),
    pictures: [...items.values()].filter((item) => item.picture).map((item) => item.picture),
  };
}

const mapped = new Set(['title', 'artist', 'artists', 'album', 'album artist', 'albumartist', 'year', 'genre',
  'track', 'disc', 'comment']);

// The flags of every APE item, read from the bytes: mutagen does not show
// the read-only bit.
function apeItemFlags(bytes) {
  const { ape } = splitTags(bytes);
  if (!ape) return {};
  const flags = {};
  let at = ape.end - ape.footer.size;
  for (let i = 0; i < ape.footer.count; i += 1) {
    const size = bytes.readUInt32LE(at);
    const nul = bytes.indexOf(0, at + 8);
    flags[bytes.subarray(at + 8, nul).toString('latin1')] = bytes.readUInt32LE(at + 4);
    at = nul + 1 + size;
  }
  return flags;
}

// The items the key table does not name (with their read-only bits), the
// picture items, and the ID3v1 block.
function unmapped(file) {
  const dump = mutagenDump(file);
  const flags = apeItemFlags(fs.readFileSync(file));
  const items = (dump.apev2 || []).filter((item) => !mapped.has(item.key.toLowerCase()))
    .map((item) => ({ ...item, readOnly: (flags[item.key] & 1) === 1 }))
    .sort((a, b) => (a.key < b.key ? -1 : 1));
  return { items, id3v1: dump.id3v1 };
}

// ffmpeg's WavPack and SV8 readers take an ID3v1 block behind the APE tag
// for audio: they decode a copy without it.
function ffmpegMd5(file) {
  const bytes = fs.readFileSync(file);
  const { id3v1 } = splitTags(bytes);
  if (!id3v1) return decodedMd5(file);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tags-md5-'));
  try {
    const copy = path.join(dir, path.basename(file));
    fs.writeFileSync(copy, bytes.subarray(0, id3v1.start));
    return ffmpegMd5(copy);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The format's own decoder as well, where Debian has one: wvunpack verifies
// the stream's checksums, and both give the decoded samples.
const decoders = {
  wv: (file) => {
    run('wvunpack', ['-q', '-v', file]);
    return md5(run('wvunpack', ['-q', '-r', '-y', file, '-o', '-'], { encoding: 'buffer' }));
  },
  mpc: (file) => md5(run('mpcdec', [file, '-'], { encoding: 'buffer', stdio: ['ignore', 'pipe', 'ignore'] })),
  ape: () => null,
};

const decoded = (file) => ({ ffmpeg: ffmpegMd5(file), decoder: decoders[path.extname(file).slice(1)](file) });

module.exports = { apeView, apeItemFlags, unmapped, decoded };
