'use strict';

// Reading and replacing the front cover of real MP3 and ADTS AAC files,
// by path and by Buffer, checked with mutagen: the bytes come back as
// written with the MIME type their content names, only the front cover
// changes, and failures leave the file as it was.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const audioTags = require('../..');

const {
  readCoverImageFromBuffer, writeCoverImageToBuffer, readCoverImageFromFile, writeCoverImageToFile,
} = audioTags;
const {
  readFixture, picture, tempDir, copyFixture, mutagenDump, tagWithMutagen, assertId3v24Layout, assertSameAudio,
  outcome, failure, listing, notAudio, refusedPaths, watchUnchanged,
} = require('./helpers/audio_files');
const { assertRefusedUnprivileged, smallFileSystem, fillUpTo } = require('./helpers/privileges');

const apics = (file) => mutagenDump(file).id3v2.frames.filter((f) => f.id === 'APIC');
const sha256 = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

// The MIME type a cover is stored with is the one its bytes name; bytes
// that name none, and no bytes at all, are stored as JPEG.
const pictureKinds = [
  { name: 'a PNG picture', data: picture('png-8x8.png'), mime: 'image/png' },
  { name: 'a JPEG picture', data: picture('jpeg-16x16.jpg'), mime: 'image/jpeg' },
  { name: 'a GIF picture', data: picture('gif-8x8.gif'), mime: 'image/gif' },
  { name: 'a BMP picture', data: picture('bmp-8x8.bmp'), mime: 'image/bmp' },
  { name: 'a TIFF picture', data: picture('tiff-8x8.tiff'), mime: 'image/tiff' },
  { name: 'a WebP picture', data: picture('webp-8x8.webp'), mime: 'image/webp' },
  { name: 'bytes of no known kind', data: Buffer.from('just some words, not a picture'), mime: 'image/jpeg' },
  { name: 'an empty picture', data: Buffer.alloc(0), mime: 'image/jpeg' },
];

for (const { name, data, mime } of pictureKinds) {
  test(`${name} written as the cover reads back as the same bytes, stored as ${mime}`, async (t) => {
    const file = copyFixture(tempDir(t), 'mpeg/id3v24.mp3');
    const original = fs.readFileSync(file);

    assert.equal(await writeCoverImageToFile(file, data), undefined);
    const written = fs.readFileSync(file);
    assert.ok((await writeCoverImageToBuffer(original, data)).equals(written),
      'writeCoverImageToBuffer gives the bytes that writeCoverImageToFile leaves in the file');

    for (const cover of [await readCoverImageFromFile(file), await readCoverImageFromBuffer(written)]) {
      assert.ok(Buffer.isBuffer(cover), 'a Buffer, not null');
      assert.ok(cover.equals(data));
    }
    assert.deepEqual(apics(file).map(({ type, mime: m, desc, sha256: digest }) => ({ type, mime: m, desc, digest })),
      [{ type: 3, mime, desc: '', digest: sha256(data) }]);
  });
}

// Writing a cover into files of every layout: the cover goes first, every
// other frame and tag stays as it was, the audio is untouched.
for (const relative of ['mpeg/no-tags.mp3', 'mpeg/id3v23.mp3', 'mpeg/id3v22.mp3', 'mpeg/id3v2-ape-id3v1.mp3',
  'mpeg/ape-only.mp3', 'mpeg/id3v1-only.mp3', 'aac/no-tags.aac', 'aac/id3v24.aac', 'aac/id3v1.aac']) {
  test(`a cover written into ${relative} changes only the front cover`, async (t) => {
    const dir = tempDir(t);
    const file = copyFixture(dir, relative);
    const before = fs.readFileSync(file);
    const was = mutagenDump(file);
    const cover = picture('jpeg-16x16.jpg');

    await writeCoverImageToFile(file, cover);
    const written = fs.readFileSync(file);
    const now = mutagenDump(file);

    const others = (dump) => (dump.id3v2 ? dump.id3v2.frames : [])
      .filter((f) => !(f.id === 'APIC' && f.type === 3))
      .map(({ encoding, text, genres, ...rest }) => ({ ...rest, text: genres || text }))
      .map((f) => (f.id === 'TYER' ? { ...f, id: 'TDRC', hashkey: 'TDRC' } : f));
    assert.deepEqual(others(now), others(was));
    const front = now.id3v2.frames.filter((f) => f.id === 'APIC' && f.type === 3);
    assert.deepEqual(front.map((f) => [f.mime, f.sha256]), [['image/jpeg', sha256(cover)]]);
    assert.deepEqual(now.apev2, was.apev2);
    assert.deepEqual(now.id3v1, was.id3v1);
    assert.ok((await readCoverImageFromFile(file)).equals(cover));
    assertSameAudio(written, before);
    assertId3v24Layout(written);
    assert.deepEqual(listing(dir), [path.basename(relative)]);
  });
}

test('of two front covers the first is read', async () => {
  const bytes = readFixture('mpeg/pictures.mp3');
  const first = picture('png-32x32.png');
  assert.ok((await readCoverImageFromBuffer(bytes)).equals(first));
  assert.ok((await readCoverImageFromFile(path.join(__dirname, '..', 'fixtures', 'mpeg', 'pictures.mp3')))
    .equals(first));
});

// ID3v2 allows one APIC frame per description, so a writer may set apart
// two empty descriptions (the new cover's and the "other" picture's):
// descriptions are compared without surrounding blanks.
const pictureKey = (f) => [f.type, f.desc.trim(), f.sha256];

test('writing the same cover twice leaves one front cover, before the other pictures', async (t) => {
  const file = copyFixture(tempDir(t), 'mpeg/pictures.mp3');
  const cover = picture('bmp-8x8.bmp');
  const others = apics(file).filter((f) => f.type !== 3).map(pictureKey);
  assert.deepEqual(others.map(([type]) => type), [4, 0, 8], 'back, other, artist');

  await writeCoverImageToFile(file, cover);
  const once = fs.readFileSync(file);
  await writeCoverImageToFile(file, cover);
  assert.ok(fs.readFileSync(file).equals(once), 'the second write changes nothing more');

  const now = apics(file);
  assert.deepEqual(now.map(pictureKey),
    [[3, '', sha256(cover)], ...others]);
  assert.ok((await readCoverImageFromFile(file)).equals(cover));
});

// A cover is the front cover of the primary tag only: other pictures, and
// a front cover in another tag, read as no cover.
const noCover = [
  { name: 'a back cover alone', make: (file) => tagWithMutagen(file,
    't = ID3()\nt.add(APIC(encoding=3, mime="image/png", type=4, desc="back", data=b"\\x89PNG back"))\n'
    + 't.save(path, v2_version=4)') },
  { name: 'a back cover and an artist picture', make: (file) => tagWithMutagen(file,
    't = ID3()\nt.add(APIC(encoding=3, mime="image/png", type=4, desc="back", data=b"\\x89PNG back"))\n'
    + 't.add(APIC(encoding=3, mime="image/png", type=8, desc="artist", data=b"\\x89PNG artist"))\n'
    + 't.save(path, v2_version=4)') },
  { name: 'a front cover only in the APE tag', relative: 'mpeg/ape-only.mp3' },
  { name: 'no tag at all', relative: 'aac/no-tags.aac' },
];

for (const { name, make, relative = 'mpeg/no-tags.mp3' } of noCover) {
  test(`${name} reads as null`, async (t) => {
    const file = copyFixture(tempDir(t), relative);
    if (make) make(file);
    assert.equal(await readCoverImageFromFile(file), null);
    assert.equal(await readCoverImageFromBuffer(fs.readFileSync(file)), null);
  });
}

test('the caller\'s Buffers stay as they were and every result is a new Buffer', async () => {
  const audio = readFixture('mpeg/id3v23.mp3');
  const cover = picture('png-8x8.png');
  const [audioCopy, coverCopy] = [Buffer.from(audio), Buffer.from(cover)];

  const written = await writeCoverImageToBuffer(audio, cover);
  assert.ok(audio.equals(audioCopy) && cover.equals(coverCopy), 'both arguments hold their old bytes');
  for (const argument of [audio, cover]) {
    assert.notEqual(written, argument);
    assert.notEqual(written.buffer, argument.buffer);
  }

  const first = await readCoverImageFromBuffer(written);
  const second = await readCoverImageFromBuffer(written);
  assert.ok(first.equals(cover) && second.equals(cover));
  assert.notEqual(first, second);
  assert.notEqual(first.buffer, written.buffer, 'the cover shares no memory with the audio argument');
  first.fill(0);
  assert.ok(second.equals(cover), 'results do not share memory');
  assert.ok((await readCoverImageFromBuffer(written)).equals(cover), 'nor with what is read next');
});

for (const { name, bytes } of [
  { name: 'an empty Buffer', bytes: Buffer.alloc(0) },
  { name: 'text', bytes: notAudio },
]) {
  test(`the Buffer forms on ${name} reject`, async () => {
    assert.deepEqual(await outcome(readCoverImageFromBuffer(bytes)), failure('Failed to read audio file'));
    assert.deepEqual(await outcome(writeCoverImageToBuffer(bytes, picture('png-8x8.png'))),
      failure('Failed to write cover image to buffer: Failed to read audio file'));
  });
}

// Failures of the path forms leave the file and its directory exactly as
// they were: the file is read whole before anything else happens.
for (const { name, make, io } of refusedPaths) {
  test(`the path forms on ${name} reject and change nothing`, async (t) => {
    const dir = tempDir(t);
    const file = make(dir);
    const unchanged = watchUnchanged(dir, file);
    assert.deepEqual(await outcome(readCoverImageFromFile(file)),
      failure(io ? `Failed to read file: ${io}` : 'Failed to read audio file'));
    assert.deepEqual(await outcome(writeCoverImageToFile(file, picture('png-8x8.png'))),
      failure(io ? `Failed to read file: ${io}` : 'Failed to write cover image to buffer: Failed to read audio file'));
    unchanged();
  });
}

test('writeCoverImageToFile on a file the process may read but not write fails with error 13', (t) =>
  assertRefusedUnprivileged(t, copyFixture(tempDir(t), 'mpeg/id3v24.mp3'), 'writeCoverImageToFile',
    [picture('png-8x8.png')], 'Failed to write file: Permission denied (os error 13)'));

test('writeCoverImageToFile on a full file system rejects, keeps the original and leaves no stray file', async (t) => {
  const fsys = smallFileSystem(t, 1 << 20);
  if (fsys.skip) return t.skip(fsys.skip);
  const file = copyFixture(fsys.path, 'mpeg/id3v24.mp3');
  fillUpTo(fsys.path, 64 << 10);
  const unchanged = watchUnchanged(fsys.path, file);
  const big = Buffer.concat([picture('png-8x8.png'), Buffer.alloc(256 << 10, 0x33)]);
  assert.deepEqual(await outcome(writeCoverImageToFile(file, big)),
    failure('Failed to write file: No space left on device (os error 28)'));
  unchanged();
});

test('writeCoverImageToFile through a symbolic link changes the target and keeps the link', async (t) => {
  const dir = tempDir(t);
  const target = copyFixture(dir, 'aac/id3v24.aac');
  const link = path.join(dir, 'cover-link.aac');
  fs.symlinkSync('id3v24.aac', link);
  const cover = picture('gif-8x8.gif');
  await writeCoverImageToFile(link, cover);
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.ok((await readCoverImageFromFile(target)).equals(cover));
  assert.deepEqual(listing(dir), ['cover-link.aac', 'id3v24.aac']);
});
