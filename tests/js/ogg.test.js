'use strict';

// Ogg Vorbis, Opus and Speex end to end: every kind of save on every Ogg
// fixture leaves a stream that ogginfo (and opusinfo for Opus) passes, whose
// pages are whole with matching checksums and consecutive sequence numbers,
// that ffmpeg decodes to the same audio, whose audio packets and other
// streams are byte for byte as they were, and that keeps its vendor string;
// mutagen sees what was written. Damaged files are refused with their texts
// and left as they were.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const tags = require('../..');
const { readFixture, picture, tempDir, copyFixture, mutagenDump, decodedMd5 } = require('./helpers/audio_files');
const { oggPages, headerPackets, oggPayload, assertOggPages, assertCheckersPass } = require('./helpers/ogg_pages');

const png = picture('png-32x32.png');
const jpeg = picture('jpeg-16x16.jpg');
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
// A cover whose comment packet runs over several pages: a real PNG header
// and noise that does not compress.
const bigCover = Buffer.concat([png, crypto.randomBytes(250 * 1024)]);

const fixtures = ['ogg/vorbis.ogg', 'ogg/vorbis-tagged.ogg', 'ogg/opus.opus', 'ogg/opus-tagged.opus',
  'ogg/speex.spx', 'ogg/speex-tagged.spx', 'ogg/multiplexed.ogg', 'ogg/chained.ogg'];

const record = {
  title: 'Ogg Title \u00e9\u{1F3B5}', artists: ['One', 'Two'], album: 'Ogg Album', year: 1999, genre: 'Folk',
  track: { no: 7, of: 9 }, albumArtists: ['Both'], comment: 'said', disc: { no: 2, of: 2 },
  image: { data: png, picType: 'CoverFront', mimeType: 'image/png', description: 'cover' },
};

// Each save, its Buffer form, and the fields mutagen must then see (name
// upper-cased, value).
const saves = [
  {
    name: 'a full write',
    path: (file) => tags.writeTags(file, record),
    buffer: (bytes) => tags.writeTagsToBuffer(bytes, record),
    fields: [['TITLE', record.title], ['ARTISTS', 'One, Two'], ['ALBUM', 'Ogg Album'], ['TRACKNUMBER', '7'],
      ['TRACKTOTAL', '9'], ['DISCNUMBER', '2'], ['COMMENT', 'said']],
    firstPicture: png,
  },
  {
    name: 'a write with no field',
    path: (file) => tags.writeTags(file, {}),
    buffer: (bytes) => tags.writeTagsToBuffer(bytes, {}),
  },
  {
    name: 'a clear',
    path: (file) => tags.clearTags(file),
    buffer: (bytes) => tags.clearTagsToBuffer(bytes),
    fields: [],
    pictures: [],
  },
  {
    name: 'a cover write',
    path: (file) => tags.writeCoverImageToFile(file, jpeg),
    buffer: (bytes) => tags.writeCoverImageToBuffer(bytes, jpeg),
    firstPicture: jpeg,
  },
  {
    name: 'a 250 KB cover',
    path: (file) => tags.writeCoverImageToFile(file, bigCover),
    buffer: (bytes) => tags.writeCoverImageToBuffer(bytes, bigCover),
    firstPicture: bigCover,
  },
];

const vorbisOf = (file) => mutagenDump(file).vorbis;

// The first link of a chain, on its own: ffmpeg decodes no chain whose
// codec changes.
function firstLink(file, dir) {
  const bytes = fs.readFileSync(file);
  const { pages } = oggPages(bytes);
  const last = pages.find((p) => p.serial === pages[0].serial && (p.flags & 4));
  const out = path.join(dir, `link-${path.basename(file)}`);
  fs.writeFileSync(out, bytes.subarray(0, last.offset + last.bytes.length));
  return out;
}

const decoded = (name, file, dir) => decodedMd5(name.includes('chained') ? firstLink(file, dir) : file);

// What a fixture's audio decodes to and what mutagen reads in it, found
// once: the fixtures do not change.
const originals = new Map();
function original(name, file, dir) {
  if (!originals.has(name)) originals.set(name, { decoded: decoded(name, file, dir), vorbis: vorbisOf(file) });
  return originals.get(name);
}

// Checks the saved stream; gives what mutagen reads in it.
function assertStreamKept(name, before, after, file, dir, decodedBefore, vendorBefore) {
  assertOggPages(after);
  assertCheckersPass(file);
  assert.deepEqual(oggPayload(after), oggPayload(before), 'the audio pages and other streams are as they were');
  assert.equal(decoded(name, file, dir), decodedBefore, 'ffmpeg decodes the same audio');
  const seen = vorbisOf(file);
  assert.equal(seen.vendor, vendorBefore, 'the vendor string is kept');
  return seen;
}

for (const name of fixtures) {
  for (const save of saves) {
    test(`${name}: ${save.name}`, async (t) => {
      const dir = tempDir(t);
      const file = copyFixture(dir, name);
      const before = fs.readFileSync(file);
      const { decoded: decodedBefore, vorbis: vorbisBefore } = original(name, file, dir);
      const { vendor: vendorBefore, fields: fieldsBefore, pictures: picturesBefore } = vorbisBefore;
      await save.path(file);
      const after = fs.readFileSync(file);
      assert.ok((await save.buffer(before)).equals(after), 'the Buffer form gives the bytes of the path form');
      const seen = assertStreamKept(name, before, after, file, dir, decodedBefore, vendorBefore);

      if (save.fields) {
        const fields = seen.fields.map(([k, v]) => [k.toUpperCase(), v]);
        for (const field of save.fields) assert.ok(fields.some((f) => f[0] === field[0] && f[1] === field[1]), `mutagen sees ${field}`);
        if (save.fields.length === 0) assert.deepEqual(seen.fields, []);
      } else if (!save.firstPicture) {
        // Nothing asked for: every field as it was (a mapped name is written
        // as the key table spells it).
        const renamed = { TOTALTRACKS: 'TRACKTOTAL', TOTALDISCS: 'DISCTOTAL' };
        const upper = (fields) => fields.map(([k, v]) => [renamed[k.toUpperCase()] || k.toUpperCase(), v]);
        assert.deepEqual(upper(seen.fields), upper(fieldsBefore));
      }
      if (save.pictures) assert.deepEqual(seen.pictures.map((p) => p.sha256), save.pictures.map(sha256));
      if (save.firstPicture) {
        assert.equal(seen.pictures[0].sha256, sha256(save.firstPicture));
        assert.equal(seen.pictures[0].type, 3);
        assert.ok((await tags.readCoverImageFromFile(file)).equals(save.firstPicture));
        // The new cover's numbers come from its image header; the pictures
        // left alone keep the numbers they had.
        if (save.firstPicture === jpeg) {
          assert.deepEqual([seen.pictures[0].width, seen.pictures[0].height], [16, 16]);
        }
        assert.deepEqual(seen.pictures.slice(1), picturesBefore.filter((p) => p.type !== 3));
      }
    });
  }

  test(`${name}: a cover grows the comment past 200 KB and shrinks it again`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, name);
    const before = fs.readFileSync(file);
    const { decoded: decodedBefore, vorbis: { vendor: vendorBefore } } = original(name, file, dir);
    await tags.writeCoverImageToFile(file, bigCover);
    const grown = fs.readFileSync(file);
    assert.ok(headerPackets(grown)[1].length > 200 * 1024, 'the comment packet holds the cover');
    assert.ok(oggPages(grown).pages.length > oggPages(before).pages.length + 2, 'on pages of its own');
    await tags.writeCoverImageToFile(file, jpeg);
    const shrunk = fs.readFileSync(file);
    assert.ok(headerPackets(shrunk)[1].length < 10 * 1024);
    const seen = assertStreamKept(name, before, shrunk, file, dir, decodedBefore, vendorBefore);
    assert.equal(seen.pictures[0].sha256, sha256(jpeg));
  });
}

test('a comment packet of exactly 255 * k bytes ends with a 0 lacing value', async (t) => {
  for (const name of ['ogg/vorbis.ogg', 'ogg/opus.opus', 'ogg/speex.spx']) {
    const dir = tempDir(t);
    const file = copyFixture(dir, name);
    const decodedBefore = decodedMd5(file);
    await tags.clearTags(file);
    await tags.writeTags(file, { comment: 'x' });
    const length = headerPackets(fs.readFileSync(file))[1].length;
    const comment = 'x'.repeat(1 + Math.ceil(length / 255) * 255 + 2 * 255 - length);
    await tags.writeTags(file, { comment });
    const bytes = fs.readFileSync(file);
    const packet = headerPackets(bytes)[1];
    assert.equal(packet.length % 255, 0, `${name}: the packet is ${packet.length} bytes`);
    const lacing = oggPages(bytes).pages.filter((p) => p.serial === oggPages(bytes).pages[0].serial)
      .slice(1).flatMap((p) => p.lacing);
    const k = packet.length / 255;
    assert.ok(lacing.slice(0, k).every((v) => v === 255) && lacing[k] === 0, `${name}: ${lacing.slice(0, k + 2)}`);
    assertOggPages(bytes);
    assertCheckersPass(file);
    assert.equal(decodedMd5(file), decodedBefore);
    assert.deepEqual(vorbisOf(file).fields, [['COMMENT', comment]]);
    assert.equal((await tags.readTags(file)).comment, comment);
  }
});

test('damaged Ogg files: the texts of the failures, and the files left as they were', async (t) => {
  const dir = tempDir(t);
  const cases = [
    // [file, what readTags gives, the cause a write and a clear give]
    ['damaged/ogg-one-packet.ogg', {}, 'OGG: Expected metadata packet'],
    ['damaged/ogg-comment-no-signature.ogg', {}, 'Vorbis: File missing magic signature'],
    ['damaged/ogg-packet-never-ends.ogg', undefined, 'failed to fill whole buffer'],
    ['damaged/ogg-bad-crc.ogg', 'Failed to read audio file', null],
    ['damaged/ogg-segment-table-past-end.ogg', 'Failed to read audio file', null],
    ['damaged/ogg-vendor-past-packet.ogg', 'Failed to read audio file', null],
    ['damaged/ogg-version-1.ogg', 'Failed to read audio file', null],
  ];
  for (const [name, read, cause] of cases) {
    const file = copyFixture(dir, name);
    const before = readFixture(name);
    if (typeof read === 'string') {
      await assert.rejects(tags.readTags(file), { message: read }, name);
    } else if (read) {
      assert.deepEqual(await tags.readTags(file), read, name);
    }
    const writeText = cause ? `Failed to write audio to buffer: ${cause}` : 'Failed to read audio file';
    const clearText = cause ? `Failed to write audio file: ${cause}` : 'Failed to read audio file';
    await assert.rejects(tags.writeTags(file, { title: 'T' }), { message: writeText }, name);
    await assert.rejects(tags.writeTagsToBuffer(before, { title: 'T' }), { message: writeText }, name);
    await assert.rejects(tags.clearTags(file), { message: clearText }, name);
    await assert.rejects(tags.writeCoverImageToFile(file, jpeg),
      { message: `Failed to write cover image to buffer: ${writeText}` }, name);
    assert.ok(fs.readFileSync(file).equals(before), `${name} is left as it was`);
  }
});
