'use strict';

// FLAC end to end: every kind of save (writeTags, clearTags, the cover
// writes, each on a path and on a Buffer) over real files from the
// reference encoder, tagged by mutagen, checked with `flac --test`, ffmpeg's
// decoded audio, mutagen's view of the comments and pictures, and the raw
// block layout: the frames byte for byte, the padding rule, the vendor
// string, the ID3v2 tag gone. Reads are compared with mutagen's fields
// mapped by the reading rules.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');

const {
  readTags, readTagsFromBuffer, writeTags, writeTagsToBuffer, clearTags, clearTagsToBuffer,
  writeCoverImageToFile, writeCoverImageToBuffer, readCoverImageFromFile,
} = require('../..');
const {
  fixture, readFixture, picture, tempDir, copyFixture, mutagenDump, decodedMd5, outcome, failure,
} = require('./helpers/audio_files');
const { BLOCK, flacLayout, flacTest, fieldsByName, vorbisRecord } = require('./helpers/flac_files');

const FLAC_FILES = ['tagged', 'no-padding', 'id3v2', 'no-comment', 'pictures-only', 'streaminfo-only',
  'vendor-not-utf8'].map((name) => `flac/${name}.flac`);

const png = picture('png-32x32.png');
const jpeg = picture('jpeg-16x16.jpg');
const gif = picture('gif-8x8.gif');

const record = {
  title: 'T\u00eftle \u2713',
  artists: ['One', 'Two'],
  album: 'Album',
  year: 2024,
  genre: 'Ambient',
  track: { no: 3, of: 12 },
  albumArtists: ['AA'],
  comment: 'c\u00f6mment',
  disc: { no: 1, of: 2 },
  allImages: [
    { data: jpeg, picType: 'CoverBack', mimeType: 'image/jpeg', description: 'back' },
    { data: png, picType: 'CoverFront', mimeType: 'image/png' },
  ],
};

// The fields a save of `record` writes, by upper-case name.
const recordFields = {
  TITLE: [record.title], ARTIST: ['One'], ARTISTS: ['One, Two'], ALBUM: ['Album'], YEAR: ['2024'], DATE: ['2024'],
  GENRE: ['Ambient'], TRACKNUMBER: ['3'], TRACKTOTAL: ['12'], DISCNUMBER: ['1'], DISCTOTAL: ['2'],
  ALBUMARTIST: ['AA'], COMMENT: [record.comment],
};

const saves = [
  { name: 'writeTags', path: (file) => writeTags(file, record), buffer: (bytes) => writeTagsToBuffer(bytes, record) },
  { name: 'writeTags of nothing', path: (file) => writeTags(file, {}), buffer: (bytes) => writeTagsToBuffer(bytes, {}) },
  { name: 'clearTags', path: (file) => clearTags(file), buffer: (bytes) => clearTagsToBuffer(bytes) },
  { name: 'writeCoverImage', path: (file) => writeCoverImageToFile(file, gif),
    buffer: (bytes) => writeCoverImageToBuffer(bytes, gif) },
];

// The raw layout and mutagen's view of a file.
function layout(file) {
  const { vorbis, id3v2 } = mutagenDump(file);
  return { ...flacLayout(fs.readFileSync(file)), vorbis, id3v2 };
}

const isTagOrPadding = (block) =>
  block.type === BLOCK.PADDING || block.type === BLOCK.VORBIS_COMMENT || block.type === BLOCK.PICTURE;

for (const relative of FLAC_FILES) {
  test(`every save of ${relative} leaves a valid FLAC file with its frames and blocks`, async (t) => {
    const dir = tempDir(t);
    const original = copyFixture(dir, relative, 'original.flac');
    const before = layout(original);
    const audio = decodedMd5(original);
    for (const save of saves) {
      const file = copyFixture(dir, relative, `${save.name}.flac`);
      await save.path(file);
      const fromBuffer = await save.buffer(readFixture(relative));
      const written = fs.readFileSync(file);
      assert.ok(fromBuffer.equals(written), `${save.name}: path and Buffer give the same bytes`);

      flacTest(file);
      assert.equal(decodedMd5(file), audio, `${save.name}: the decoded audio is unchanged`);
      const after = layout(file);
      assert.equal(after.id3v2, null, `${save.name}: no ID3v2 tag`);
      assert.equal(after.marker, 0);
      assert.ok(after.frames.equals(before.frames), `${save.name}: the frames are byte-identical`);
      // STREAMINFO, SEEKTABLE, APPLICATION stay byte for byte, in order.
      const kept = (l) => l.blocks.filter((b) => !isTagOrPadding(b)).map((b) => [b.type, b.body]);
      assert.deepEqual(kept(after), kept(before), `${save.name}: the other blocks are kept`);
      // The padding rule.
      const last = after.blocks.at(-1);
      const oldLast = before.blocks.at(-1);
      assert.equal(last.type, BLOCK.PADDING, `${save.name}: PADDING is last`);
      assert.ok(last.body.equals(oldLast.type === BLOCK.PADDING ? oldLast.body : Buffer.alloc(1024)),
        `${save.name}: a final padding is kept, else one of 1024 bytes`);
      assert.equal(after.blocks.filter((b) => b.type === BLOCK.PADDING).length, 1, `${save.name}: one PADDING`);
      assert.deepEqual(after.blocks.map((b) => b.last), after.blocks.map((b, i) => i === after.blocks.length - 1));

      const { vorbis } = after;
      const fields = fieldsByName(vorbis);
      const hadVendor = before.vorbis && before.vorbis.vendor !== null;
      if (save.name === 'clearTags') {
        assert.deepEqual(after.blocks.filter((b) => b.type === BLOCK.VORBIS_COMMENT || b.type === BLOCK.PICTURE), [],
          'no comment or picture block');
        continue;
      }
      if (vorbis.vendor !== null && hadVendor) {
        assert.equal(vorbis.vendor, relative.includes('not-utf8') ? '' : before.vorbis.vendor,
          `${save.name}: the vendor string is kept`);
      }
      if (save.name === 'writeTags') {
        for (const [key, values] of Object.entries(recordFields)) {
          assert.deepEqual(fields[key], values, `${save.name}: mutagen reads ${key}`);
        }
        assert.deepEqual(vorbis.pictures.map((p) => [p.type, p.mime, p.desc, p.width, p.height, p.depth, p.colors]),
          [[3, 'image/png', '', 32, 32, 24, 0], [4, 'image/jpeg', 'back', 16, 16, 24, 0]]);
      }
      if (save.name === 'writeCoverImage') {
        assert.equal(vorbis.pictures[0].type, 3);
        assert.equal(vorbis.pictures[0].mime, 'image/gif');
        assert.deepEqual([vorbis.pictures[0].width, vorbis.pictures[0].colors], [8, 256]);
        assert.ok((await readCoverImageFromFile(file)).equals(gif));
      }
      if (save.name !== 'writeTags') {
        // What was there stays, the unmapped fields included; the totals
        // read from their other names are written under the table's.
        const renamed = { TOTALTRACKS: 'TRACKTOTAL', TOTALDISCS: 'DISCTOTAL' };
        const old = fieldsByName(before.vorbis && {
          fields: before.vorbis.fields.map(([k, v]) => [renamed[k.toUpperCase()] ?? k, v]) });
        assert.deepEqual(fields, old, `${save.name}: the fields are kept`);
      }
    }
  });
}

test('a save keeps the fields it does not map, under their own names and case', async (t) => {
  const dir = tempDir(t);
  const file = copyFixture(dir, 'flac/tagged.flac');
  await writeTags(file, { title: 'Changed' });
  const { fields, pictures } = mutagenDump(file).vorbis;
  for (const field of [['REPLAYGAIN_TRACK_GAIN', '-6.20 dB'], ['REPLAYGAIN_TRACK_PEAK', '0.988'],
    ['MUSICBRAINZ_TRACKID', '0f7a4b2e-7c4d-4d1e-9a55-3b0bd6f4d7a1'], ['Lyrics', 'line one\nline two'],
    ['ENCODER', 'test encoder']]) {
    assert.ok(fields.some(([k, v]) => k === field[0] && v === field[1]), `${field[0]} is kept`);
  }
  assert.deepEqual(fields.filter(([k]) => k.toUpperCase() === 'TITLE'), [['TITLE', 'Changed']]);
  // Pictures that the save left alone keep the numbers the file stored.
  assert.deepEqual(pictures.map((p) => [p.width, p.height]), [[800, 600], [16, 16], [8, 8]]);
});

// ----- Reading, against mutagen -----

const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// readTags' record with pictures as mutagen shows them.
function comparable(tags) {
  const picture = ({ data, ...rest }) => ({ length: data.length, sha256: digest(data), ...rest });
  const out = { ...tags };
  if (out.image) out.image = picture(out.image);
  if (out.allImages) out.allImages = out.allImages.map(picture);
  return JSON.parse(JSON.stringify(out));
}

for (const relative of FLAC_FILES) {
  test(`readTags of ${relative} agrees with mutagen`, async () => {
    const { vorbis } = mutagenDump(fixture(relative));
    const hasTag = vorbis && (vorbis.vendor !== null || vorbis.pictures.length > 0);
    const expected = hasTag ? vorbisRecord(vorbis) : {};
    assert.deepEqual(comparable(await readTags(fixture(relative))), expected);
    assert.deepEqual(comparable(await readTagsFromBuffer(readFixture(relative))), expected);
  });
}

// ----- Bad input -----

test('damaged metadata is refused and leaves the file as it was', async (t) => {
  const dir = tempDir(t);
  for (const name of ['flac-block-past-end', 'flac-no-streaminfo', 'flac-no-last-block', 'flac-comment-count-huge',
    'flac-vendor-past-block', 'flac-picture-mime-past-block', 'flac-picture-description-past-block',
    'flac-picture-data-past-block']) {
    const file = copyFixture(dir, `damaged/${name}.flac`);
    const bytes = fs.readFileSync(file);
    assert.deepEqual(await outcome(readTags(file)), failure('Failed to read audio file'), name);
    assert.deepEqual(await outcome(writeTags(file, { title: 'x' })), failure('Failed to read audio file'), name);
    assert.deepEqual(await outcome(clearTags(file)), failure('Failed to read audio file'), name);
    assert.deepEqual(await outcome(writeCoverImageToBuffer(bytes, png)),
      failure('Failed to write cover image to buffer: Failed to read audio file'), name);
    assert.ok(fs.readFileSync(file).equals(bytes), `${name} is unchanged`);
  }
});

test('a picture too large for a metadata block fails the save and changes nothing', async (t) => {
  const dir = tempDir(t);
  const file = copyFixture(dir, 'flac/tagged.flac');
  const bytes = fs.readFileSync(file);
  const huge = Buffer.concat([png, Buffer.alloc(1 << 24)]);
  assert.deepEqual(await outcome(writeCoverImageToFile(file, huge)), failure(
    'Failed to write cover image to buffer: Failed to write audio to buffer: '
    + 'Attempted to read/write an abnormally large amount of data'));
  assert.deepEqual(await outcome(writeTags(file, { allImages: [{ data: huge, picType: 'Other' }] })), failure(
    'Failed to write audio to buffer: Attempted to read/write an abnormally large amount of data'));
  assert.ok(fs.readFileSync(file).equals(bytes));
});
