'use strict';

// writeTags and writeTagsToBuffer on real MP3 and ADTS AAC files, checked
// with mutagen and ffprobe: the values written, the fields we do not map,
// the audio frames, the layout of every tag the file carries, failures that
// leave the file as it was, and files reached by links or written by two
// calls at once.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { writeTags, writeTagsToBuffer, readTags, writeCoverImageToFile } = require('../..');
const {
  readFixture, picture, tempDir, copyFixture, mutagenDump, tagWithMutagen, ffprobe, framesByKey, splitTags,
  assertId3v24Layout, assertApeLayout, assertSameAudio, outcome, failure, listing, notAudio, refusedPaths,
  watchUnchanged,
} = require('./helpers/audio_files');
const { assertRefusedUnprivileged, smallFileSystem, fillUpTo } = require('./helpers/privileges');

const png = picture('png-32x32.png');
const jpeg = picture('jpeg-16x16.jpg');

const fullRecord = {
  title: 'Wr\u00eftten Title \u2713 \u{1F3B5}',
  artists: ['First Artist', 'Second \u00c4rtist', 'Third'],
  album: 'Written Album',
  year: 2024,
  genre: 'Synthwave',
  track: { no: 3, of: 12 },
  albumArtists: ['Album Artist A', 'Album Artist B'],
  comment: 'Written comment \u00fc',
  disc: { no: 1, of: 2 },
  allImages: [
    { data: jpeg, picType: 'CoverBack', mimeType: 'image/jpeg', description: 'back' },
    { data: png, picType: 'CoverFront', mimeType: 'image/png', description: 'front' },
  ],
};

// The ID3v2 frames that the record's fields own, by mutagen HashKey; the
// values of `fullRecord` as mutagen must report them.
const expectedTextFrames = {
  TIT2: [fullRecord.title],
  TPE1: ['First Artist'],
  'TXXX:ARTISTS': ['First Artist, Second \u00c4rtist, Third'],
  TALB: ['Written Album'],
  TDRC: ['2024'],
  TCON: ['Synthwave'],
  TRCK: ['3/12'],
  TPOS: ['1/2'],
  TPE2: ['Album Artist A, Album Artist B'],
};
const expectedPictures = [
  { type: 3, mime: 'image/png', desc: 'front', length: png.length },
  { type: 4, mime: 'image/jpeg', desc: 'back', length: jpeg.length },
];
const mappedIds = new Set(['TIT2', 'TPE1', 'TALB', 'TDRC', 'TYER', 'TCON', 'TRCK', 'TPOS', 'TPE2', 'COMM', 'APIC']);
const isMapped = (frame) => mappedIds.has(frame.id) || frame.hashkey.toUpperCase() === 'TXXX:ARTISTS';

// A frame's content without the encoding it was stored in. Through the
// generic form a genre code comes back as its name, so genres are compared
// as mutagen interprets them.
const content = ({ encoding, text, genres, ...rest }) => ({ ...rest, text: genres || text });

// Writes `record` into a copy of the fixture both ways and checks that both
// give the same bytes; returns the original bytes and the written file.
async function writeBothWays(t, relative, record) {
  const dir = tempDir(t);
  const file = copyFixture(dir, relative);
  const before = fs.readFileSync(file);
  assert.equal(await writeTags(file, record), undefined);
  const written = fs.readFileSync(file);
  const fromBuffer = await writeTagsToBuffer(before, record);
  assert.ok(fromBuffer.equals(written), 'writeTagsToBuffer gives the bytes that writeTags leaves in the file');
  return { dir, file, before, written };
}

const fixtures = [
  // relative path, what the file carries besides audio
  { relative: 'mpeg/no-tags.mp3', trailing: [] },
  { relative: 'mpeg/id3v23.mp3', trailing: [] },
  { relative: 'mpeg/id3v24.mp3', trailing: [] },
  { relative: 'mpeg/id3v24-utf16.mp3', trailing: [] },
  { relative: 'mpeg/id3v22.mp3', trailing: [] },
  { relative: 'mpeg/id3v1-only.mp3', trailing: ['id3v1'] },
  { relative: 'mpeg/ape-only.mp3', trailing: ['ape'] },
  { relative: 'mpeg/id3v2-ape-id3v1.mp3', trailing: ['ape', 'id3v1'] },
  { relative: 'mpeg/pictures.mp3', trailing: [] },
  { relative: 'aac/no-tags.aac', trailing: [] },
  { relative: 'aac/id3v24.aac', trailing: [] },
  { relative: 'aac/id3v1.aac', trailing: ['id3v1'] },
];

for (const { relative, trailing } of fixtures) {
  test(`a full record written into ${relative} is what mutagen and ffprobe read`, async (t) => {
    const { file, before, written } = await writeBothWays(t, relative, fullRecord);
    const was = mutagenDump(fixtureCopy(t, before, relative));
    const now = mutagenDump(file);

    assert.deepEqual(now.id3v2.version, [2, 4, 0]);
    const frames = framesByKey(now);
    for (const [key, text] of Object.entries(expectedTextFrames)) {
      assert.deepEqual(frames.get(key)?.map((f) => f.text), [text], `${key} holds the value written`);
    }
    const comments = now.id3v2.frames.filter((f) => f.id === 'COMM');
    assert.deepEqual(comments.map(({ text, desc, lang }) => ({ text, desc, lang })),
      [{ text: [fullRecord.comment], desc: '', lang: 'XXX' }]);
    assert.ok(!frames.has('TYER'), 'no ID3v2.3 year frame is left');
    const pictures = now.id3v2.frames.filter((f) => f.id === 'APIC');
    assert.deepEqual(pictures.map(({ type, mime, desc, length }) => ({ type, mime, desc, length })), expectedPictures);

    // The frames that no field owns are those of the original, unchanged.
    const unmapped = (dump) => (dump.id3v2 ? dump.id3v2.frames.filter((f) => !isMapped(f)).map(content) : []);
    assert.deepEqual(unmapped(now), unmapped(was));

    // The other tags of the file are written again from what they held.
    assert.deepEqual(now.id3v1, was.id3v1);
    assert.deepEqual(now.apev2, was.apev2);

    const probe = ffprobe(file);
    assert.deepEqual(probe.tags, {
      ...probe.tags,
      title: fullRecord.title, artist: 'First Artist', album: 'Written Album', date: '2024', genre: 'Synthwave',
      track: '3/12', disc: '1/2', album_artist: 'Album Artist A, Album Artist B', comment: fullRecord.comment,
      ARTISTS: 'First Artist, Second \u00c4rtist, Third',
    });
    assert.deepEqual(probe.pictures,
      [{ codec: 'png', comment: 'Cover (front)' }, { codec: 'mjpeg', comment: 'Cover (back)' }]);

    assertSameAudio(written, before);
    assertId3v24Layout(written);
    const parts = splitTags(written);
    assert.equal(parts.id3v1 !== null, trailing.includes('id3v1'), 'an ID3v1 block stays, and none is added');
    assert.equal(parts.ape !== null, trailing.includes('ape'), 'an APE tag stays, and none is added');
    if (parts.ape) assertApeLayout(written);
  });
}

// mutagen reads from a path: the original bytes go to a file of their own.
function fixtureCopy(t, bytes, relative) {
  const file = path.join(tempDir(t), `original-${path.basename(relative)}`);
  fs.writeFileSync(file, bytes);
  return file;
}

test('fields that no record field maps survive a write of only a title, in every tag of the file', async (t) => {
  const dir = tempDir(t);
  const file = copyFixture(dir, 'mpeg/id3v23.mp3');
  // id3v23.mp3 holds TCOM, USLT, PRIV, a second COMM and TXXX:REPLAYGAIN_TRACK_GAIN;
  // an APE tag with items we have no field for goes behind the audio.
  tagWithMutagen(file, [
    'ape = APEv2()',
    'ape["Composer"] = "Ape Composer"',
    'ape["REPLAYGAIN_TRACK_GAIN"] = "-4.10 dB"',
    'ape["Lyrics"] = APEValue("line one\\x00line two", TEXT)',
    'ape["Extra Binary"] = APEValue(b"\\x00\\x01\\x02\\xff", BINARY)',
    'ape.save(path)',
  ].join('\n'));
  const was = mutagenDump(file);
  assert.equal(was.apev2.length, 4, 'the APE tag was written');
  const before = fs.readFileSync(file);

  await writeTags(file, { title: 'Only The Title' });
  const now = mutagenDump(file);

  const keep = (dump) => dump.id3v2.frames.filter((f) => f.id !== 'TIT2' && f.id !== 'TYER' && f.id !== 'TDRC')
    .map(content);
  assert.deepEqual(keep(now), keep(was));
  for (const key of ['TCOM', 'USLT::eng', 'PRIV:com.example.fixture:\u0000\u0001\u0002private',
    'TXXX:REPLAYGAIN_TRACK_GAIN', 'COMM:Second:eng']) {
    assert.ok(now.id3v2.frames.some((f) => f.hashkey === key), `${key} is still there`);
  }
  assert.deepEqual(framesByKey(now).get('TIT2').map((f) => f.text), [['Only The Title']]);
  assert.deepEqual(framesByKey(now).get('TDRC').map((f) => f.text), [['2019']], 'the v2.3 year becomes TDRC');
  assert.deepEqual(now.apev2, was.apev2);
  assertSameAudio(fs.readFileSync(file), before);
  assertApeLayout(fs.readFileSync(file));
});

test('a tag of only unmapped frames keeps them all and gains the title', async (t) => {
  const { file, before } = await writeBothWays(t, 'mpeg/id3v24-unmapped-only.mp3', { title: 'Added' });
  const was = mutagenDump(fixtureCopy(t, before, 'id3v24-unmapped-only.mp3'));
  const now = mutagenDump(file);
  assert.deepEqual(now.id3v2.frames.filter((f) => f.id !== 'TIT2').map(content), was.id3v2.frames.map(content));
  assert.deepEqual(framesByKey(now).get('TIT2').map((f) => f.text), [['Added']]);
});

// A record with no field changes no entry, but every tag is written again:
// older versions come back as ID3v2.4 with padding, with the same values.
for (const relative of ['mpeg/id3v23.mp3', 'mpeg/id3v22.mp3', 'mpeg/id3v24.mp3', 'mpeg/id3v24-utf16.mp3',
  'mpeg/id3v2-ape-id3v1.mp3', 'aac/id3v24.aac']) {
  test(`writeTags with no field rewrites ${relative} as ID3v2.4 with the same values`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, relative);
    const before = fs.readFileSync(file);
    const tagsBefore = await readTags(file);
    const was = mutagenDump(file);

    const { written } = await writeBothWays(t, relative, {});
    fs.writeFileSync(file, written);

    assert.ok(!written.equals(before), 'the file is written again');
    assertId3v24Layout(written);
    assertSameAudio(written, before);
    assert.deepEqual(await readTags(file), tagsBefore);
    const now = mutagenDump(file);
    assert.deepEqual(now.id3v2.version, [2, 4, 0]);
    // Frame by frame the same content. Through the generic form the year of
    // older versions becomes TDRC, a genre code its name (mutagen's genres
    // say what the code means) and an ARTISTS description upper case.
    const key = (f) => (f.hashkey === 'TYER' ? 'TDRC' : f.id === 'TXXX' ? f.hashkey.toUpperCase() : f.hashkey);
    const texts = (dump) => Object.fromEntries(dump.id3v2.frames
      .filter((f) => f.text)
      .map((f) => [key(f), f.genres || f.text]));
    assert.deepEqual(texts(now), texts(was));
    const pictures = (dump) => dump.id3v2.frames.filter((f) => f.id === 'APIC').map((f) => [f.type, f.sha256]);
    assert.deepEqual(pictures(now), pictures(was));
    assert.deepEqual(now.apev2, was.apev2);
    assert.deepEqual(now.id3v1, was.id3v1);
  });
}

test('writeTagsToBuffer leaves the caller\'s Buffer as it was and resolves with a new Buffer', async () => {
  const input = readFixture('mpeg/id3v23.mp3');
  const copy = Buffer.from(input);
  const result = await writeTagsToBuffer(input, fullRecord);
  assert.ok(input.equals(copy), 'the argument holds its old bytes');
  assert.ok(Buffer.isBuffer(result));
  assert.notEqual(result, input);
  assert.notEqual(result.buffer, input.buffer, 'the result shares no memory with the argument');
  assert.ok(!result.equals(input));
});

for (const { name, bytes } of [
  { name: 'empty bytes', bytes: Buffer.alloc(0) },
  { name: 'text', bytes: notAudio },
  { name: 'random bytes', bytes: readFixture('damaged/garbage-no-sync.bin') },
]) {
  test(`writeTagsToBuffer on ${name} rejects and leaves the argument alone`, async () => {
    const copy = Buffer.from(bytes);
    assert.deepEqual(await outcome(writeTagsToBuffer(bytes, fullRecord)), failure('Failed to read audio file'));
    assert.ok(bytes.equals(copy));
  });
}

// Failures of writeTags on a path leave the file and its directory exactly
// as they were.
for (const { name, make, io } of refusedPaths) {
  test(`writeTags on ${name} rejects and changes nothing`, async (t) => {
    const dir = tempDir(t);
    const file = make(dir);
    const unchanged = watchUnchanged(dir, file);
    assert.deepEqual(await outcome(writeTags(file, fullRecord)),
      failure(io ? `Failed to open file: ${io}` : 'Failed to read audio file'));
    unchanged();
  });
}

test('writeTags on a file the process may read but not write fails with error 13', (t) =>
  assertRefusedUnprivileged(t, copyFixture(tempDir(t), 'mpeg/id3v23.mp3'), 'writeTags', [{ title: 'Not Allowed' }],
    'Failed to open file: Permission denied (os error 13)'));

test('writeTags on a full file system rejects, keeps the original and leaves no stray file', async (t) => {
  const fsys = smallFileSystem(t, 1 << 20);
  if (fsys.skip) return t.skip(fsys.skip);
  const file = copyFixture(fsys.path, 'mpeg/id3v23.mp3');
  fillUpTo(fsys.path, 64 << 10);
  const unchanged = watchUnchanged(fsys.path, file);
  const big = Buffer.concat([jpeg, Buffer.alloc(256 << 10, 0x5a)]);
  const result = await outcome(writeTags(file, { title: 'Too Big', image: { data: big, picType: 'CoverFront' } }));
  assert.deepEqual(result, failure('Failed to write audio to buffer: No space left on device (os error 28)'));
  unchanged();
});

test('writeTags through a symbolic link changes the target and keeps the link', async (t) => {
  const dir = tempDir(t);
  const target = copyFixture(dir, 'mpeg/id3v24.mp3');
  const link = path.join(dir, 'link.mp3');
  fs.symlinkSync('id3v24.mp3', link);
  await writeTags(link, { title: 'Through The Link' });
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.equal(fs.readlinkSync(link), 'id3v24.mp3');
  assert.equal((await readTags(target)).title, 'Through The Link');
  assert.deepEqual(mutagenDump(target).id3v2.frames.find((f) => f.id === 'TIT2').text, ['Through The Link']);
  assert.deepEqual(listing(dir), ['id3v24.mp3', 'link.mp3']);
});

test('writeTags on one of two hard links changes what both names hold', async (t) => {
  const dir = tempDir(t);
  const first = copyFixture(dir, 'mpeg/id3v24.mp3');
  const second = path.join(dir, 'second.mp3');
  fs.linkSync(first, second);
  await writeTags(second, { album: 'Linked Album' });
  assert.equal(fs.statSync(first).ino, fs.statSync(second).ino, 'still one file');
  assert.equal(fs.statSync(first).nlink, 2);
  assert.ok(fs.readFileSync(first).equals(fs.readFileSync(second)));
  assert.equal((await readTags(first)).album, 'Linked Album');
});

test('writeTags keeps the file\'s permission bits', async (t) => {
  const dir = tempDir(t);
  const file = copyFixture(dir, 'mpeg/id3v24.mp3');
  fs.chmodSync(file, 0o640);
  await writeTags(file, { title: 'Mode' });
  assert.equal(fs.statSync(file).mode & 0o777, 0o640);
});

// Two changes of one file at once: each takes effect, neither is lost.
const concurrentPairs = [
  { name: 'two writeTags with different fields',
    run: (file) => [writeTags(file, { title: 'Concurrent Title' }), writeTags(file, { album: 'Concurrent Album' })],
    check: (tags) => {
      assert.equal(tags.title, 'Concurrent Title');
      assert.equal(tags.album, 'Concurrent Album');
    } },
  { name: 'writeTags and writeCoverImageToFile',
    run: (file) => [writeTags(file, { genre: 'Concurrent Genre' }), writeCoverImageToFile(file, png)],
    check: (tags) => {
      assert.equal(tags.genre, 'Concurrent Genre');
      assert.ok(tags.image.data.equals(png));
    } },
];

for (const { name, run, check } of concurrentPairs) {
  test(`${name} on one file both take effect`, async (t) => {
    const dir = tempDir(t);
    for (let round = 0; round < 10; round++) {
      const file = copyFixture(dir, 'mpeg/id3v23.mp3', `round-${round}.mp3`);
      const before = fs.readFileSync(file);
      await Promise.all(run(file));
      check(await readTags(file));
      const now = mutagenDump(file);
      assert.deepEqual(now.id3v2.version, [2, 4, 0]);
      assertSameAudio(fs.readFileSync(file), before);
    }
    assert.equal(listing(dir).length, 10, 'no stray file');
  });
}
