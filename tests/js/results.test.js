'use strict';

// The JavaScript values that the promises resolve with: tag objects with
// their keys in record order, positions, pictures, Buffers, null and
// undefined.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const {
  readTagsFromBuffer, writeTagsToBuffer, clearTagsToBuffer, writeTags,
  readCoverImageFromBuffer, writeCoverImageToBuffer,
} = require('../..');
const { untaggedMp3, PNG_BYTES, tempDir } = require('./binding_helpers');

const audio = untaggedMp3();
const png = PNG_BYTES;
const jpeg = Buffer.from('ffd8ffe000104a464946000101', 'hex');

const recordOrder = ['title', 'artists', 'album', 'year', 'genre', 'track', 'albumArtists', 'comment', 'disc',
  'image', 'allImages'];
const pictureOrder = ['data', 'picType', 'mimeType', 'description'];

const inOrder = (object, order) => order.filter((key) => Object.hasOwn(object, key));

async function writeAndRead(tags, base = audio) {
  return readTagsFromBuffer(await writeTagsToBuffer(base, tags));
}

test('a full record reads back with every key, in record order', async () => {
  const read = await writeAndRead({
    title: 'Title', artists: ['A', 'B'], album: 'Album', year: 2023, genre: 'Jazz',
    track: { no: 3, of: 12 }, albumArtists: ['C'], comment: 'Comment', disc: { no: 1, of: 2 },
    allImages: [
      { data: jpeg, picType: 'CoverBack', mimeType: 'image/jpeg', description: 'back' },
      { data: png, picType: 'CoverFront', mimeType: 'image/png', description: 'front' },
    ],
  });
  assert.deepEqual(Object.keys(read), recordOrder);
  assert.equal(read.title, 'Title');
  assert.deepEqual(read.artists, ['A', 'B']);
  assert.equal(read.year, 2023);
  assert.deepEqual(read.track, { no: 3, of: 12 });
  assert.deepEqual(Object.keys(read.track), ['no', 'of']);
  assert.deepEqual(read.albumArtists, ['C']);
  assert.ok(Array.isArray(read.allImages));
  assert.deepEqual(read.allImages.map((picture) => picture.picType), ['CoverFront', 'CoverBack']);
  for (const picture of [read.image, ...read.allImages]) {
    assert.deepEqual(Object.keys(picture), inOrder(picture, pictureOrder));
    assert.ok(Buffer.isBuffer(picture.data));
  }
  assert.deepEqual(read.allImages[1].data, jpeg);

  // The same picture reaches JavaScript twice, as two separate objects.
  assert.deepEqual(read.image, read.allImages[0]);
  assert.notEqual(read.image, read.allImages[0]);
  assert.notEqual(read.image.data, read.allImages[0].data);
  assert.notEqual(read.image.data.buffer, read.allImages[0].data.buffer);
  read.image.data[0] ^= 0xff;
  assert.deepEqual(read.allImages[0].data, png);
});

test('a record with few fields gives only their keys, still in record order', async () => {
  const read = await writeAndRead({ title: 'T', year: 1999, disc: { no: 2 } });
  assert.deepEqual(Object.keys(read), inOrder(read, recordOrder));
  assert.deepEqual(inOrder(read, ['title', 'year', 'disc']), ['title', 'year', 'disc']);
  for (const absent of ['album', 'genre', 'track', 'comment', 'image', 'allImages']) {
    assert.equal(Object.hasOwn(read, absent), false, absent);
  }
});

test('a position holds only the parts that are present', async () => {
  const read = await writeAndRead({ track: { no: 7 }, disc: { no: 4294967295, of: 0 } });
  assert.deepEqual(Object.keys(read.track), ['no']);
  assert.equal(read.track.no, 7);
  assert.deepEqual(read.disc, { no: 4294967295, of: 0 });
  assert.deepEqual(Object.keys(read.disc), ['no', 'of']);
});

test('texts reach JavaScript whole', async () => {
  const texts = ['', 'plain', 'Ünïcødé ♫ \u{1F3B5}', 'long '.repeat(4000), 'café crème', '\u0080\u00ff',
    '\u0100', '日本語のタイトル', '\uFEFFa byte-order mark', 'in \uFEFF the middle', '\uFFFF\u{10FFFF}',
    'ÿ then Ā'];
  for (const title of texts) {
    const read = await writeAndRead({ title, album: title, artists: [`<${title}>`, 'x'] });
    assert.equal(read.title, title);
    assert.equal(read.album, title);
    assert.deepEqual(read.artists, [`<${title}>`, 'x']);
  }
  // A lone surrogate has no UTF-8 form: it is stored, and read, as U+FFFD.
  assert.equal((await writeAndRead({ title: 'a\uD800b' })).title, 'a\uFFFDb');
});

test('picture kinds come back by their names', async () => {
  const kinds = ['Icon', 'OtherIcon', 'Leaflet', 'Artist', 'PublisherLogo', 'Other'];
  const read = await writeAndRead({ allImages: kinds.map((picType) => ({ data: png, picType, mimeType: 'image/png' })) });
  assert.deepEqual(read.allImages.map((picture) => picture.picType), kinds);
  assert.equal(Object.hasOwn(read, 'image'), false);
});

test('a picture of zero bytes gives an empty Buffer, not null', async () => {
  const withEmpty = await writeTagsToBuffer(audio, { image: { data: Buffer.alloc(0), picType: 'CoverFront' } });
  const read = await readTagsFromBuffer(withEmpty);
  assert.ok(Buffer.isBuffer(read.image.data));
  assert.equal(read.image.data.length, 0);
  const cover = await readCoverImageFromBuffer(withEmpty);
  assert.ok(Buffer.isBuffer(cover));
  assert.equal(cover.length, 0);
});

test('a missing cover gives null, a present one a Buffer of its bytes', async () => {
  assert.equal(await readCoverImageFromBuffer(audio), null);
  const cover = await readCoverImageFromBuffer(await writeCoverImageToBuffer(audio, png));
  assert.ok(Buffer.isBuffer(cover));
  assert.deepEqual(cover, png);
});

test('byte results are new Buffers, never the caller\'s', async () => {
  const input = Buffer.from(audio);
  for (const output of [
    await writeTagsToBuffer(input, { title: 'x' }),
    await clearTagsToBuffer(input),
    await writeCoverImageToBuffer(input, png),
  ]) {
    assert.ok(Buffer.isBuffer(output));
    assert.notEqual(output, input);
    assert.notEqual(output.buffer, input.buffer);
    assert.ok(output.length > 0);
  }
  assert.deepEqual(input, audio);
});

test('a write to a file resolves with undefined', async (t) => {
  const file = path.join(tempDir(t), 'a.mp3');
  fs.writeFileSync(file, audio);
  assert.equal(await writeTags(file, { title: 'on disk' }), undefined);
});
