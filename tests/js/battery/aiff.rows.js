'use strict';

// AIFF and AIFC: sox's files, ID3 chunks written by mutagen ("ID3 "), text
// chunks laid out by the fixture script. The payload is the samples of the
// "SSND" chunk; the text chunks, sox's COMT and every other chunk must come
// through a save with their bytes.

const { chunkRows, fixtureCover: cover } = require('../helpers/riff_chunks');

module.exports = chunkRows([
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
