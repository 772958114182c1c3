'use strict';
// Calls from JavaScript: what each call resolves with, what it throws at
// once, what it rejects with, and how calls behave in numbers and over time.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const addon = require('../../index.js');
const {
  taggedMp3, untaggedMp3, PNG_BYTES, tempDir, makeBlockingFile, releaseBlockingFile, runChild, ADDON_ENTRY,
} = require('./binding_helpers.js');

const EXPECTED_TAGS = {
  title: 'Blue in Green',
  artists: ['Miles Davis', 'Bill Evans'],
  album: 'Kind of Blue',
  year: 1959,
  track: { no: 3, of: 5 },
  albumArtists: [],
  image: { data: PNG_BYTES, picType: 'CoverFront', mimeType: 'image/png', description: 'front' },
  allImages: [
    { data: PNG_BYTES, picType: 'CoverFront', mimeType: 'image/png', description: 'front' },
  ],
};

function writeTemp(t, name, bytes) {
  const file = path.join(tempDir(t), name);
  fs.writeFileSync(file, bytes);
  return file;
}

test('readTags and readTagsFromBuffer resolve with the same record', async (t) => {
  const bytes = taggedMp3();
  const file = writeTemp(t, 'tagged.mp3', bytes);
  assert.deepEqual(await addon.readTags(file), EXPECTED_TAGS);
  assert.deepEqual(await addon.readTagsFromBuffer(bytes), EXPECTED_TAGS);
});

test('the record holds the picture twice as distinct objects over distinct Buffers', async () => {
  const tags = await addon.readTagsFromBuffer(taggedMp3());
  assert.notEqual(tags.image, tags.allImages[0]);
  assert.notEqual(tags.image.data, tags.allImages[0].data);
  assert.notEqual(tags.image.data.buffer, tags.allImages[0].data.buffer);
  tags.image.data[0] = 0;
  assert.equal(tags.allImages[0].data[0], 0x89);
});

test('a file without tags resolves with an object without properties', async (t) => {
  assert.deepEqual(Object.keys(await addon.readTagsFromBuffer(untaggedMp3())), []);
  assert.deepEqual(Object.keys(await addon.readTags(writeTemp(t, 'bare.mp3', untaggedMp3()))), []);
});

test('the caller\'s Buffer is never changed', async () => {
  const bytes = taggedMp3();
  const original = Buffer.from(bytes);
  assert.deepEqual(await addon.readTagsFromBuffer(bytes), EXPECTED_TAGS);
  assert.deepEqual(bytes, original);

  const written = await addon.writeTagsToBuffer(bytes, { title: 'Other' });
  assert.deepEqual(bytes, original);
  assert.notEqual(written, bytes);
});

test('a detached Buffer after the call does not disturb it', async () => {
  const bytes = taggedMp3();
  const view = new Uint8Array(new ArrayBuffer(bytes.length));
  view.set(bytes);
  const reading = addon.readTagsFromBuffer(view);
  structuredClone(view.buffer, { transfer: [view.buffer] });
  assert.equal(view.byteLength, 0);
  assert.equal((await reading).title, 'Blue in Green');
});

test('any array-buffer view is taken as a Buffer', async () => {
  const bytes = taggedMp3();
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
  assert.deepEqual(await addon.readTagsFromBuffer(view), EXPECTED_TAGS);
  const dataView = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  assert.deepEqual(await addon.readTagsFromBuffer(dataView), EXPECTED_TAGS);
});

test('arguments past the export\'s count and the receiver are ignored', async (t) => {
  const file = writeTemp(t, 'tagged.mp3', taggedMp3());
  assert.deepEqual(await addon.readTags.call({ not: 'used' }, file, 'extra', 7), EXPECTED_TAGS);
  assert.deepEqual(await addon.readTagsFromBuffer.call(null, taggedMp3(), {}), EXPECTED_TAGS);
});

test('bad arguments throw at once, with no promise made', () => {
  const bytes = taggedMp3();
  const cases = [
    ['readTags()', () => addon.readTags(), 'StringExpected'],
    ['readTags(42)', () => addon.readTags(42), 'StringExpected'],
    ['clearTags(null)', () => addon.clearTags(null), 'StringExpected'],
    ['readCoverImageFromFile(Buffer)', () => addon.readCoverImageFromFile(bytes), 'StringExpected'],
    ['readTagsFromBuffer("x")', () => addon.readTagsFromBuffer('x'), 'InvalidArg',
      'Failed to create reference from Buffer'],
    ['readTagsFromBuffer()', () => addon.readTagsFromBuffer(), 'InvalidArg',
      'Failed to create reference from Buffer'],
    ['readTagsFromBuffer(null)', () => addon.readTagsFromBuffer(null), 'InvalidArg',
      'Failed to create reference from Buffer'],
    ['readTagsFromBuffer(5)', () => addon.readTagsFromBuffer(5), 'InvalidArg',
      'Failed to create reference from Buffer'],
    ['readTagsFromBuffer({})', () => addon.readTagsFromBuffer({}), 'InvalidArg',
      'Failed to get Buffer pointer and length'],
    ['readTagsFromBuffer([])', () => addon.readTagsFromBuffer([1, 2]), 'InvalidArg',
      'Failed to get Buffer pointer and length'],
    ['clearTagsToBuffer(ArrayBuffer)', () => addon.clearTagsToBuffer(new ArrayBuffer(8)),
      'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['writeCoverImageToBuffer(Buffer, 5)', () => addon.writeCoverImageToBuffer(bytes, 5),
      'InvalidArg', 'Failed to create reference from Buffer'],
    ['writeCoverImageToFile("a.mp3", {})', () => addon.writeCoverImageToFile('a.mp3', {}),
      'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['writeTags(1, {})', () => addon.writeTags(1, {}), 'StringExpected'],
  ];
  for (const [name, call, code, message] of cases) {
    let returned;
    assert.throws(() => { returned = call(); }, (error) => {
      assert.ok(error instanceof Error, name);
      assert.equal(error.code, code, name);
      if (message !== undefined) assert.equal(error.message, message, name);
      assert.equal(Object.hasOwn(error, 'cause'), false, name);
      return true;
    }, name);
    assert.equal(returned, undefined, name);
  }
});

test('an exception raised while converting reaches the caller itself', () => {
  // A missing tag record: the engine's own TypeError, with no code of ours.
  assert.throws(() => addon.writeTagsToBuffer(taggedMp3(), undefined), (error) => {
    assert.ok(error instanceof TypeError);
    assert.equal(error.code, undefined);
    return true;
  });
  const thrown = new RangeError('from a getter');
  const record = { get title() { throw thrown; } };
  assert.throws(() => addon.writeTagsToBuffer(taggedMp3(), record), (error) => error === thrown);
});

test('a value thrown while describing a bad argument is reported by its kind', () => {
  const throwing = (value) => ({ toJSON() { throw value; } });

  // An Error object is thrown on unchanged.
  const error = new SyntaxError('no JSON for you');
  assert.throws(() => addon.readTags(throwing(error)), (e) => e === error);

  // Another object becomes an Error with its string form and its cause.
  const cause = { why: 'because' };
  const odd = { cause, toString: () => 'an odd object' };
  assert.throws(() => addon.readTags(throwing(odd)), (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, 'an odd object');
    assert.equal(e.cause, cause);
    return true;
  });

  // A cause that cannot be held is reported as such.
  assert.throws(() => addon.readTags(throwing({ cause: 42, toString: () => 'x' })), (e) => {
    assert.equal(e.message, 'x');
    assert.ok(e.cause instanceof Error);
    assert.equal(e.cause.code, 'InvalidArg');
    assert.equal(e.cause.message, 'Create Error reference failed');
    return true;
  });

  // A primitive cannot be held at all.
  for (const primitive of [7, 'text', true, undefined, null]) {
    assert.throws(() => addon.readTags(throwing(primitive)), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'InvalidArg');
      assert.equal(e.message, 'Create Error reference failed');
      return true;
    }, String(primitive));
  }

  // A cause chain that loops back does not hang the call.
  const looping = { toString: () => 'loop' };
  looping.cause = looping;
  assert.throws(() => addon.readTags(throwing(looping)), (e) => {
    assert.equal(e.message, 'loop');
    assert.equal(e.cause, looping);
    return true;
  });
});

test('failed operations reject with GenericFailure and the failure text', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['a missing file', () => addon.readTags(path.join(dir, 'missing.mp3')),
      'Failed to open file: No such file or directory (os error 2)'],
    ['a directory', () => addon.readTags(dir), 'Failed to guess file type'],
    ['an empty Buffer', () => addon.readTagsFromBuffer(Buffer.alloc(0)),
      'Failed to read audio file'],
    ['bytes of no audio format', () => addon.readCoverImageFromBuffer(Buffer.from('plain text')),
      'Failed to read audio file'],
    ['clearing a missing file', () => addon.clearTags(path.join(dir, 'missing.mp3')),
      'Failed to open file: No such file or directory (os error 2)'],
  ];
  for (const [name, call, message] of cases) {
    const promise = call();
    assert.ok(promise instanceof Promise, name);
    await assert.rejects(promise, (error) => {
      assert.ok(error instanceof Error, name);
      assert.equal(error.code, 'GenericFailure', name);
      assert.equal(error.message, message, name);
      assert.equal(Object.hasOwn(error, 'cause'), false, name);
      return true;
    }, name);
  }
});

test('each export resolves with its kind of value', async (t) => {
  const dir = tempDir(t);
  const bytes = taggedMp3();

  const written = await addon.writeTagsToBuffer(bytes, { title: 'New title' });
  assert.ok(Buffer.isBuffer(written));
  assert.equal((await addon.readTagsFromBuffer(written)).title, 'New title');

  const cleared = await addon.clearTagsToBuffer(bytes);
  assert.ok(Buffer.isBuffer(cleared) && cleared !== bytes);
  assert.deepEqual(Object.keys(await addon.readTagsFromBuffer(cleared)), []);

  assert.deepEqual(await addon.readCoverImageFromBuffer(bytes), PNG_BYTES);
  assert.equal(await addon.readCoverImageFromBuffer(untaggedMp3()), null);

  const covered = await addon.writeCoverImageToBuffer(untaggedMp3(), PNG_BYTES);
  assert.ok(Buffer.isBuffer(covered));
  assert.deepEqual(await addon.readCoverImageFromBuffer(covered), PNG_BYTES);

  const file = path.join(dir, 'song.mp3');
  fs.writeFileSync(file, untaggedMp3());
  assert.equal(await addon.readCoverImageFromFile(file), null);
  assert.equal(await addon.writeCoverImageToFile(file, PNG_BYTES), undefined);
  assert.deepEqual(await addon.readCoverImageFromFile(file), PNG_BYTES);
  assert.equal(await addon.writeTags(file, { album: 'An album' }), undefined);
  assert.equal((await addon.readTags(file)).album, 'An album');
  assert.equal(await addon.clearTags(file), undefined);
  assert.deepEqual(Object.keys(await addon.readTags(file)), []);
});

test('ten thousand calls in flight each settle once', async (t) => {
  const tagged = taggedMp3();
  const file = writeTemp(t, 'tagged.mp3', tagged);
  const missing = path.join(path.dirname(file), 'missing.mp3');
  const count = 10000;
  const settled = new Array(count).fill(0);
  const calls = [];
  for (let i = 0; i < count; ++i) {
    let promise;
    switch (i % 4) {
      case 0: promise = addon.readTagsFromBuffer(tagged); break;
      case 1: promise = addon.readTags(file); break;
      case 2: promise = addon.readTags(missing); break;
      default: promise = addon.readTagsFromBuffer(Buffer.alloc(0)); break;
    }
    calls.push(promise.then(
      (tags) => { settled[i] += 1; return tags.title; },
      (error) => { settled[i] += 1; return error.message; }));
  }
  const outcomes = await Promise.all(calls);
  assert.ok(settled.every((n) => n === 1));
  for (let i = 0; i < count; ++i) {
    const expected = [
      'Blue in Green', 'Blue in Green',
      'Failed to open file: No such file or directory (os error 2)', 'Failed to read audio file',
    ][i % 4];
    assert.equal(outcomes[i], expected, `call ${i}`);
  }
});

test('a quick call issued after a slow one settles first', async (t) => {
  const held = await makeBlockingFile(t, tempDir(t));
  const order = [];
  const slow = addon.readTags(held).then(() => order.push('slow'), () => order.push('slow'));
  const quick = addon.readTagsFromBuffer(taggedMp3()).then(() => order.push('quick'));
  await quick;
  assert.deepEqual(order, ['quick']);
  await releaseBlockingFile(held);
  await slow;
  assert.deepEqual(order, ['quick', 'slow']);
});

test('Buffers given to a call are not kept once it has thrown or settled', async () => {
  // In a child, so that its collector can be driven.
  const script = `
    const addon = require(${JSON.stringify(ADDON_ENTRY)});
    const collected = new Set();
    const registry = new FinalizationRegistry((name) => collected.add(name));
    function track(name, bytes) { registry.register(bytes, name); return bytes; }
    (async () => {
      const audio = Buffer.alloc(64 * 1024);
      try { addon.writeCoverImageToBuffer(track('thrown', Buffer.alloc(64 * 1024)), 5); } catch {}
      try { addon.readTagsFromBuffer(track('object', {})); } catch {}
      await addon.readTagsFromBuffer(track('settled', Buffer.alloc(64 * 1024))).catch(() => {});
      await addon.writeTagsToBuffer(Buffer.alloc(16),
        { image: { data: track('picture', Buffer.alloc(64 * 1024)), picType: 'Other' } })
        .catch(() => {});
      for (let i = 0; i < 20 && collected.size < 4; ++i) {
        globalThis.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      console.log([...collected].sort().join(','));
    })();
  `;
  const result = await runChild(script, { args: ['--expose-gc'] });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'object,picture,settled,thrown');
});
