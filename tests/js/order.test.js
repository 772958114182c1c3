'use strict';

// Changes of one file issued one after the other take effect in that
// order, although each runs on whichever worker is free.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const {
  readTags, writeTags, clearTags, writeCoverImageToFile, readCoverImageFromFile,
} = require('../../index.js');
const { tempDir, copyFixture, picture } = require('./helpers/audio_files');

const cover = picture('png-8x8.png');

// Each pair is issued without waiting in between; what the file holds
// afterwards is what the second call left.
const pairs = [
  {
    name: 'writeTags then writeTags',
    issue: (file, round) => [writeTags(file, { title: `first ${round}` }), writeTags(file, { title: `second ${round}` })],
    check: async (file, round) => assert.equal((await readTags(file)).title, `second ${round}`),
  },
  {
    name: 'writeTags then clearTags',
    issue: (file, round) => [writeTags(file, { title: `first ${round}` }), clearTags(file)],
    check: async (file) => assert.deepEqual(await readTags(file), {}),
  },
  {
    name: 'clearTags then writeTags',
    issue: (file, round) => [clearTags(file), writeTags(file, { title: `second ${round}` })],
    check: async (file, round) => assert.equal((await readTags(file)).title, `second ${round}`),
  },
  {
    name: 'clearTags then writeCoverImageToFile',
    issue: (file) => [clearTags(file), writeCoverImageToFile(file, cover)],
    check: async (file) => assert.ok((await readCoverImageFromFile(file)).equals(cover)),
  },
];

for (const pair of pairs) {
  test(`${pair.name}, issued together, take effect in that order`, async (t) => {
    const file = copyFixture(tempDir(t), 'mpeg/id3v24.mp3');
    for (let round = 0; round < 150; round++) {
      await Promise.all(pair.issue(file, round));
      await pair.check(file, round);
    }
  });
}
