'use strict';

// WavPack (wavpack), Musepack SV8 (mpcenc) and the hand-laid Musepack SV7
// and Monkey's Audio streams of tests/fixtures/make-ape-family.sh, tagged
// by mutagen's APEv2. The primary tag is the APE tag; the payload is the
// stream between a leading ID3v2 tag and the trailing APE and ID3v1 tags.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { mutagenDump, splitTags, run, picture } = require('../helpers/audio_files');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const md5 = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

const pair = (text) => {
  if (text === undefined) return undefined;
  const [no, of] = text.split('/');
  const out = {};
  if (no && Number(no)) out.no = Number(no);
  if (of) out.of = Number(of);
  return out;
};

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
  if (!id3v1) return run('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-map', '0:a', '-f', 'md5', '-']).trim();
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

const payload = (bytes) => splitTags(bytes).audio;

const png = picture('png-8x8.png');
const cover = {
  length: png.length, sha256: sha256(png), picType: 'CoverFront', mimeType: 'image/png', description: 'front.png',
};

function tagged(prefix) {
  return {
    title: `${prefix} Title`, artists: [`${prefix} A`, `${prefix} B`], album: `${prefix} Album`, year: 2005,
    genre: 'Blues', track: { no: 2, of: 9 }, albumArtists: [`${prefix} Album Artist`], comment: `${prefix} comment`,
    disc: { no: 1, of: 2 }, image: cover, allImages: [cover],
  };
}

const row = (name, fixture, expected, extra = {}) => ({
  name, fixture, expected, payload, independent: apeView, unmapped, decoded, ...extra,
});

// A clear keeps the read-only items: the tag stays, with no artists.
const readOnlyLeft = { cleared: { artists: [], albumArtists: [] } };

module.exports = [
  row('WavPack with APE (a read-only item) and ID3v1', 'wv/tagged.wv', tagged('Wv'), readOnlyLeft),
  row('WavPack with an APEv1 tag', 'wv/apev1.wv', {
    title: 'Version one', artists: ['One A', 'One B'], track: { no: 7 }, albumArtists: [],
  }),
  row("Monkey's Audio with APE (a read-only item) and ID3v1", 'ape/tagged.ape', tagged('Ape'), readOnlyLeft),
  row("Monkey's Audio (header before 3.98) behind an ID3v2 tag", 'ape/id3v2.ape', tagged('Ape')),
  row('Musepack SV8 with APE (a read-only item) and ID3v1', 'mpc/sv8-tagged.mpc', tagged('Mpc'), readOnlyLeft),
  row('Musepack SV7 with APE', 'mpc/sv7-tagged.mpc', tagged('Sv7')),
];
