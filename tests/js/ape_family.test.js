'use strict';

// WavPack, Monkey's Audio and Musepack, whose primary tag is the APE tag:
// what each kind of save leaves, seen by mutagen and by the decoders
// (ffmpeg, wvunpack, mpcdec); the cover items; read-only items; the ID3v1
// block at the end; and the Musepack file that no save may touch. The
// battery (tests/js/battery/ape-family.rows.js) runs the common behaviours.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');

const tags = require('../..');
const {
  readFixture, picture, tempDir, copyFixture, mutagenDump, splitTags, assertApeLayout, outcome, failure, run,
} = require('./helpers/audio_files');
const { apeItemFlags, decoded } = require('./helpers/ape_items');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const png = picture('png-32x32.png');
const jpeg = picture('jpeg-16x16.jpg');
const gif = picture('gif-8x8.gif');

const flagsOf = (file) => apeItemFlags(fs.readFileSync(file));

const saves = [
  { name: 'writeTags', run: (file) => tags.writeTags(file, { title: 'New Title', artists: ['X', 'Y'], year: 2020 }) },
  { name: 'clearTags', run: (file) => tags.clearTags(file) },
  { name: 'writeCoverImageToFile', run: (file) => tags.writeCoverImageToFile(file, jpeg) },
  {
    name: 'writeTags with allImages',
    run: (file) => tags.writeTags(file, {
      allImages: [
        { data: jpeg, picType: 'CoverBack', description: 'back.jpg' },
        { data: png, picType: 'CoverFront', mimeType: 'image/png' },
        { data: gif, picType: 'Artist', description: 'artist' },
      ],
    }),
  },
];

const files = ['wv/tagged.wv', 'wv/apev1.wv', 'ape/tagged.ape', 'ape/id3v2.ape', 'mpc/sv8-tagged.mpc',
  'mpc/sv7-tagged.mpc', 'wv/no-tags.wv', 'ape/old-header.ape', 'mpc/sv8-no-tags.mpc'];

for (const relative of files) {
  for (const save of saves) {
    test(`${relative}: ${save.name} keeps the audio, the read-only items and the ID3v1 block`, async (t) => {
      const file = copyFixture(tempDir(t), relative);
      const before = fs.readFileSync(file);
      const decodedBefore = decoded(file);
      const flagsBefore = flagsOf(file);
      const dumpBefore = mutagenDump(file);
      await save.run(file);
      const after = fs.readFileSync(file);

      const parts = splitTags(after);
      assert.ok(splitTags(before).audio.equals(parts.audio), 'the stream is byte for byte as it was');
      assert.equal(parts.id3v2, null, 'no ID3v2 tag is left or made');
      assert.deepEqual(decoded(file), decodedBefore, 'the decoders give the same audio');
      const { id3v1 } = splitTags(before);
      if (id3v1) assert.ok(after.subarray(after.length - 128).equals(id3v1.bytes), 'the ID3v1 block stays at the end');
      else assert.equal(parts.id3v1, null);

      const readOnly = Object.keys(flagsBefore).filter((key) => flagsBefore[key] & 1);
      const dump = mutagenDump(file);
      for (const key of readOnly) {
        assert.equal(flagsOf(file)[key], flagsBefore[key], `${key} keeps its flags`);
        assert.deepEqual(dump.apev2.find((i) => i.key === key), dumpBefore.apev2.find((i) => i.key === key),
          `${key} keeps its value`);
      }
      if (save.name === 'clearTags') {
        assert.deepEqual((dump.apev2 || []).map((i) => i.key), readOnly, 'a clear leaves only the read-only items');
      }
      if (parts.ape) assertApeLayout(after);
    });
  }
}

test('mutagen sees the pictures as cover items, one per role', async (t) => {
  const file = copyFixture(tempDir(t), 'wv/tagged.wv');
  await tags.writeTags(file, {
    allImages: [
      { data: jpeg, picType: 'CoverBack', description: 'back.jpg' },
      { data: png, picType: 'CoverFront' },
      { data: gif, picType: 'Artist', description: 'artist' },
      { data: gif, picType: 'CoverBack', description: 'a second back cover' },
      { data: jpeg, picType: 'PublisherLogo' },
    ],
  });
  const covers = mutagenDump(file).apev2.filter((item) => item.picture)
    .map((item) => ({ key: item.key, description: item.picture.description, sha256: item.picture.sha256 }));
  assert.deepEqual(covers, [
    { key: 'Cover Art (Front)', description: '', sha256: sha256(png) },
    { key: 'Cover Art (Back)', description: 'back.jpg', sha256: sha256(jpeg) },
    { key: 'Cover Art (Artist)', description: 'artist', sha256: sha256(gif) },
    { key: 'Cover Art (Publisher Logotype)', description: '', sha256: sha256(jpeg) },
  ]);
  const record = await tags.readTags(file);
  assert.deepEqual(record.allImages.map((i) => [i.picType, i.mimeType, i.description]), [
    ['CoverFront', 'image/png', undefined], ['CoverBack', 'image/jpeg', 'back.jpg'], ['Artist', 'image/gif', 'artist'],
    ['PublisherLogo', 'image/jpeg', undefined],
  ]);
});

test('cover items that mutagen writes read as pictures, whatever the case of their names', async (t) => {
  const file = copyFixture(tempDir(t), 'wv/no-tags.wv');
  const script = 'import sys\nfrom mutagen.apev2 import APEv2, APEValue, BINARY\nt = APEv2()\n'
    + 't["COVER ART (BACK)"] = APEValue(b"b.jpg\\x00" + open(sys.argv[2], "rb").read(), BINARY)\n'
    + 't["Cover Art (Sleeve)"] = APEValue(b"\\x00" + open(sys.argv[3], "rb").read(), BINARY)\n'
    + 't.save(sys.argv[1])\n';
  run('/usr/bin/python3',
    ['-c', script, file, `${__dirname}/../fixtures/pictures/jpeg-16x16.jpg`, `${__dirname}/../fixtures/pictures/gif-8x8.gif`]);
  const record = await tags.readTags(file);
  assert.deepEqual(record.allImages.map((i) => [i.picType, i.mimeType, i.description, sha256(i.data)]), [
    ['CoverBack', 'image/jpeg', 'b.jpg', sha256(jpeg)],
    ['Other', 'image/gif', undefined, sha256(gif)],
  ]);
  assert.equal(record.image, undefined);
  assert.equal(await tags.readCoverImageFromFile(file), null);
});

test('a Musepack file behind an ID3v2 tag with frames is never saved', async (t) => {
  const file = copyFixture(tempDir(t), 'mpc/id3v2-frames.mpc');
  const before = readFixture('mpc/id3v2-frames.mpc');
  const unsupported = 'Attempted to write a tag to a format that does not support it';
  // Each outcome is taken as the call is made, so that no rejection waits
  // unhandled while an earlier one is awaited.
  const cases = [
    [outcome(tags.writeTags(file, { title: 'T' })), `Failed to write audio to buffer: ${unsupported}`],
    [outcome(tags.writeTagsToBuffer(before, { title: 'T' })), `Failed to write audio to buffer: ${unsupported}`],
    [outcome(tags.clearTags(file)), `Failed to write audio file: ${unsupported}`],
    [outcome(tags.clearTagsToBuffer(before)), `Failed to write audio file: ${unsupported}`],
    [outcome(tags.writeCoverImageToFile(file, png)),
      `Failed to write cover image to buffer: Failed to write audio to buffer: ${unsupported}`],
    [outcome(tags.writeCoverImageToBuffer(before, png)),
      `Failed to write cover image to buffer: Failed to write audio to buffer: ${unsupported}`],
  ];
  for (const [settled, message] of cases) assert.deepEqual(await settled, failure(message));
  assert.ok(fs.readFileSync(file).equals(before), 'the file is byte for byte as it was');
  assert.equal((await tags.readTags(file)).title, 'Mpc Title');
});

test('a damaged stream header fails every operation with the read failure', async (t) => {
  const bytes = readFixture('wv/tagged.wv');
  bytes.writeUInt16LE(0x411, 8);  // a WavPack stream version that does not exist
  const file = `${tempDir(t)}/damaged.wv`;
  fs.writeFileSync(file, bytes);
  const settled = [tags.readTags(file), tags.readTagsFromBuffer(bytes), tags.readCoverImageFromFile(file)].map(outcome);
  for (const result of settled) {
    assert.deepEqual(await result, failure('Failed to read audio file'));
  }
  assert.deepEqual(await outcome(tags.writeTags(file, { title: 'T' })), failure('Failed to read audio file'));
  assert.deepEqual(await outcome(tags.clearTags(file)), failure('Failed to read audio file'));
  assert.ok(fs.readFileSync(file).equals(bytes));
});
