'use strict';

// The inputs under tests/fixtures/hostile (made by make-hostile.sh): tag
// layouts that detection, the reader and the writers once saw differently,
// and files of other formats whose bytes hold an MPEG frame sync. Whatever
// a read accepts, a save leaves readable with the values written; what the
// module does not take for audio, no operation writes into.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const {
  readTags, writeTags, clearTags, readCoverImageFromFile, writeCoverImageToFile,
} = require('../../index.js');
const {
  tempDir, copyFixture, readFixture, picture, outcome, failure, watchUnchanged, mutagenDump,
} = require('./helpers/audio_files');

const hostile = (name) => `hostile/${name}`;
const record = { title: 'Written Title', album: 'Written Album', year: 2001, track: { no: 4, of: 9 } };

function synchsafe(bytes, at) {
  return ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7)
    | (bytes[at + 3] & 0x7f);
}

// What follows the leading tag that a save writes (ID3v2.4, no footer).
function behindWrittenTag(bytes) {
  assert.equal(bytes.subarray(0, 3).toString('latin1'), 'ID3');
  assert.equal(bytes[3], 4);
  assert.equal(bytes[5], 0, 'no flags, no footer');
  return bytes.subarray(10 + synchsafe(bytes, 6));
}

const frames24 = () => behindWrittenTag(readFixture('mpeg/id3v24.mp3'));

// ----- Files the module does not take for audio -----

const refused = [
  'id3-unknown-version-header.mp3',
  ...fs.readdirSync(path.join(__dirname, '..', 'fixtures', 'hostile'))
    .filter((name) => name.startsWith('other-')),
].sort();

for (const name of refused) {
  test(`${name} is refused by every path function and left as it was`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, hostile(name));
    const unchanged = watchUnchanged(dir, file);
    const notAudio = failure('Failed to read audio file');
    assert.deepEqual(await outcome(readTags(file)), notAudio);
    assert.deepEqual(await outcome(readCoverImageFromFile(file)), notAudio);
    assert.deepEqual(await outcome(writeTags(file, record)), notAudio);
    assert.deepEqual(await outcome(clearTags(file)), notAudio);
    assert.deepEqual(await outcome(writeCoverImageToFile(file, picture('png-8x8.png'))),
      failure('Failed to write cover image to buffer: Failed to read audio file'));
    unchanged();
  });
}

// ----- Files whose tags readers once saw differently -----

test('a header that is no ID3v2 tag (major version 5, or a size byte with its high bit) is junk in front of the frames, and stays so through a write', async (t) => {
  for (const name of ['id3v2-major-5.mp3', 'id3v2-size-high-bit.mp3']) {
    const file = copyFixture(tempDir(t), hostile(name));
    const before = fs.readFileSync(file);
    assert.deepEqual(await readTags(file), {}, name);
    await clearTags(file);
    assert.ok(fs.readFileSync(file).equals(before), `${name}: nothing to clear`);
    await writeTags(file, record);
    const tags = await readTags(file);
    assert.equal(tags.title, record.title, name);
    assert.deepEqual(tags.track, record.track, name);
    assert.ok(behindWrittenTag(fs.readFileSync(file)).equals(before), `${name}: the rest as it was`);
    assert.equal(mutagenDump(file).id3v2.frames.find((f) => f.id === 'TIT2').text[0], record.title);
  }
});

test('a 2.4 tag with its footer is replaced with the footer', async (t) => {
  const file = copyFixture(tempDir(t), hostile('id3v24-footer.mp3'));
  assert.deepEqual(await readTags(file), await readTags(copyFixture(tempDir(t), 'mpeg/id3v24.mp3')));
  await writeTags(file, record);
  assert.equal((await readTags(file)).title, record.title);
  assert.ok(behindWrittenTag(fs.readFileSync(file)).equals(frames24()), 'the frames follow the new tag');
  await clearTags(file);
  assert.ok(fs.readFileSync(file).equals(frames24()));
});

test('an extended-header flag with a frame right behind the header reads as no extended header, as mutagen reads it', async (t) => {
  const file = copyFixture(tempDir(t), hostile('id3v24-extended-flag-without-header.mp3'));
  const tags = await readTags(file);
  assert.deepEqual(tags, await readTags(copyFixture(tempDir(t), 'mpeg/id3v24.mp3')));
  assert.equal(tags.title, mutagenDump(file).id3v2.frames.find((f) => f.id === 'TIT2').text[0]);
  await writeTags(file, { title: 'Rewritten' });
  const after = await readTags(file);
  assert.equal(after.title, 'Rewritten');
  assert.deepEqual(after.artists, tags.artists);
});

test('of two stacked ID3v2 tags the first is the file\'s; a write leaves one tag, a clear none', async (t) => {
  const file = copyFixture(tempDir(t), hostile('id3v2-stacked.mp3'));
  const first = await readTags(copyFixture(tempDir(t), 'mpeg/id3v24.mp3'));
  assert.deepEqual(await readTags(file), first);
  assert.equal(mutagenDump(file).id3v2.frames.find((f) => f.id === 'TIT2').text[0], first.title);
  await writeTags(file, { title: 'Only Tag' });
  const written = await readTags(file);
  assert.equal(written.title, 'Only Tag');
  assert.deepEqual(written.album, first.album, 'the first tag\'s other fields are kept');
  assert.ok(behindWrittenTag(fs.readFileSync(file)).equals(frames24()), 'no second tag behind the new one');
  await clearTags(file);
  assert.ok(fs.readFileSync(file).equals(frames24()));
  assert.deepEqual(await readTags(file), {});
});

test('an APE tag in front of a tail that only looks like an ID3v1 block is no trailing tag, and a write leaves both alone', async (t) => {
  const file = copyFixture(tempDir(t), hostile('ape-tag-before-a-false-id3v1-tail.mp3'));
  const before = fs.readFileSync(file);
  assert.deepEqual(await readTags(file), {});
  await writeTags(file, record);
  assert.equal((await readTags(file)).title, record.title);
  assert.ok(behindWrittenTag(fs.readFileSync(file)).equals(before), 'the APE tag and the tail as they were');
});
