'use strict';

// WAV and AIFF saves checked from outside: the chunk layout a save leaves
// (walked here in JavaScript), what ffprobe sees of the INFO list and the
// AIFF text chunks (mutagen reads only the ID3 chunk of these files), what
// mutagen sees of the ID3 chunk, and the decoded audio before and after.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const tags = require('../..');
const {
  tempDir, copyFixture, mutagenDump, ffprobe, decodedMd5, outcome, failure, writeFile,
} = require('./helpers/audio_files');
const { layout, isId3, audioChunk } = require('./helpers/riff_chunks');

const files = [
  'wav/pcm16.wav', 'wav/info.wav', 'wav/extensible-id3v24.wav', 'wav/float-id3v23-middle.wav',
  'wav/u8-odd-info-id3.wav', 'aiff/sox.aiff', 'aiff/text.aiff', 'aiff/id3v24.aiff', 'aiff/id3-middle.aifc',
];

// The INFO list or text chunks as ffprobe shows them: the keys that ffmpeg
// takes from them and not from the ID3 chunk.
const chunkKeys = ['title', 'artist', 'album', 'genre', 'date', 'track', 'comment', 'copyright', 'author'];
function chunkTags(file) {
  const copy = fs.readFileSync(file);
  const l = layout(copy);
  // ffmpeg merges the ID3 chunk into the same keys: probe a copy without it.
  let bytes = copy;
  for (const c of l.chunks.filter(isId3).reverse()) {
    bytes = Buffer.concat([bytes.subarray(0, c.at), bytes.subarray(c.at + c.whole.length)]);
  }
  const size = Buffer.alloc(4);
  const stripped = bytes.length - copy.length;
  if (l.bigEndian) size.writeUInt32BE(l.size + stripped); else size.writeUInt32LE(l.size + stripped);
  size.copy(bytes, 4);
  const probe = `${file}.probe`;
  fs.writeFileSync(probe, bytes);
  try {
    const seen = ffprobe(probe).tags;
    return Object.fromEntries(chunkKeys.filter((k) => k in seen).map((k) => [k, seen[k]]));
  } finally {
    fs.rmSync(probe);
  }
}

// What every save must leave: a container size that covers its chunks, the
// audio chunk byte for byte, the bytes behind the container, chunks whose
// walk ends at the container's end.
function assertSound(before, after) {
  const a = layout(before);
  const b = layout(after);
  assert.equal(b.size, after.length - 8 - b.trailing.length, 'the container size is the content length minus 8');
  assert.ok(b.trailing.equals(a.trailing), 'the bytes behind the container stay behind it');
  assert.ok(audioChunk(b).whole.equals(audioChunk(a).whole), 'the audio chunk is byte for byte as it was');
  assert.equal(b.next, 8 + b.size, 'the chunks end at the container\'s end');
  for (const c of b.chunks) {
    if (c.size & 1) assert.equal(c.pad, 0, `${c.name} is padded`);
  }
  const others = (l) => l.chunks.filter((c) => !isId3(c) && !/^(LIST|NAME|AUTH|\(c\) |ANNO|COMT)$/.test(c.name))
    .map((c) => c.name);
  assert.deepEqual(others(b), others(a), 'the other chunks keep their order');
}

for (const relative of files) {
  test(`${relative}: a write puts one "ID3 " chunk at the end and keeps the chunks and the audio`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, relative);
    const before = fs.readFileSync(file);
    const md5 = decodedMd5(file);
    const chunksBefore = chunkTags(file);
    await tags.writeTags(file, { title: 'Written \u00e9', artists: ['A', 'B'], year: 1999, track: { no: 2, of: 9 } });
    const after = fs.readFileSync(file);
    assertSound(before, after);
    const l = layout(after);
    assert.deepEqual(l.chunks.filter(isId3).map((c) => [c.name, c.at]), [['ID3 ', l.chunks.at(-1).at]],
      'one ID3 chunk, the last of the container');
    const id3 = mutagenDump(file).id3v2;
    assert.deepEqual(id3.version, [2, 4, 0]);
    const text = (id) => id3.frames.find((f) => f.id === id).text;
    assert.deepEqual(text('TIT2'), ['Written \u00e9']);
    assert.deepEqual(text('TRCK'), ['2/9']);
    assert.deepEqual(text('TDRC'), ['1999']);
    assert.deepEqual(chunkTags(file), chunksBefore, 'ffprobe sees the INFO list and text chunks as they were');
    // ffmpeg takes its title from the INFO list or a NAME chunk where there
    // is one, else from the ID3 chunk.
    if (!('title' in chunksBefore)) assert.equal(ffprobe(file).tags.title, 'Written \u00e9');
    assert.equal(decodedMd5(file), md5, 'the decoded audio is unchanged');
  });

  test(`${relative}: clear removes the ID3 chunk and writes the INFO list and text chunks back`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, relative);
    const before = fs.readFileSync(file);
    const md5 = decodedMd5(file);
    const chunksBefore = chunkTags(file);
    await tags.clearTags(file);
    const after = fs.readFileSync(file);
    assertSound(before, after);
    assert.deepEqual(layout(after).chunks.filter(isId3), [], 'no ID3 chunk is left');
    assert.equal(mutagenDump(file).id3v2, null);
    assert.deepEqual(await tags.readTags(file), {});
    assert.deepEqual(chunkTags(file), chunksBefore);
    assert.equal(decodedMd5(file), md5);
  });
}

test('ffprobe reads the INFO list and the text chunks that the fixtures hold', (t) => {
  assert.deepEqual(chunkTags(copyFixture(tempDir(t), 'wav/info.wav')), {
    title: 'Info Title', artist: 'Info Artist', album: 'Info Album', genre: 'Jazz', date: '2021', track: '7',
    comment: 'Info comment', copyright: '(C) Info',
  });
  assert.deepEqual(chunkTags(copyFixture(tempDir(t), 'aiff/text.aiff')), {
    title: 'Text Title', author: 'Text Author', copyright: '(C) 2024 Text', comment: 'Another one',
  });
});

test('text chunks: the earliest one takes the new chunks, the others follow it', async (t) => {
  const file = copyFixture(tempDir(t), 'aiff/id3-middle.aifc');
  assert.deepEqual(layout(fs.readFileSync(file)).chunks.map((c) => c.name),
    ['FVER', 'NAME', 'COMM', 'ID3 ', 'ANNO', 'SSND']);
  await tags.writeTags(file, { album: 'Moved' });
  assert.deepEqual(layout(fs.readFileSync(file)).chunks.map((c) => c.name),
    ['FVER', 'NAME', 'ANNO', 'COMM', 'SSND', 'ID3 ']);
  assert.deepEqual(chunkTags(file), { title: 'Text Name', comment: 'Odd annotation' });
});

test('a WAV whose RIFF size claims more than the file holds reads, and a save fails leaving it', async (t) => {
  const dir = tempDir(t);
  const whole = fs.readFileSync(copyFixture(dir, 'wav/extensible-id3v24.wav'));
  const cut = writeFile(dir, 'cut.wav', whole.subarray(0, whole.length - 200));
  const before = fs.readFileSync(cut);
  assert.equal((await tags.readTags(cut)).title, 'Chunk Title');
  const size = 'Encountered an invalid item size, either too big or too small to be valid';
  assert.deepEqual(await outcome(tags.writeTags(cut, { title: 'No' })),
    failure(`Failed to write audio to buffer: ${size}`));
  assert.deepEqual(await outcome(tags.clearTags(cut)), failure(`Failed to write audio file: ${size}`));
  assert.deepEqual(await outcome(tags.writeCoverImageToFile(cut, Buffer.from('cover'))),
    failure(`Failed to write cover image to buffer: Failed to write audio to buffer: ${size}`));
  assert.ok(fs.readFileSync(cut).equals(before), 'the file is byte for byte as it was');
});
