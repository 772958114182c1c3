'use strict';

// WavPack (wavpack), Musepack SV8 (mpcenc) and the hand-laid Musepack SV7
// and Monkey's Audio streams of tests/fixtures/make-ape-family.sh, tagged
// by mutagen's APEv2. The primary tag is the APE tag; the payload is the
// stream between a leading ID3v2 tag and the trailing APE and ID3v1 tags.

const crypto = require('node:crypto');

const { splitTags, picture } = require('../helpers/audio_files');
const { apeView, unmapped, decoded } = require('../helpers/ape_items');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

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
