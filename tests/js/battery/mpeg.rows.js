'use strict';

// MPEG and ADTS AAC: lame's and ffmpeg's frames, tagged by mutagen. The
// payload is the frames between the leading ID3v2 tag and the trailing APE
// and ID3v1 tags.

const { splitTags, decodedMd5 } = require('../helpers/audio_files');
const { id3v2View, id3v2Unmapped: unmapped } = require('../helpers/id3v2_view');

const payload = (bytes) => splitTags(bytes).audio;

module.exports = [
  {
    name: 'MPEG with ID3v2.3 and unmapped frames',
    fixture: 'mpeg/id3v23.mp3',
    expected: {
      title: 'Id3v23 Title', artists: ['Artist A', 'Artist B', 'Artist C'], album: 'Album v2.3 \u00fc', year: 2019,
      genre: 'Rock', track: { no: 3, of: 12 }, albumArtists: ['Album Artist'], comment: 'First comment',
      disc: { no: 1, of: 2 },
    },
    payload,
    independent: id3v2View,
    unmapped,
    decoded: decodedMd5,
  },
  {
    name: 'MPEG with ID3v2, APE and ID3v1 tags',
    fixture: 'mpeg/id3v2-ape-id3v1.mp3',
    expected: {
      title: 'Primary Title', artists: ['Primary A', 'Primary B'], album: 'Primary Album', year: 2011,
      genre: 'Jazz', track: { no: 1, of: 4 }, albumArtists: [], comment: 'primary comment',
    },
    payload,
    independent: id3v2View,
    unmapped,
    decoded: decodedMd5,
  },
  {
    name: 'ADTS AAC with ID3v2.4 and a cover',
    fixture: 'aac/id3v24.aac',
    expected: {
      title: 'AAC Title', artists: ['AAC Artist'], album: 'AAC Album', year: 2020, genre: 'Pop',
      track: { no: 1, of: 5 }, albumArtists: ['AAC Album Artist'], comment: 'aac comment',
      image: {
        length: 135, sha256: 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320',
        picType: 'CoverFront', mimeType: 'image/png', description: 'cover',
      },
      allImages: [{
        length: 135, sha256: 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320',
        picType: 'CoverFront', mimeType: 'image/png', description: 'cover',
      }],
    },
    payload,
    independent: id3v2View,
    unmapped,
    decoded: decodedMd5,
  },
];

