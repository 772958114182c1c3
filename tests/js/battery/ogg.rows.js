'use strict';

// Ogg Vorbis, Opus and Speex: oggenc's, opusenc's and speexenc's streams,
// tagged by mutagen, and a Vorbis stream multiplexed with an Opus one by
// ffmpeg. The payload is every page behind the first stream's header pages
// (see helpers/ogg_pages.js).

const { mutagenDump, decodedMd5 } = require('../helpers/audio_files');
const { oggPayload } = require('../helpers/ogg_pages');

const mapped = new Set(['TITLE', 'ARTIST', 'ARTISTS', 'ALBUM', 'ALBUMARTIST', 'YEAR', 'DATE', 'GENRE', 'TRACKNUMBER',
  'TRACKTOTAL', 'TOTALTRACKS', 'DISCNUMBER', 'DISCTOTAL', 'TOTALDISCS', 'COMMENT', 'METADATA_BLOCK_PICTURE']);

// mutagen's Vorbis comment of the first stream, read as the key table maps
// its fields (names in any case).
function vorbisView(file) {
  const { vorbis } = mutagenDump(file);
  const values = (name) => vorbis.fields.filter(([key]) => key.toUpperCase() === name).map(([, value]) => value);
  const first = (...names) => names.map((name) => values(name)[0]).find((value) => value !== undefined);
  const list = (name) => values(name).flatMap((value) => value.split(', '));
  const number = (...names) => {
    const text = first(...names);
    return text === undefined ? undefined : Number(text);
  };
  const pair = (no, of) => {
    const out = {};
    if (no !== undefined) out.no = no;
    if (of !== undefined) out.of = of;
    return Object.keys(out).length ? out : undefined;
  };
  const year = first('YEAR', 'DATE');
  return {
    title: first('TITLE'),
    artists: list('ARTISTS'),
    album: first('ALBUM'),
    year: year === undefined ? undefined : Number(year.slice(0, 4)),
    genre: first('GENRE'),
    track: pair(number('TRACKNUMBER'), number('TRACKTOTAL', 'TOTALTRACKS')),
    disc: pair(number('DISCNUMBER'), number('DISCTOTAL', 'TOTALDISCS')),
    albumArtists: list('ALBUMARTIST'),
    comment: first('COMMENT'),
    pictures: vorbis.pictures,
  };
}

// The vendor string and every field the key table does not name, as stored.
function unmapped(file) {
  const { vorbis } = mutagenDump(file);
  return { vendor: vorbis.vendor, fields: vorbis.fields.filter(([key]) => !mapped.has(key.toUpperCase())) };
}

const png = {
  length: 135, sha256: 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320',
  picType: 'CoverFront', mimeType: 'image/png', description: 'front',
};
const jpeg = {
  length: 747, sha256: '1f80b09307db4512a8b2ead1fe2e99717eb92842df99f2de19c09f519ef9e130',
  picType: 'CoverBack', mimeType: 'image/jpeg', description: 'back',
};

// What make-ogg.sh has mutagen write into each tagged file.
const tagged = {
  title: 'Mixed Case Title', artists: ['First Artist', 'Second Artist'], album: 'An Album', year: 2021,
  genre: 'Ambient', track: { no: 3, of: 12 }, albumArtists: ['Album Artist'], comment: 'A comment',
  disc: { no: 1, of: 2 },
};

// A cleared Ogg stream keeps its comment packet: a tag without fields.
const cleared = { artists: [], albumArtists: [] };

// A written `image` takes the place of the front covers only: the other
// pictures stay behind it.
const row = (name, fixture, expected) => ({
  name, fixture, expected, payload: oggPayload, independent: vorbisView, unmapped, decoded: decodedMd5, cleared,
  written: (record) => ({
    ...record,
    allImages: [record.image, ...(expected.allImages || []).filter((p) => p.picType !== 'CoverFront')],
  }),
});

module.exports = [
  row('Ogg Vorbis tagged by mutagen', 'ogg/vorbis-tagged.ogg',
    { ...tagged, image: png, allImages: [png, jpeg] }),
  row('Opus tagged by mutagen', 'ogg/opus-tagged.opus', { ...tagged, image: png, allImages: [png] }),
  row('Speex tagged by mutagen', 'ogg/speex-tagged.spx', { ...tagged, allImages: [jpeg] }),
  row('Ogg Vorbis multiplexed with Opus', 'ogg/multiplexed.ogg',
    { title: 'Plain Title', artists: [], albumArtists: [] }),
];
