'use strict';

// AIFF and AIFC: sox's files, ID3 chunks written by mutagen ("ID3 "), text
// chunks laid out by the fixture script. The payload is the samples of the
// "SSND" chunk; the text chunks, sox's COMT and every other chunk must come
// through a save with their bytes.

const fs = require('node:fs');
const { decodedMd5 } = require('../helpers/audio_files');
const { id3v2View, id3v2Unmapped } = require('../helpers/id3v2_view');
const { payload, otherChunks } = require('../helpers/riff_chunks');

const cover = {
  length: 135, sha256: 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320',
  picType: 'CoverFront', mimeType: 'image/png', description: 'front',
};

const unmapped = (file) => ({ ...id3v2Unmapped(file), chunks: otherChunks(fs.readFileSync(file)) });

const rows = (entries) => entries.map((row) => ({ payload, independent: id3v2View, unmapped, decoded: decodedMd5, ...row }));

module.exports = rows([
  {
    name: 'AIFF with an ID3v2.4 chunk, a cover and sox\'s COMT',
    fixture: 'aiff/id3v24.aiff',
    expected: {
      title: 'Chunk Title', artists: ['Chunk Artist', 'Second Artist'], album: 'Chunk Album', year: 2023,
      genre: 'Ambient', track: { no: 3, of: 12 }, albumArtists: ['Album Artist'], comment: 'Chunk comment',
      disc: { no: 1, of: 2 }, image: cover, allImages: [cover],
    },
  },
  {
    name: 'AIFC with an ID3v2.3 chunk before "SSND", text chunks around it and bytes behind the FORM chunk',
    fixture: 'aiff/id3-middle.aifc',
    expected: { title: 'Middle Title', artists: [], albumArtists: [] },
  },
]);
