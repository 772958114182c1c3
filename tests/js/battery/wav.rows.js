'use strict';

// WAV: ffmpeg's and sox's PCM and float files, ID3 chunks written by
// mutagen ("id3 "), an INFO list as ffmpeg writes it. The payload is the
// samples of the "data" chunk; the INFO list and every other chunk must
// come through a save with their bytes.

const { chunkRows, fixtureCover: cover } = require('../helpers/riff_chunks');

module.exports = chunkRows([
  {
    name: 'WAV, WAVE_FORMAT_EXTENSIBLE with an ID3v2.4 chunk and a cover',
    fixture: 'wav/extensible-id3v24.wav',
    expected: {
      title: 'Chunk Title', artists: ['Chunk Artist', 'Second Artist'], album: 'Chunk Album', year: 2023,
      genre: 'Ambient', track: { no: 3, of: 12 }, albumArtists: ['Album Artist'], comment: 'Chunk comment',
      disc: { no: 1, of: 2 }, image: cover, allImages: [cover],
    },
  },
  {
    name: 'WAV, float with an ID3v2.3 chunk before "data" and an ID3v1 block behind the RIFF chunk',
    fixture: 'wav/float-id3v23-middle.wav',
    expected: { title: 'Middle Title', artists: [], albumArtists: [] },
  },
  {
    name: 'WAV, 8-bit with an odd "data" chunk, an INFO list and an ID3 chunk',
    fixture: 'wav/u8-odd-info-id3.wav',
    expected: { title: 'Odd Title', artists: [], albumArtists: [] },
  },
]);
