'use strict';

// MP4: ffmpeg's AAC and ALAC in .m4a, tagged by mutagen (see
// tests/fixtures/make-mp4.sh). The payload is every sample as the file's
// own tables locate it (chunk offsets, or the track runs of movie
// fragments), so a save that moves the media data without its offsets
// shows as a changed payload. mutagen is the independent reader; it cannot
// read a QuickTime "meta" (without version and flags), where ffprobe reads
// instead. Files without an item list (no udta) are in tests/js/mp4.test.js:
// the battery's title-only write expects a tag that was there before.

const crypto = require('node:crypto');
const { mutagenDump, decodedMd5, ffprobe } = require('../helpers/audio_files');
const { samples } = require('../helpers/mp4_layout');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const list = (text) => text && text.split(', ');
const pair = ([no, of]) => ({ ...(no ? { no } : {}), ...(of ? { of } : {}) });

const mapped = new Set(['\u00a9nam', '\u00a9ART', '\u00a9alb', 'aART', '\u00a9day', '\u00a9gen', 'gnre', 'trkn', 'disk',
  '\u00a9cmt', 'covr']);
const isArtists = (key) => key.toLowerCase() === '----:com.apple.itunes:artists';

function items(file) {
  return new Map((mutagenDump(file).mp4 || []).map((item) => [item.key, item.values]));
}

function mutagenView(file) {
  const found = items(file);
  const first = (key) => found.get(key) && found.get(key)[0];
  const artists = [...found].find(([key]) => isArtists(key));
  return {
    title: first('\u00a9nam'),
    artists: artists && artists[1].flatMap((v) => list(v.text)),
    album: first('\u00a9alb'),
    year: first('\u00a9day') && Number(first('\u00a9day').slice(0, 4)),
    genre: first('\u00a9gen'),
    track: found.has('trkn') ? pair(first('trkn')) : undefined,
    disc: found.has('disk') ? pair(first('disk')) : undefined,
    albumArtists: list(first('aART')),
    comment: first('\u00a9cmt'),
    pictures: (found.get('covr') || []).map(({ length, sha256: digest }) => ({ length, sha256: digest })),
  };
}

function ffprobeView(file) {
  const { tags } = ffprobe(file);
  const position = (text) => text && pair(text.split('/').map(Number));
  return {
    title: tags.title,
    artists: list(tags.ARTISTS),
    album: tags.album,
    year: tags.date && Number(tags.date.slice(0, 4)),
    genre: tags.genre,
    track: position(tags.track),
    disc: position(tags.disc),
    albumArtists: list(tags.album_artist),
    comment: tags.comment,
    // ffprobe names the pictures it finds, not their bytes: no "pictures".
  };
}

// Every item the key table does not name, as mutagen reads it.
function unmapped(file) {
  return [...items(file)].filter(([key]) => !mapped.has(key) && !isArtists(key))
    .sort(([a], [b]) => (a < b ? -1 : 1));
}

const payload = (bytes) => samples(bytes);

const picture = (file, picType) => {
  const bytes = require('../helpers/audio_files').picture(file);
  return { length: bytes.length, sha256: sha256(bytes), picType, mimeType: file.endsWith('.png') ? 'image/png' : 'image/jpeg' };
};

const tagged = (genre) => ({
  title: 'Sine Tone', artists: ['Artist One', 'Artist Two'], album: 'Fixture Album', year: 2021, genre,
  track: { no: 3, of: 12 }, albumArtists: ['Album Artist One', 'Album Artist Two'], comment: 'A comment',
  disc: { no: 1, of: 2 },
  image: picture('jpeg-16x16.jpg', 'CoverFront'),
  allImages: [picture('jpeg-16x16.jpg', 'CoverFront'), picture('png-8x8.png', 'Other')],
});

// MP4 stores no description; a cover write takes the place of the first
// "covr" picture (the one read as the front cover), and the others stay.
function written(others) {
  return (record) => {
    const out = JSON.parse(JSON.stringify({ ...record, image: undefined }));
    const bytes = record.image.data;
    const cover = { length: bytes.length, sha256: sha256(bytes), picType: 'CoverFront', mimeType: record.image.mimeType };
    return { ...out, image: cover, allImages: [cover, ...others] };
  };
}

const row = (name, fixture, expected, extra = {}) => ({
  name, fixture, expected, payload, independent: mutagenView, unmapped, decoded: decodedMd5,
  written: written(expected.allImages ? expected.allImages.slice(1) : []), ...extra,
});

const small = { title: 'Small Tag', artists: [], track: { no: 7 }, albumArtists: [] };
const untagged = { artists: [], albumArtists: [] };

module.exports = [
  row('MP4 AAC, moov before mdat, gnre genre', 'mp4/aac-faststart.m4a', tagged('Rock')),
  row('MP4 AAC, moov after mdat', 'mp4/aac-moov-last.m4a', tagged('Electronic')),
  row('MP4 ALAC, moov before mdat', 'mp4/alac-faststart.m4a', tagged('Jazz')),
  row('MP4 ALAC, moov after mdat', 'mp4/alac-moov-last.m4a', tagged('Jazz')),
  row('MP4 with 64-bit atom sizes', 'mp4/aac-64bit-sizes-faststart.m4a', tagged('Rock')),
  row('MP4 with co64 chunk offsets', 'mp4/aac-co64-faststart.m4a', tagged('Rock')),
  row('MP4 with a QuickTime meta', 'mp4/aac-quicktime-meta.m4a', tagged('Electronic'),
    { independent: ffprobeView, unmapped: undefined }),
  row('MP4 with two tracks', 'mp4/two-tracks-faststart.m4a', small),
  row('MP4 movie fragments', 'mp4/aac-fragmented.m4a', untagged),
];
