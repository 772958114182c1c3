'use strict';

// The cover functions read only the tags, as readTags does: on a large file
// (a real tagged MP3 followed by hundreds of megabytes of audio space, made
// sparse so that the test writes little) neither the read nor the write
// holds the file in memory. Each runs in a child whose peak resident memory
// (getrusage's maxrss) is its own.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { tempDir, copyFixture, picture } = require('./helpers/audio_files');

const entry = require.resolve('../../index.js');

// Runs `call` (an expression over `file` and `tags`) in a child; gives what
// it resolved to (a Buffer's length, or its message) and its peak memory.
function inChild(call, file) {
  const script = `
    const tags = require(${JSON.stringify(entry)});
    const file = ${JSON.stringify(file)};
    Promise.resolve().then(() => ${call}).then(
      (value) => ({ value: Buffer.isBuffer(value) ? value.length : value === undefined ? null : value }),
      (error) => ({ error: error.message }))
      .then((outcome) => process.stdout.write(JSON.stringify({ ...outcome, rssMb: process.resourceUsage().maxRSS / 1024 })));
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

// A tagged MP3 grown to `megabytes` with a hole after its frames.
function largeFile(t, megabytes) {
  const file = copyFixture(tempDir(t), 'mpeg/pictures.mp3');
  fs.truncateSync(file, megabytes * 1024 * 1024);
  return file;
}

test('readCoverImageFromFile on a 1 GB file reads the tags, not the file', { timeout: 60_000 }, (t) => {
  const file = largeFile(t, 1024);
  const baseline = inChild('tags.readCoverImageFromBuffer(Buffer.alloc(0)).catch(() => 0)', file);
  const cover = inChild('tags.readCoverImageFromFile(file)', file);
  const small = inChild('tags.readCoverImageFromFile(file)', copyFixture(tempDir(t), 'mpeg/pictures.mp3'));
  assert.equal(cover.value, small.value, 'the cover of the large file is the small one\'s');
  assert.ok(cover.value > 0);
  assert.ok(cover.rssMb < baseline.rssMb + 64, `peak ${cover.rssMb} MB against ${baseline.rssMb} MB`);
});

test('writeCoverImageToFile on a 128 MB file holds neither the file nor its audio in memory', { timeout: 60_000 },
  (t) => {
    const file = largeFile(t, 128);
    const png = path.join(path.dirname(file), 'cover.png');
    fs.writeFileSync(png, picture('png-32x32.png'));
    const baseline = inChild('tags.readCoverImageFromBuffer(Buffer.alloc(0)).catch(() => 0)', file);
    const written = inChild(`tags.writeCoverImageToFile(file, require('node:fs').readFileSync(${JSON.stringify(png)}))`,
      file);
    assert.equal(written.value, null, written.error);
    assert.ok(written.rssMb < baseline.rssMb + 64, `peak ${written.rssMb} MB against ${baseline.rssMb} MB`);
    assert.equal(fs.statSync(file).size >= 128 * 1024 * 1024, true);
    const back = inChild('tags.readCoverImageFromFile(file)', file);
    assert.equal(back.value, picture('png-32x32.png').length);
  });
