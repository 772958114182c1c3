'use strict';

// MPEG and ADTS AAC: lame's and ffmpeg's frames, tagged by mutagen. The
// payload is the frames between the leading ID3v2 tag and the trailing APE
// and ID3v1 tags.

const { mutagenDump, splitTags, decodedMd5 } = require('../helpers/audio_files');

const pair = (text) => {
  if (text === undefined) return undefined;
  const [no, of] = text.split('/');
  const out = {};
  if (no && Number(no)) out.no = Number(no);
  if (of) out.of = Number(of);
  return out;
};

// mutagen's ID3v2 frames, read as the key table maps them.
function id3v2View(file) {
  const frames = new Map();
  for (const frame of mutagenDump(file).id3v2.frames) {
    if (!frames.has(frame.hashkey)) frames.set(frame.hashkey, frame);
  }
  const text = (key) => frames.get(key) && frames.get(key).text;
  const list = (key) => text(key) && text(key).flatMap((v) => v.split(', '));
  const comment = [...frames.values()].find((f) => f.id === 'COMM' && f.desc === '');
  return {
    title: text('TIT2') && text('TIT2')[0],
    artists: list('TXXX:ARTISTS'),
    album: text('TALB') && text('TALB')[0],
    year: text('TDRC') && Number(text('TDRC')[0].slice(0, 4)),
    genre: frames.get('TCON') && frames.get('TCON').genres[0],
    track: text('TRCK') && pair(text('TRCK')[0]),
    disc: text('TPOS') && pair(text('TPOS')[0]),
    albumArtists: list('TPE2'),
    comment: comment && comment.text[0],
    pictures: [...frames.values()].filter((f) => f.id === 'APIC'),
  };
}

const mapped = new Set(['TIT2', 'TPE1', 'TALB', 'TDRC', 'TYER', 'TCON', 'TRCK', 'TPOS', 'TPE2', 'COMM', 'APIC']);

// Every frame the key table does not name, and the other tags of the file.
function unmapped(file) {
  const dump = mutagenDump(file);
  const frames = dump.id3v2.frames
    .filter((f) => !mapped.has(f.id) && f.hashkey.toUpperCase() !== 'TXXX:ARTISTS')
    .map(({ encoding, ...rest }) => rest);
  // A second comment has a description of its own: not the mapped one.
  const comments = dump.id3v2.frames.filter((f) => f.id === 'COMM' && f.desc !== '')
    .map(({ encoding, ...rest }) => rest);
  return { frames, comments, id3v1: dump.id3v1, apev2: dump.apev2 };
}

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

