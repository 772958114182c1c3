'use strict';

// MP4 beyond the battery's rows: what ffprobe and mutagen see after each
// kind of save, files that get their udta/meta/ilst made, the item atoms we
// do not map coming back byte for byte, the cover kept as players show it,
// pictures that an item list cannot hold, and where the item list goes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const tags = require('../..');
const {
  picture, tempDir, copyFixture, mutagenDump, decodedMd5, ffprobe,
} = require('./helpers/audio_files');
const layout = require('./helpers/mp4_layout');

// The covr data atoms' types and lengths, from the file's own bytes (mutagen
// reads every type but PNG as JPEG).
const coverData = (file) => layout.ilstItems(fs.readFileSync(file)).filter((i) => i.type === 'covr')
  .flatMap((i) => layout.dataAtoms(i.bytes)).map((d) => [d.type, d.value.length]);
const mp4Items = (file) => new Map((mutagenDump(file).mp4 || []).map((item) => [item.key, item.values]));
const sameSamples = (after, before) => {
  const a = layout.samples(after);
  const b = layout.samples(before);
  assert.ok(b.length > 0, 'the original has samples');
  assert.equal(a.length, b.length, 'as many chunks and runs as before');
  a.forEach((chunk, i) => assert.ok(chunk.equals(b[i]), `chunk ${i} holds its samples where its offset says`));
};

const record = {
  title: 'Written Title',
  artists: ['First', 'Second'],
  album: 'Written Album',
  year: 1999,
  genre: 'Blues',
  track: { no: 4, of: 9 },
  disc: { no: 2, of: 3 },
  albumArtists: ['The Band'],
  comment: 'Written comment',
};

const saves = [
  { name: 'writeTags', save: (file) => tags.writeTags(file, record) },
  {
    name: 'writeTagsToBuffer',
    save: async (file) => fs.writeFileSync(file, await tags.writeTagsToBuffer(fs.readFileSync(file), record)),
  },
];

const fixtures = ['mp4/aac-faststart.m4a', 'mp4/aac-moov-last.m4a', 'mp4/alac-faststart.m4a',
  'mp4/aac-no-udta-faststart.m4a', 'mp4/aac-no-udta-moov-last.m4a', 'mp4/two-tracks-faststart.m4a',
  'mp4/aac-fragmented.m4a', 'mp4/aac-co64-faststart.m4a', 'mp4/aac-64bit-sizes-faststart.m4a'];

for (const fixture of fixtures) {
  for (const { name, save } of saves) {
    test(`${fixture}: after ${name}, ffprobe and mutagen see the values and the samples are where they were`,
      async (t) => {
        const file = copyFixture(tempDir(t), fixture);
        const before = fs.readFileSync(file);
        const md5 = decodedMd5(file);
        await save(file);
        const after = fs.readFileSync(file);
        sameSamples(after, before);
        assert.equal(decodedMd5(file), md5, 'ffmpeg decodes the same audio');
        const probed = ffprobe(file).tags;
        assert.equal(probed.title, 'Written Title');
        assert.equal(probed.album, 'Written Album');
        assert.equal(probed.date, '1999');
        assert.equal(probed.genre, 'Blues');
        assert.equal(probed.track, '4/9');
        assert.equal(probed.disc, '2/3');
        assert.equal(probed.album_artist, 'The Band');
        assert.equal(probed.comment, 'Written comment');
        const items = mp4Items(file);
        assert.deepEqual(items.get('\u00a9ART'), ['First']);
        assert.deepEqual(items.get('----:com.apple.iTunes:ARTISTS'), [{ format: 1, text: 'First, Second' }]);
        assert.deepEqual(items.get('trkn'), [[4, 9]]);
        assert.deepEqual(items.get('disk'), [[2, 3]]);
        assert.equal(layout.metaHandler(after), 'mdir', 'the meta names its handler "mdir"');
        const top = layout.tree(after);
        assert.equal(top[top.length - 1].end, after.length, 'the atoms fill the file');
      });
  }

  test(`${fixture}: clear leaves no item list, the same audio and the samples where they were`, async (t) => {
    const file = copyFixture(tempDir(t), fixture);
    const before = fs.readFileSync(file);
    const md5 = decodedMd5(file);
    await tags.clearTags(file);
    const after = fs.readFileSync(file);
    assert.equal(layout.ilstItems(after), null, 'no ilst');
    assert.equal(mutagenDump(file).mp4, null, 'mutagen finds no item list');
    sameSamples(after, before);
    assert.equal(decodedMd5(file), md5);
    assert.deepEqual(await tags.readTags(file), {});
  });
}

test('a file without udta gets udta, meta with an mdir handler and ilst, and reads back', async (t) => {
  for (const fixture of ['mp4/aac-no-udta-faststart.m4a', 'mp4/aac-no-udta-moov-last.m4a']) {
    const file = copyFixture(tempDir(t), fixture);
    await tags.writeTags(file, { title: 'Made' });
    const after = fs.readFileSync(file);
    const meta = layout.find(layout.tree(after), 'moov', 'udta', 'meta');
    assert.ok(meta && meta.fullMeta, 'an ISO meta with version and flags');
    assert.deepEqual(meta.children.map((a) => a.type), ['hdlr', 'ilst', 'free']);
    assert.deepEqual((await tags.readTags(file)).title, 'Made');
    assert.deepEqual(mp4Items(file).get('\u00a9nam'), ['Made']);
  }
});

test('the items we do not map come back byte for byte after a write and a cover write', async (t) => {
  const unmapped = (bytes) => layout.ilstItems(bytes)
    .filter(({ type }) => ['cpil', 'tmpo', '\u00a9wrt', '\u00a9lyr'].includes(type) || (type.startsWith('----:')
      && type.toLowerCase() !== '----:com.apple.itunes:artists'))
    .map(({ type, bytes: item }) => ({ type, item: item.toString('hex') }));
  for (const fixture of ['mp4/aac-faststart.m4a', 'mp4/aac-moov-last.m4a', 'mp4/alac-faststart.m4a']) {
    const file = copyFixture(tempDir(t), fixture);
    const before = unmapped(fs.readFileSync(file));
    assert.equal(before.length, 7, 'cpil, tmpo, ©wrt, ©lyr and three freeform items');
    await tags.writeTags(file, record);
    await tags.writeCoverImageToFile(file, picture('png-32x32.png'));
    const sortByType = (list) => [...list].sort((a, b) => (a.type < b.type ? -1 : 1));
    assert.deepEqual(sortByType(unmapped(fs.readFileSync(file))), sortByType(before));
  }
});

test('the first covr picture is the cover: a cover write replaces it and keeps the others', async (t) => {
  const file = copyFixture(tempDir(t), 'mp4/aac-faststart.m4a');
  const jpeg = picture('jpeg-16x16.jpg');
  const png = picture('png-8x8.png');
  const gif = picture('gif-8x8.gif');
  assert.ok((await tags.readCoverImageFromFile(file)).equals(jpeg), 'the first covr picture is read as the cover');
  await tags.writeCoverImageToFile(file, gif);
  assert.ok((await tags.readCoverImageFromFile(file)).equals(gif));
  assert.deepEqual(coverData(file), [[12, gif.length], [14, png.length]],
    'GIF (12) in the first place, the PNG (14) kept, the old JPEG gone');
  const read = await tags.readTags(file);
  assert.deepEqual(read.allImages.map((i) => [i.picType, i.mimeType, i.data.length]),
    [['CoverFront', 'image/gif', gif.length], ['Other', 'image/png', png.length]]);
  // Written again, the cover still takes the first place only.
  await tags.writeCoverImageToFile(file, jpeg);
  assert.deepEqual(coverData(file), [[13, jpeg.length], [14, png.length]]);
  // The whole list, as given, in covr order, front covers first.
  await tags.writeTags(file, {
    allImages: [{ data: png, picType: 'CoverBack', mimeType: 'image/png' },
      { data: picture('bmp-8x8.bmp'), picType: 'CoverFront', mimeType: 'image/bmp' }],
  });
  const bmp = picture('bmp-8x8.bmp');
  assert.deepEqual(coverData(file), [[27, bmp.length], [14, png.length]]);
});

test('a picture an item list cannot hold fails and leaves the file as it was', async (t) => {
  const file = copyFixture(tempDir(t), 'mp4/aac-faststart.m4a');
  const original = fs.readFileSync(file);
  const unsupported = 'Mp4: Attempted to write an unsupported picture format';
  for (const name of ['tiff-8x8.tiff', 'webp-8x8.webp']) {
    await assert.rejects(tags.writeCoverImageToFile(file, picture(name)),
      { code: 'GenericFailure', message: `Failed to write cover image to buffer: Failed to write audio to buffer: ${unsupported}` });
    await assert.rejects(tags.writeCoverImageToBuffer(original, picture(name)),
      { message: `Failed to write cover image to buffer: Failed to write audio to buffer: ${unsupported}` });
  }
  for (const image of [{ data: picture('png-8x8.png'), picType: 'CoverFront' },
    { data: picture('tiff-8x8.tiff'), picType: 'CoverFront', mimeType: 'image/tiff' },
    { data: picture('webp-8x8.webp'), picType: 'Other', mimeType: 'image/webp' }]) {
    await assert.rejects(tags.writeTags(file, { title: 'x', allImages: [image] }),
      { message: `Failed to write audio to buffer: ${unsupported}` });
  }
  assert.ok(fs.readFileSync(file).equals(original));
});

test('a shorter list fills the old room: the file keeps its size and the media data its place', async (t) => {
  const file = copyFixture(tempDir(t), 'mp4/aac-faststart.m4a');
  const before = fs.readFileSync(file);
  const mdatAt = (bytes) => layout.tree(bytes).find((a) => a.type === 'mdat').at;
  await tags.writeTags(file, { title: 'T', allImages: [] });
  const after = fs.readFileSync(file);
  assert.equal(after.length, before.length);
  assert.equal(mdatAt(after), mdatAt(before));
  sameSamples(after, before);
  assert.equal(mp4Items(file).get('covr'), undefined);
});
