'use strict';

// FLAC files as the tests look at them, independently of the module: the
// raw metadata block layout, the reference decoder's verdict, and mutagen's
// Vorbis comments mapped to the tag record by the reading rules.

const { spawnSync } = require('node:child_process');

const { mutagenDump } = require('./audio_files');

const BLOCK = { STREAMINFO: 0, PADDING: 1, APPLICATION: 2, SEEKTABLE: 3, VORBIS_COMMENT: 4, CUESHEET: 5, PICTURE: 6 };

// Where "fLaC" is (behind a leading ID3v2 tag), each block with its type,
// last-block flag and body, and the frames behind the metadata.
function flacLayout(bytes) {
  let start = 0;
  if (bytes.length >= 10 && bytes.subarray(0, 3).toString('latin1') === 'ID3') {
    const size = ((bytes[6] & 0x7f) << 21) | ((bytes[7] & 0x7f) << 14) | ((bytes[8] & 0x7f) << 7) | (bytes[9] & 0x7f);
    start = 10 + size + (bytes[3] === 4 && bytes[5] & 0x10 ? 10 : 0);
  }
  if (bytes.subarray(start, start + 4).toString('latin1') !== 'fLaC') throw new Error('no "fLaC" marker');
  const blocks = [];
  let at = start + 4;
  for (;;) {
    if (at + 4 > bytes.length) throw new Error('the metadata ends without a last block');
    const length = bytes.readUIntBE(at + 1, 3);
    const block = { type: bytes[at] & 0x7f, last: (bytes[at] & 0x80) !== 0, offset: at, length,
      body: bytes.subarray(at + 4, at + 4 + length) };
    blocks.push(block);
    at += 4 + length;
    if (block.last) break;
  }
  return { marker: start, blocks, frames: bytes.subarray(at) };
}

// `flac --test`: decodes every frame and checks the MD5 of STREAMINFO.
// Any message at all counts as a failure.
function flacTest(file) {
  const result = spawnSync('flac', ['--test', '--silent', file], { encoding: 'utf8' });
  if (result.error) throw result.error;
  if (result.status !== 0 || result.stderr !== '' || result.stdout !== '') {
    throw new Error(`flac --test ${file} (exit ${result.status}): ${result.stderr}${result.stdout}`);
  }
}

// mutagen's fields by upper-case name, values in stored order.
function fieldsByName(vorbis) {
  const out = {};
  for (const [key, value] of (vorbis && vorbis.fields) || []) (out[key.toUpperCase()] ??= []).push(value);
  return out;
}

const imageTypes = ['Icon', 'OtherIcon', 'CoverFront', 'CoverBack', 'Leaflet', 'Media', 'LeadArtist', 'Artist',
  'Conductor', 'Band', 'Composer', 'Lyricist', 'RecordingLocation', 'DuringRecording', 'DuringPerformance',
  'ScreenCapture', 'BrightFish', 'Illustration', 'BandLogo', 'PublisherLogo'];

// The fields and pictures of mutagen's dump as the tag record, by the
// reading rules (pictures as { length, sha256, picType, mimeType,
// description }); absent fields left out.
function vorbisRecord(vorbis) {
  const fields = fieldsByName(vorbis);
  const first = (...names) => names.map((n) => fields[n] && fields[n][0]).find((v) => v !== undefined);
  const number = (text) => (text !== undefined && /^\+?[0-9]+$/.test(text) ? Number(text) : undefined);
  const list = (name) => (fields[name] || []).flatMap((v) => v.split(',').map((s) => s.trim()));
  const position = (no, of) => (no === undefined && of === undefined ? undefined : { no, of });
  const yearText = first('YEAR') ?? first('DATE');
  const images = ((vorbis && vorbis.pictures) || []).map((p) => ({
    length: p.length, sha256: p.sha256, picType: p.type >= 1 && p.type <= 20 ? imageTypes[p.type - 1] : 'Other',
    mimeType: p.mime || undefined, description: p.desc || undefined,
  }));
  images.sort((a, b) => (b.picType === 'CoverFront') - (a.picType === 'CoverFront'));
  return JSON.parse(JSON.stringify({
    title: first('TITLE'), artists: list('ARTISTS'), album: first('ALBUM'),
    year: yearText && /^\s*[0-9]{4}/.test(yearText) ? Number(yearText.trim().slice(0, 4)) : undefined,
    genre: first('GENRE'),
    track: position(number(first('TRACKNUMBER')), number(first('TRACKTOTAL', 'TOTALTRACKS'))),
    albumArtists: list('ALBUMARTIST'), comment: first('COMMENT'),
    disc: position(number(first('DISCNUMBER')), number(first('DISCTOTAL', 'TOTALDISCS'))),
    image: images[0] && images[0].picType === 'CoverFront' ? images[0] : undefined,
    allImages: images.length ? images : undefined,
  }));
}

// The names the key table gives Vorbis comments, read and written.
const mappedNames = new Set(['TITLE', 'ARTIST', 'ARTISTS', 'ALBUM', 'ALBUMARTIST', 'YEAR', 'DATE', 'GENRE',
  'TRACKNUMBER', 'TRACKTOTAL', 'TOTALTRACKS', 'DISCNUMBER', 'DISCTOTAL', 'TOTALDISCS', 'COMMENT']);

// The fields that the key table does not name, as stored, and the vendor.
function unmappedFields(file) {
  const { vorbis } = mutagenDump(file);
  return { vendor: vorbis && vorbis.vendor,
    fields: ((vorbis && vorbis.fields) || []).filter(([key]) => !mappedNames.has(key.toUpperCase())) };
}

module.exports = { BLOCK, flacLayout, flacTest, fieldsByName, vorbisRecord, unmappedFields };
