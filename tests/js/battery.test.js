'use strict';

// The same behaviours over every container, one row per real fixture (see
// tests/js/battery/README.md for what a row holds).

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const tags = require('../..');
const { readFixture, picture, tempDir, copyFixture } = require('./helpers/audio_files');

const rows = fs.readdirSync(path.join(__dirname, 'battery'))
  .filter((name) => name.endsWith('.rows.js'))
  .sort()
  .flatMap((name) => require(path.join(__dirname, 'battery', name)));

const png = picture('png-32x32.png');
const jpeg = picture('jpeg-16x16.jpg');

const record = {
  title: 'Battery Title \u2713 \u{1F3B5}',
  artists: ['First Artist', 'Second \u00c4rtist'],
  album: 'Battery Album',
  year: 2021,
  genre: 'Jazz',
  track: { no: 3, of: 12 },
  albumArtists: ['Album Artist'],
  comment: 'Battery comment \u00fc',
  disc: { no: 1, of: 2 },
  image: { data: png, picType: 'CoverFront', mimeType: 'image/png', description: 'front' },
};

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A record with its picture bytes as length and digest, so that records
// compare as plain values and a mismatch prints readably.
function normalise(value) {
  if (Buffer.isBuffer(value)) return { length: value.length, sha256: sha256(value) };
  if (Array.isArray(value)) return value.map(normalise);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, inner] of Object.entries(value)) {
      if (key === 'data' && Buffer.isBuffer(inner)) {
        out.length = inner.length;
        out.sha256 = sha256(inner);
      } else {
        out[key] = normalise(inner);
      }
    }
    return out;
  }
  return value;
}

// What readTags gives after writing `record` into a file that had `before`.
function readBack(row, written) {
  if (row.written) return normalise(row.written(written));
  const out = normalise(written);
  if (written.image && !written.allImages) out.allImages = [normalise(written.image)];
  return out;
}

function payloadOf(row, bytes) {
  const parts = row.payload(bytes);
  return Array.isArray(parts) ? Buffer.concat(parts) : parts;
}

function assertKeeps(row, before, after, what) {
  const a = payloadOf(row, before);
  assert.ok(a.length > 0, `${row.name}: the fixture holds an audio payload`);
  assert.ok(payloadOf(row, after).equals(a), `${what}: the audio payload is byte for byte as it was`);
}

// The independent reader's view must show what was written.
function assertSeen(row, file, expected) {
  const seen = row.independent(file);
  for (const [key, value] of Object.entries(seen)) {
    if (key === 'pictures') continue;
    assert.deepEqual(value, expected[key], `the independent reader sees ${key}`);
  }
  if (seen.pictures) {
    const front = seen.pictures.find((p) => p.sha256 === sha256(png));
    assert.ok(front, 'the independent reader sees the cover');
  }
}

for (const row of rows) {
  test(`${row.name}: path and Buffer reads give the tagged values`, async () => {
    const bytes = readFixture(row.fixture);
    const fromPath = normalise(await tags.readTags(path.join(__dirname, '..', 'fixtures', row.fixture)));
    assert.deepEqual(fromPath, row.expected);
    assert.deepEqual(normalise(await tags.readTagsFromBuffer(bytes)), row.expected);
    assert.deepEqual(normalise(await tags.readCoverImageFromBuffer(bytes)),
      row.expected.image ? { length: row.expected.image.length, sha256: row.expected.image.sha256 } : null);
  });

  test(`${row.name}: a full write reads back, is seen by the independent reader and keeps the audio`,
    async (t) => {
      const dir = tempDir(t);
      const file = copyFixture(dir, row.fixture);
      const before = fs.readFileSync(file);
      const decodedBefore = row.decoded && row.decoded(file);
      await tags.writeTags(file, record);
      const after = fs.readFileSync(file);
      assert.ok((await tags.writeTagsToBuffer(before, record)).equals(after),
        'writeTagsToBuffer gives the bytes that writeTags leaves in the file');
      assert.deepEqual(normalise(await tags.readTags(file)), readBack(row, record));
      assertSeen(row, file, record);
      assertKeeps(row, before, after, 'a full write');
      if (row.decoded) assert.deepEqual(row.decoded(file), decodedBefore, 'the decoded audio is unchanged');
      await tags.writeTags(file, record);
      assert.ok(fs.readFileSync(file).equals(after), 'writing the same record again changes nothing');
    });

  test(`${row.name}: a title-only write keeps every other field, mapped or not`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, row.fixture);
    const unmappedBefore = row.unmapped && row.unmapped(file);
    const before = fs.readFileSync(file);
    await tags.writeTags(file, { title: 'Only The Title' });
    const expected = { ...row.expected, title: 'Only The Title' };
    assert.deepEqual(normalise(await tags.readTags(file)), expected);
    if (row.unmapped) assert.deepEqual(row.unmapped(file), unmappedBefore, 'the unmapped fields survive');
    assertKeeps(row, before, fs.readFileSync(file), 'a title-only write');
  });

  test(`${row.name}: clear`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, row.fixture);
    const before = fs.readFileSync(file);
    const decodedBefore = row.decoded && row.decoded(file);
    await tags.clearTags(file);
    const after = fs.readFileSync(file);
    assert.ok((await tags.clearTagsToBuffer(before)).equals(after),
      'clearTagsToBuffer gives the bytes that clearTags leaves in the file');
    assert.deepEqual(normalise(await tags.readTags(file)), row.cleared || {});
    assertKeeps(row, before, after, 'a clear');
    if (row.decoded) assert.deepEqual(row.decoded(file), decodedBefore, 'the decoded audio is unchanged');
  });

  test(`${row.name}: the cover round trip`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, row.fixture);
    const before = fs.readFileSync(file);
    await tags.writeCoverImageToFile(file, jpeg);
    const after = fs.readFileSync(file);
    assert.ok((await tags.writeCoverImageToBuffer(before, jpeg)).equals(after),
      'writeCoverImageToBuffer gives the bytes that writeCoverImageToFile leaves in the file');
    assert.ok((await tags.readCoverImageFromFile(file)).equals(jpeg));
    assert.ok((await tags.readCoverImageFromBuffer(after)).equals(jpeg));
    assertKeeps(row, before, after, 'a cover write');
    const record = await tags.readTags(file);
    assert.equal(record.image.mimeType, 'image/jpeg');
  });
}
