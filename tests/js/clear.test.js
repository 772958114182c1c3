'use strict';

// clearTags and clearTagsToBuffer on real MP3 and ADTS AAC files, checked
// with mutagen: the leading ID3v2 tag goes, the APE and ID3v1 tags behind
// the audio stay with what they held, the audio frames are untouched, and
// failures leave the file as it was.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { clearTags, clearTagsToBuffer, readTags, readTagsFromBuffer } = require('../..');
const {
  readFixture, tempDir, copyFixture, mutagenDump, splitTags, assertApeLayout, assertSameAudio, outcome, failure,
  listing, notAudio, refusedPaths, watchUnchanged,
} = require('./helpers/audio_files');
const { assertRefusedUnprivileged } = require('./helpers/privileges');

const fixtures = [
  'mpeg/id3v23.mp3', 'mpeg/id3v24.mp3', 'mpeg/id3v22.mp3', 'mpeg/pictures.mp3', 'mpeg/id3v2-ape-id3v1.mp3',
  'mpeg/ape-only.mp3', 'mpeg/id3v1-only.mp3', 'mpeg/no-tags.mp3',
  'aac/id3v24.aac', 'aac/id3v1.aac', 'aac/no-tags.aac',
];

for (const relative of fixtures) {
  test(`clearing ${relative} removes the ID3v2 tag and keeps the APE and ID3v1 tags`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, relative);
    const before = fs.readFileSync(file);
    const was = mutagenDump(file);

    assert.equal(await clearTags(file), undefined);
    const cleared = fs.readFileSync(file);
    const fromBuffer = await clearTagsToBuffer(before);
    assert.ok(fromBuffer.equals(cleared), 'clearTagsToBuffer gives the bytes that clearTags leaves in the file');

    const now = mutagenDump(file);
    assert.equal(now.id3v2, null, 'no ID3v2 tag is left');
    assert.deepEqual(now.apev2, was.apev2);
    assert.deepEqual(now.id3v1, was.id3v1);
    assert.deepEqual(await readTags(file), {});

    const parts = splitTags(cleared);
    assert.equal(parts.id3v2, null);
    assert.equal(parts.ape !== null, was.apev2 !== null);
    assert.equal(parts.id3v1 !== null, was.id3v1 !== null);
    if (parts.ape) assertApeLayout(cleared);
    assertSameAudio(cleared, before);
    assert.equal(cleared.length, parts.audio.length + (parts.ape ? parts.ape.end - parts.ape.start : 0)
      + (parts.id3v1 ? 128 : 0), 'nothing but the audio and the trailing tags');
  });
}

test('clearing a file without tags leaves its bytes as they were', async (t) => {
  for (const relative of ['mpeg/no-tags.mp3', 'aac/no-tags.aac']) {
    const file = copyFixture(tempDir(t), relative);
    await clearTags(file);
    assert.ok(fs.readFileSync(file).equals(readFixture(relative)), relative);
  }
});

test('clearing twice gives what clearing once gave', async () => {
  const once = await clearTagsToBuffer(readFixture('mpeg/id3v2-ape-id3v1.mp3'));
  assert.ok((await clearTagsToBuffer(once)).equals(once));
});

test('clearTagsToBuffer leaves the caller\'s Buffer as it was and resolves with a new Buffer', async () => {
  const input = readFixture('mpeg/pictures.mp3');
  const copy = Buffer.from(input);
  const result = await clearTagsToBuffer(input);
  assert.ok(input.equals(copy), 'the argument holds its old bytes');
  assert.ok(Buffer.isBuffer(result));
  assert.notEqual(result, input);
  assert.notEqual(result.buffer, input.buffer);
  assert.ok(result.length < input.length);
  assert.deepEqual(await readTagsFromBuffer(result), {});
});

for (const { name, bytes } of [
  { name: 'an empty Buffer', bytes: Buffer.alloc(0) },
  { name: 'text', bytes: notAudio },
  { name: 'random bytes', bytes: readFixture('damaged/garbage-no-sync.bin') },
]) {
  test(`clearTagsToBuffer on ${name} rejects with "Failed to read audio file"`, async () => {
    const copy = Buffer.from(bytes);
    assert.deepEqual(await outcome(clearTagsToBuffer(bytes)), failure('Failed to read audio file'));
    assert.ok(bytes.equals(copy));
  });
}

for (const { name, make, io } of refusedPaths) {
  test(`clearTags on ${name} rejects and changes nothing`, async (t) => {
    const dir = tempDir(t);
    const file = make(dir);
    const unchanged = watchUnchanged(dir, file);
    assert.deepEqual(await outcome(clearTags(file)),
      failure(io ? `Failed to open file: ${io}` : 'Failed to read audio file'));
    unchanged();
  });
}

test('clearTags on a file the process may read but not write fails with error 13', (t) =>
  assertRefusedUnprivileged(t, copyFixture(tempDir(t), 'mpeg/id3v2-ape-id3v1.mp3'), 'clearTags', [],
    'Failed to open file: Permission denied (os error 13)'));

test('clearTags through a symbolic link clears the target and keeps the link', async (t) => {
  const dir = tempDir(t);
  const target = copyFixture(dir, 'mpeg/id3v24.mp3');
  const link = path.join(dir, 'link.mp3');
  fs.symlinkSync(target, link);
  await clearTags(link);
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.equal(mutagenDump(target).id3v2, null);
  assert.deepEqual(listing(dir), ['id3v24.mp3', 'link.mp3']);
});
