'use strict';

// Paths that name files which hold no audio and would never end or never
// start: a FIFO nobody writes to, a socket, /dev/zero. Every path function
// refuses them at once with the text of a file that cannot be read as
// audio, and waiting calls do not hold the workers that other calls need.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const {
  readTags, writeTags, clearTags, readCoverImageFromFile, writeCoverImageToFile,
} = require('../../index.js');
const { tempDir, copyFixture, picture, outcome, failure } = require('./helpers/audio_files');

const notAudio = 'Failed to read audio file';
const operations = [
  { name: 'readTags', run: (file) => readTags(file), message: notAudio },
  { name: 'writeTags', run: (file) => writeTags(file, { title: 'Never Written' }), message: notAudio },
  { name: 'clearTags', run: (file) => clearTags(file), message: notAudio },
  { name: 'readCoverImageFromFile', run: (file) => readCoverImageFromFile(file), message: notAudio },
  {
    name: 'writeCoverImageToFile',
    run: (file) => writeCoverImageToFile(file, picture('png-8x8.png')),
    message: `Failed to write cover image to buffer: ${notAudio}`,
  },
];

function makeFifo(dir) {
  const file = path.join(dir, 'pipe.mp3');
  const made = spawnSync('mkfifo', [file]);
  if (made.error || made.status !== 0) throw new Error(`mkfifo failed: ${made.error || made.stderr}`);
  return file;
}

async function makeSocket(t, dir) {
  const file = path.join(dir, 'socket.mp3');
  const server = net.createServer();
  await new Promise((resolve, reject) => server.listen(file, resolve).on('error', reject));
  t.after(() => server.close());
  return file;
}

const specials = [
  { name: 'a FIFO without a writer', make: (t, dir) => makeFifo(dir), kind: (s) => s.isFIFO() },
  { name: 'a socket', make: makeSocket, kind: (s) => s.isSocket() },
  { name: '/dev/zero', make: () => '/dev/zero', kind: (s) => s.isCharacterDevice() },
];

for (const special of specials) {
  for (const operation of operations) {
    test(`${operation.name} on ${special.name} fails at once`, { timeout: 10_000 }, async (t) => {
      const dir = tempDir(t);
      const file = await special.make(t, dir);
      const started = process.hrtime.bigint();
      assert.deepEqual(await outcome(operation.run(file)), failure(operation.message));
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      assert.ok(seconds < 5, `took ${seconds} s`);
      assert.ok(special.kind(fs.statSync(file)), 'the file is still what it was');
    });
  }
}

test('many calls on a FIFO hold no worker: a call on a real file settles alongside them', { timeout: 20_000 },
  async (t) => {
    const dir = tempDir(t);
    const fifo = makeFifo(dir);
    const song = copyFixture(dir, 'mpeg/id3v24.mp3');
    // Several times as many calls as there are workers, of every kind.
    const calls = [];
    for (let i = 0; i < 4 * os.availableParallelism(); i++) {
      for (const operation of operations) calls.push(outcome(operation.run(fifo)));
    }
    const real = await readTags(song);
    assert.equal(typeof real.title, 'string');
    const outcomes = await Promise.all(calls);
    assert.ok(outcomes.every((o) => o.error && o.error.message.endsWith(notAudio)));
  });
