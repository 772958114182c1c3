'use strict';

// A raw walk over the chunks of a WAV ("RIFF", little-endian) or AIFF
// ("FORM", big-endian) file, written apart from the module's own walker so
// that tests can check what a save left: chunk order, sizes, pads, and the
// bytes behind the container. Also the rows of the WAV and AIFF battery.

const crypto = require('node:crypto');
const fs = require('node:fs');

const { decodedMd5 } = require('./audio_files');
const { id3v2View, id3v2Unmapped } = require('./id3v2_view');

function layout(bytes) {
  const id = bytes.toString('latin1', 0, 4);
  if (id !== 'RIFF' && id !== 'FORM') throw new Error(`not a chunk container: ${id}`);
  const bigEndian = id === 'FORM';
  const read32 = (at) => (bigEndian ? bytes.readUInt32BE(at) : bytes.readUInt32LE(at));
  const size = read32(4);
  const end = Math.min(8 + size, bytes.length);
  const chunks = [];
  let at = 12;
  while (at + 8 <= end) {
    const chunkSize = read32(at + 4);
    const dataEnd = at + 8 + chunkSize;
    chunks.push({
      name: bytes.toString('latin1', at, at + 4),
      at,
      size: chunkSize,
      data: bytes.subarray(at + 8, Math.min(dataEnd, end)),
      whole: bytes.subarray(at, Math.min(dataEnd + (chunkSize & 1), end)),
      pad: chunkSize & 1 ? bytes[dataEnd] : undefined,
    });
    at = dataEnd + (chunkSize & 1);
  }
  return { form: id, type: bytes.toString('latin1', 8, 12), bigEndian, size, end, next: at, chunks,
    trailing: bytes.subarray(8 + size) };
}

const isId3 = (chunk) => chunk.name === 'ID3 ' || chunk.name === 'id3 ';
const audioChunk = (l) => l.chunks.find((c) => c.name === 'data' || c.name === 'SSND');

// The audio payload: the samples of the "data" or "SSND" chunk.
const payload = (bytes) => audioChunk(layout(bytes)).data;

// Every chunk but the ID3 chunks and the audio, as name and digest, sorted:
// what a save of the ID3v2 tag must keep (INFO lists and text chunks are
// written back from their parse, so their bytes stay too).
function otherChunks(bytes) {
  const l = layout(bytes);
  return l.chunks.filter((c) => !isId3(c) && c !== audioChunk(l))
    .map((c) => `${c.name} ${crypto.createHash('sha256').update(c.whole).digest('hex')}`)
    .sort();
}

// The battery's reading of a WAV or AIFF row: the payload, mutagen's view of
// the ID3 chunk, and every other chunk kept by its digest.
function chunkRows(rows) {
  const unmapped = (file) => ({ ...id3v2Unmapped(file), chunks: otherChunks(fs.readFileSync(file)) });
  return rows.map((row) => ({ payload, independent: id3v2View, unmapped, decoded: decodedMd5, ...row }));
}

// The front cover that the fixture script's mutagen tags carry.
const fixtureCover = {
  length: 135, sha256: 'e5942bd85ee7164def494fd838160b3daa8c833daa683c69a15af45905c36320',
  picType: 'CoverFront', mimeType: 'image/png', description: 'front',
};

module.exports = { layout, isId3, audioChunk, payload, otherChunks, chunkRows, fixtureCover };
