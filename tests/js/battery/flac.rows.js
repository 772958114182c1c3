'use strict';

// FLAC: the reference encoder's streams, tagged by mutagen and arranged by
// tests/tools/flac_fixtures.py. The payload is the frames behind the
// metadata blocks, and the blocks that no tag lives in (STREAMINFO,
// SEEKTABLE, APPLICATION); the decoded audio is ffmpeg's MD5 once
// `flac --test` has passed the stream.

const crypto = require('node:crypto');

const { mutagenDump, decodedMd5 } = require('../helpers/audio_files');
const { BLOCK, flacLayout, flacTest, vorbisRecord, unmappedFields } = require('../helpers/flac_files');

const tagBlocks = new Set([BLOCK.PADDING, BLOCK.VORBIS_COMMENT, BLOCK.PICTURE]);

function payload(bytes) {
  const { blocks, frames } = flacLayout(bytes);
  return [...blocks.filter((b) => !tagBlocks.has(b.type)).map((b) => b.body), frames];
}

function independent(file) {
  const record = vorbisRecord(mutagenDump(file).vorbis);
  const { image, allImages, ...fields } = record;
  return { ...fields, pictures: allImages || [] };
}

function decoded(file) {
  flacTest(file);
  return decodedMd5(file);
}

const picture = (length, sha256, picType, mimeType, description) =>
  JSON.parse(JSON.stringify({ length, sha256, picType, mimeType, description }));
const noDescription = ({ description, ...rest }) => rest;
const front = picture(135, 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320', 'CoverFront',
  'image/png', 'front');
const back = picture(747, '1f80b09307db4512a8b2ead1fe2e99717eb92842df99f2de19c09f519ef9e130', 'CoverBack',
  'image/jpeg');
const artist = picture(875, '5cc2b56c0ae619058bf20b88d6801c5c0874f8107fce9d821d7ae79dacc67773', 'Artist',
  'image/gif', 'K\u00fcnstler');

// A written cover takes the place of the front covers; the other pictures stay.
const keeping = (...others) => (record) => {
  const { data, ...rest } = record.image;
  const image = { length: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex'), ...rest };
  return { ...record, image, allImages: [image, ...others] };
};

module.exports = [
  {
    name: 'FLAC with mixed-case fields, three pictures and padding in the middle',
    fixture: 'flac/tagged.flac',
    expected: {
      title: 'Tone', artists: ['Solo', 'Duo'], album: 'Tests', year: 2021, genre: 'Electronic',
      track: { no: 3, of: 12 }, albumArtists: ['Various'], comment: 'first comment', disc: { no: 1, of: 2 },
      image: front, allImages: [front, back, artist],
    },
    payload,
    independent,
    unmapped: unmappedFields,
    decoded,
    written: keeping(back, artist),
  },
  {
    name: 'FLAC behind an ID3v2 tag',
    fixture: 'flac/id3v2.flac',
    expected: { title: 'Vorbis title', artists: [], albumArtists: [] },
    payload,
    independent,
    unmapped: unmappedFields,
    decoded,
  },
  {
    name: 'FLAC without padding, a picture last',
    fixture: 'flac/no-padding.flac',
    expected: {
      title: 'No padding', artists: [], albumArtists: [], track: { no: 7 },
      image: noDescription(front), allImages: [noDescription(front)],
    },
    payload,
    independent,
    unmapped: unmappedFields,
    decoded,
  },
];
