'use strict';

// How writeTagsToBuffer and writeTags read their tag record argument: the
// keys they look at, the order they read them in, what every JavaScript
// value converts to, and the error thrown, synchronously, for each value
// that does not convert.

const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');

const { writeTags, writeTagsToBuffer, readTags, readTagsFromBuffer } = require('../..');
const { untaggedMp3, PNG_BYTES } = require('./binding_helpers');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const audio = untaggedMp3();
const png = PNG_BYTES;

// The conversion is over once the call returns; the operation behind the
// promise is not what these tests look at, so its outcome is ignored.
function launch(tags) {
  const promise = writeTagsToBuffer(audio, tags);
  assert.ok(promise instanceof Promise);
  promise.catch(() => {});
}

async function writeAndRead(base, tags) {
  return readTagsFromBuffer(await writeTagsToBuffer(base, tags));
}

function id3Text(body) {
  const [encoding] = body;
  let rest = body.subarray(1);
  if (encoding === 0) return rest.toString('latin1');
  if (encoding === 3) return rest.toString('utf8');
  const littleEndian = encoding === 1 && rest[0] === 0xff && rest[1] === 0xfe;
  if (encoding === 1) rest = rest.subarray(2);
  const units = Buffer.from(rest.subarray(0, rest.length & ~1));
  return (littleEndian ? units : units.swap16()).toString('utf16le');
}

// The text of the first frame of the leading ID3v2 tag with one of the ids.
function frameText(bytes, ids) {
  const syncsafe = bytes[3] === 4;
  for (let at = 10; at + 10 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4);
    if (!/^[A-Z0-9]{4}$/.test(id)) break;
    const b = bytes.subarray(at + 4, at + 8);
    const size = syncsafe ? (b[0] << 21) | (b[1] << 14) | (b[2] << 7) | b[3] : b.readUInt32BE(0);
    if (ids.includes(id)) return id3Text(bytes.subarray(at + 10, at + 10 + size)).replace(/\0+$/, '');
    at += 10 + size;
  }
  return undefined;
}

function holeyArray(length) {
  const array = [];
  array.length = length;
  return array;
}

// Runs fn with a fresh Buffer of its own and tells whether that Buffer can
// be collected afterwards, i.e. whether no reference to it was kept.
async function collectedAfter(fn) {
  let weak;
  (() => {
    const buffer = Buffer.alloc(64, 1);
    weak = new WeakRef(buffer);
    fn(buffer);
  })();
  for (let round = 0; round < 20 && weak.deref() !== undefined; round++) {
    await new Promise((resolve) => setImmediate(resolve));
    gc();
  }
  return weak.deref() === undefined;
}

const text = (description) => `Failed to convert napi value \`${description}\` into a text`;
const unsigned = (type) => `Failed to convert napi value of type \`${type}\` into an unsigned 32-bit number`;
const picType = (inner) => `Failed to convert napi value into enum \`ApiAudioImageType\`. ${inner}`;
const picture = (fields) => ({ data: png, picType: 'CoverFront', ...fields });

const refusedRecords = [
  ['title null', { title: null }, 'StringExpected', `${text('Null')} on ApiAudioTags.title`],
  ['title a number', { title: 5 }, 'StringExpected', `${text('Number 5 ')} on ApiAudioTags.title`],
  ['album a fraction', { album: 2.5 }, 'StringExpected', `${text('Number 2.5 ')} on ApiAudioTags.album`],
  ['genre NaN', { genre: NaN }, 'StringExpected', `${text('Number NaN ')} on ApiAudioTags.genre`],
  ['comment a boolean', { comment: true }, 'StringExpected', `${text('Boolean true ')} on ApiAudioTags.comment`],
  ['title false', { title: false }, 'StringExpected', `${text('Boolean false ')} on ApiAudioTags.title`],
  ['title a symbol', { title: Symbol('s') }, 'StringExpected', `${text('Symbol')} on ApiAudioTags.title`],
  ['title a BigInt', { title: 5n }, 'StringExpected', `${text('Unknown')} on ApiAudioTags.title`],
  ['title an object', { title: { a: [1, 'x'] } }, 'StringExpected',
    `${text('Object {"a":[1,"x"]}')} on ApiAudioTags.title`],
  ['title an array', { title: [1, 2] }, 'StringExpected', `${text('Object [1,2]')} on ApiAudioTags.title`],
  ['title a Buffer', { title: Buffer.from('ab') }, 'StringExpected',
    `${text('Object {"type":"Buffer","data":[97,98]}')} on ApiAudioTags.title`],
  ['title a String wrapper', { title: new String('s') }, 'StringExpected',
    `${text('Object "s"')} on ApiAudioTags.title`],
  ['title a named function', { title: function named() {} }, 'StringExpected',
    `${text('function named(..) ')} on ApiAudioTags.title`],
  ['title an anonymous function', { title: (() => () => {})() }, 'StringExpected',
    `${text('function anonymous(..) ')} on ApiAudioTags.title`],
  ['title whose JSON text is undefined', { title: { toJSON: () => undefined } }, 'StringExpected',
    `${text('Undefined')} on ApiAudioTags.title`],

  ['year a numeric string', { year: '2023' }, 'NumberExpected', `${unsigned('String')} on ApiAudioTags.year`],
  ['year a BigInt', { year: 2023n }, 'NumberExpected', `${unsigned('Unknown')} on ApiAudioTags.year`],
  ['year null', { year: null }, 'NumberExpected', `${unsigned('Null')} on ApiAudioTags.year`],
  ['year a boolean', { year: true }, 'NumberExpected', `${unsigned('Boolean')} on ApiAudioTags.year`],
  ['year a symbol', { year: Symbol('y') }, 'NumberExpected', `${unsigned('Symbol')} on ApiAudioTags.year`],
  ['year a Number wrapper', { year: new Number(3) }, 'NumberExpected', `${unsigned('Object')} on ApiAudioTags.year`],
  ['year a function', { year: () => 1 }, 'NumberExpected', `${unsigned('Function')} on ApiAudioTags.year`],

  ['artists a string', { artists: 'A' }, 'InvalidArg', 'Given napi value is not an array on ApiAudioTags.artists'],
  ['albumArtists array-like', { albumArtists: { length: 1, 0: 'A' } }, 'InvalidArg',
    'Given napi value is not an array on ApiAudioTags.albumArtists'],
  ['artists a typed array', { artists: new Uint8Array(1) }, 'InvalidArg',
    'Given napi value is not an array on ApiAudioTags.artists'],
  ['artists with a number second', { artists: ['A', 1] }, 'StringExpected', `${text('Number 1 ')} on ApiAudioTags.artists`],
  ['artists starting with a hole', { artists: [, 'A'] }, 'StringExpected', `${text('Undefined')} on ApiAudioTags.artists`],
  ['artists of 2^32-1 holes', { artists: holeyArray(4294967295) }, 'StringExpected',
    `${text('Undefined')} on ApiAudioTags.artists`],

  ['track no a string', { track: { no: '1' } }, 'NumberExpected',
    `${unsigned('String')} on ApiPosition.no on ApiAudioTags.track`],
  ['disc of null', { disc: { of: null } }, 'NumberExpected', `${unsigned('Null')} on ApiPosition.of on ApiAudioTags.disc`],

  ['image an empty object', { image: {} }, 'InvalidArg', 'Missing field `data` on ApiAudioTags.image'],
  ['image with undefined data', { image: { data: undefined, picType: 'Other' } }, 'InvalidArg',
    'Missing field `data` on ApiAudioTags.image'],
  ['allImages picture without picType', { allImages: [{ data: png }] }, 'InvalidArg',
    'Missing field `picType` on ApiAudioTags.allImages'],
  ['allImages second picture without picType', { allImages: [picture(), { data: png }] }, 'InvalidArg',
    'Missing field `picType` on ApiAudioTags.allImages'],
  ['picType in lower camel case', { image: picture({ picType: 'coverFront' }) }, 'InvalidArg',
    'value `coverFront` does not match any variant of enum `ApiAudioImageType` on ApiImage.picType on ApiAudioTags.image'],
  ['picType with a trailing blank', { image: picture({ picType: 'CoverFront ' }) }, 'InvalidArg',
    'value `CoverFront ` does not match any variant of enum `ApiAudioImageType` on ApiImage.picType on ApiAudioTags.image'],
  ['picType a number', { image: picture({ picType: 2 }) }, 'StringExpected',
    `${picType(`StringExpected, ${text('Number 2 ')}`)} on ApiImage.picType on ApiAudioTags.image`],
  ['picType null', { allImages: [picture({ picType: null })] }, 'StringExpected',
    `${picType(`StringExpected, ${text('Null')}`)} on ApiImage.picType on ApiAudioTags.allImages`],
  ['data a string', { image: picture({ data: 'x' }) }, 'InvalidArg',
    'Failed to create reference from Buffer on ApiImage.data on ApiAudioTags.image'],
  ['data null', { image: picture({ data: null }) }, 'InvalidArg',
    'Failed to create reference from Buffer on ApiImage.data on ApiAudioTags.image'],
  ['data a plain object', { image: picture({ data: {} }) }, 'InvalidArg',
    'Failed to get Buffer pointer and length on ApiImage.data on ApiAudioTags.image'],
  ['data an ArrayBuffer', { image: picture({ data: new ArrayBuffer(4) }) }, 'InvalidArg',
    'Failed to get Buffer pointer and length on ApiImage.data on ApiAudioTags.image'],
  ['mimeType a number', { image: picture({ mimeType: 4 }) }, 'StringExpected',
    `${text('Number 4 ')} on ApiImage.mimeType on ApiAudioTags.image`],
  ['description an object', { allImages: [picture({ description: {} })] }, 'StringExpected',
    `${text('Object {}')} on ApiImage.description on ApiAudioTags.allImages`],
  ['allImages null', { allImages: null }, 'InvalidArg', 'Given napi value is not an array on ApiAudioTags.allImages'],
  ['image valid but allImages a string', { image: picture(), allImages: 'x' }, 'InvalidArg',
    'Given napi value is not an array on ApiAudioTags.allImages'],
];

test('a record that does not convert throws its code and message synchronously', async (t) => {
  for (const [name, tags, code, message] of refusedRecords) {
    await t.test(name, () => {
      for (const call of [() => writeTagsToBuffer(audio, tags), () => writeTags('/nonexistent/a.mp3', tags)]) {
        assert.throws(call, (error) => {
          assert.ok(error instanceof Error);
          assert.deepEqual({ code: error.code, message: error.message }, { code, message });
          return true;
        });
      }
    });
  }
});

test('a failed property read throws the engine\'s own TypeError', async (t) => {
  const cases = [
    ['tags null', [audio, null]],
    ['tags undefined', [audio, undefined]],
    ['tags missing', [audio]],
    ['track null', [audio, { track: null }]],
    ['disc null', [audio, { disc: null }]],
    ['image null', [audio, { image: null }]],
    ['allImages holding null', [audio, { allImages: [null] }]],
    ['allImages holding a hole', [audio, { allImages: [, picture()] }]],
    ['allImages of 2^32-1 holes', [audio, { allImages: holeyArray(4294967295) }]],
  ];
  for (const [name, args] of cases) {
    await t.test(name, () => {
      assert.throws(() => writeTagsToBuffer(...args), (error) => {
        assert.ok(error instanceof TypeError);
        assert.equal(error.code, undefined);
        return true;
      });
    });
  }
});

test('a value description that throws delivers the thrown value', () => {
  const thrown = new RangeError('no JSON for this one');
  assert.throws(() => launch({ title: { toJSON() { throw thrown; } } }), (error) => error === thrown);
  assert.throws(() => launch({ image: picture({ picType: { toJSON() { throw thrown; } } }) }),
    (error) => error === thrown);

  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => launch({ album: cyclic }), (error) => error instanceof TypeError && /circular/i.test(error.message));
  assert.throws(() => launch({ genre: { n: 1n } }), (error) => error instanceof TypeError && /BigInt/.test(error.message));
});

test('a throwing getter stops the conversion with its own exception', () => {
  const thrown = new Error('getter');
  const later = [];
  const tags = {
    title: 'fine',
    get album() { throw thrown; },
    get year() { later.push('year'); return 1; },
    get image() { later.push('image'); return picture(); },
  };
  assert.throws(() => writeTagsToBuffer(audio, tags), (error) => error === thrown);
  assert.deepEqual(later, []);

  const nested = { track: { get of() { throw thrown; } } };
  assert.throws(() => writeTagsToBuffer(audio, nested), (error) => error === thrown);
});

test('keys are read once each, in record order, nested keys in their parent\'s place', () => {
  const reads = [];
  const watched = (prefix, fields) => {
    const object = {};
    for (const [key, value] of Object.entries(fields)) {
      Object.defineProperty(object, key, {
        enumerable: true,
        get() { reads.push(prefix + key); return value; },
      });
    }
    return object;
  };
  const image = (prefix) => watched(prefix, { data: png, picType: 'Other', mimeType: 'image/png', description: 'd' });
  launch(watched('', {
    title: 't', artists: ['a'], album: 'al', year: 1, genre: 'g',
    track: watched('track.', { no: 1, of: 2 }),
    albumArtists: ['aa'], comment: 'c',
    disc: watched('disc.', { no: 1, of: 1 }),
    image: image('image.'),
    allImages: [image('allImages[0].'), image('allImages[1].')],
    unrelated: 'never read',
  }));
  const picture = (prefix) => ['data', 'picType', 'mimeType', 'description'].map((key) => prefix + key);
  assert.deepEqual(reads, [
    'title', 'artists', 'album', 'year', 'genre', 'track', 'track.no', 'track.of', 'albumArtists', 'comment',
    'disc', 'disc.no', 'disc.of', 'image', ...picture('image.'), 'allImages',
    ...picture('allImages[0].'), ...picture('allImages[1].'),
  ]);
});

test('records that convert launch the operation instead of throwing', () => {
  const accepted = [
    {}, { titel: 'x', Title: 'y' }, 5, 'tags', true, Symbol('s'), [], () => {},
    { title: undefined, artists: undefined, image: undefined },
    { title: '', artists: [], albumArtists: [], allImages: [] },
    { track: 5, disc: '3' }, { track: true, disc: {} },
    { year: -1 }, { year: 2023.9 }, { year: NaN }, { year: 1e20 }, { year: -Infinity },
    { image: picture({ data: new Uint8Array([1, 2, 3]) }) },
    { image: picture({ data: Buffer.alloc(0), picType: 'Other' }) },
    { allImages: [picture({ picType: 'Icon' }), picture({ picType: 'PublisherLogo', mimeType: 'image/png', description: '' })] },
  ];
  for (const tags of accepted) launch(tags);
});

test('path arguments convert before the record and fail with the text error', () => {
  let recordRead = false;
  const tags = { get title() { recordRead = true; return 't'; } };
  assert.throws(() => writeTags(123, tags), {
    code: 'StringExpected',
    message: text('Number 123 '),
  });
  assert.equal(recordRead, false);
  assert.throws(() => readTags(), { code: 'StringExpected', message: text('Undefined') });
  assert.throws(() => readTags(Buffer.from('a.mp3')), {
    code: 'StringExpected',
    message: text('Object {"type":"Buffer","data":[97,46,109,112,51]}'),
  });
});

test('a failed conversion keeps no reference to the Buffers it took', async (t) => {
  const cases = [
    ['picture without picType', (data) => ({ allImages: [{ data }] })],
    ['valid picture then one without picType', (data) => ({ allImages: [picture(), { data }] })],
    ['a valid picture, then allImages a string', (data) => ({ image: picture({ data }), allImages: 'x' })],
    ['picture whose mimeType is a number', (data) => ({ image: picture({ data, mimeType: 1 }) })],
    ['picture whose description getter throws', (data) => ({ image: { data, picType: 'Other', get description() { throw new Error('x'); } } })],
    ['data a plain object', () => ({ image: picture({ data: {} }) })],
  ];
  for (const [name, record] of cases) {
    await t.test(name, async () => {
      let usedObject;
      const released = await collectedAfter((buffer) => {
        const tags = record(buffer);
        if (name === 'data a plain object') usedObject = new WeakRef(tags.image.data);
        assert.throws(() => writeTagsToBuffer(audio, tags));
      });
      assert.ok(released);
      if (usedObject) assert.equal(usedObject.deref(), undefined);
    });
  }
});

test('converted values reach the tag that is written', async (t) => {
  const base = await writeTagsToBuffer(audio, { title: 'kept', album: 'kept too', track: { no: 4, of: 9 } });
  const baseTags = await readTagsFromBuffer(base);
  assert.equal(baseTags.title, 'kept');

  await t.test('records without any known key change nothing', async () => {
    for (const tags of [{}, { titel: 'x' }, { Title: 'x' }, 5, 'title', true, { title: undefined }]) {
      assert.deepEqual(await writeAndRead(base, tags), baseTags);
    }
  });

  await t.test('a title inherited from the prototype is read', async () => {
    const read = await writeAndRead(base, Object.create({ title: 'inherited' }));
    assert.equal(read.title, 'inherited');
  });

  await t.test('a whole string is copied, any character included', async () => {
    const title = 'Ünïcødé \u{1F3B5} ' + 'x'.repeat(5000);
    assert.equal((await writeAndRead(base, { title })).title, title);
    assert.equal((await writeAndRead(base, { title: 'lone \ud800 half' })).title, 'lone \ufffd half');
  });

  await t.test('numbers convert by ToUint32', async () => {
    const cases = [[-1, 4294967295], [2.9, 2], [-2.9, 4294967294], [NaN, 0], [Infinity, 0],
      [4294967296, 0], [1e20, 1661992960], [4294967295, 4294967295]];
    for (const [given, stored] of cases) {
      const read = await writeAndRead(base, { track: { no: given } });
      assert.deepEqual(read.track, { no: stored, of: 9 }, `track.no ${given}`);
    }
    const years = [[-1, '4294967295'], [2023.9, '2023'], [NaN, '0'], [1e20, '1661992960']];
    for (const [given, stored] of years) {
      const written = await writeTagsToBuffer(base, { year: given });
      assert.equal(frameText(written, ['TDRC', 'TYER']), stored, `year ${given}`);
    }
  });

  await t.test('a position given as a primitive is present with both parts absent', async () => {
    assert.deepEqual((await writeAndRead(base, { track: 5 })).track, baseTags.track);
    assert.deepEqual((await writeAndRead(base, { track: { of: 12 } })).track, { no: 4, of: 12 });
  });

  await t.test('an empty allImages is a present list, unlike an absent one', async () => {
    const withPicture = await writeTagsToBuffer(base, { image: picture() });
    assert.equal((await readTagsFromBuffer(withPicture)).allImages.length, 1);
    const kept = await writeAndRead(withPicture, { allImages: undefined });
    assert.deepEqual(kept.allImages.map((image) => image.picType), ['CoverFront']);
    const emptied = await writeAndRead(withPicture, { allImages: [] });
    assert.equal(Object.hasOwn(emptied, 'allImages'), false);
    assert.equal(Object.hasOwn(emptied, 'image'), false);
    assert.equal(emptied.title, 'kept');
  });

  await t.test('picture bytes come from any Buffer or typed array', async () => {
    const data = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 7, 7]);
    const read = await writeAndRead(base, { allImages: [{ data, picType: 'CoverFront', mimeType: 'image/png' }] });
    assert.deepEqual([...read.allImages[0].data], [...data]);
    assert.equal(read.allImages[0].picType, 'CoverFront');
  });
});
