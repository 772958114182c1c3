'use strict';

// mutagen's view of a file's ID3v2 tag, read as the key table maps it, for
// the battery rows of every container whose primary tag is ID3v2 (MPEG,
// AAC, WAV, AIFF): the mapped fields, and what the key table does not name.

const { mutagenDump } = require('./audio_files');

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
function id3v2Unmapped(file) {
  const dump = mutagenDump(file);
  const frames = dump.id3v2.frames
    .filter((f) => !mapped.has(f.id) && f.hashkey.toUpperCase() !== 'TXXX:ARTISTS')
    .map(({ encoding, ...rest }) => rest);
  // A second comment has a description of its own: not the mapped one.
  const comments = dump.id3v2.frames.filter((f) => f.id === 'COMM' && f.desc !== '')
    .map(({ encoding, ...rest }) => rest);
  return { frames, comments, id3v1: dump.id3v1, apev2: dump.apev2 };
}

module.exports = { id3v2View, id3v2Unmapped };
