'use strict';

// A process killed (SIGKILL) at any moment of a save leaves the file with
// exactly its old content or exactly its new one, and no stray file: on the
// rename road (a file with one name), and on the in-place road (a file with
// two names), where a killed save may also leave the flushed copy of the old
// content beside the file, which then holds exactly the old content.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { tempDir, readFixture } = require('./helpers/audio_files');

const entry = require.resolve('../../index.js');
const KILLS = 12;  // per operation and road: three dozen per road

function synchsafe(bytes, at) {
  return ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7)
    | (bytes[at + 3] & 0x7f);
}

// A 10 MB MP3: a real file's ID3v2 tag, then its frames repeated.
function bigMp3() {
  const bytes = readFixture('mpeg/id3v24.mp3');
  const tagEnd = 10 + synchsafe(bytes, 6);
  const frames = bytes.subarray(tagEnd);
  const copies = Math.ceil((10_000_000 - tagEnd) / frames.length);
  return Buffer.concat([bytes.subarray(0, tagEnd), ...Array.from({ length: copies }, () => frames)]);
}

// A 2 MB picture: a PNG signature and header chunk, then noise.
function bigPicture() {
  const head = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  const noise = Buffer.alloc(2_000_000);
  let x = 12345;
  for (let i = 0; i < noise.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    noise[i] = x >>> 24;
  }
  return Buffer.concat([head, noise]);
}

const operations = [
  { name: 'writeTags', call: 'writeTags(file, { title: "Killed Title", album: "Killed Album", year: 1999 })' },
  { name: 'clearTags', call: 'clearTags(file)' },
  { name: 'writeCoverImageToFile', call: 'writeCoverImageToFile(file, fs.readFileSync(picture))' },
];

// The child says "go" right before its call, and "done" once it settled.
function startChild(operation, file, picture) {
  const script = `
    const fs = require('node:fs');
    const { writeTags, clearTags, writeCoverImageToFile } = require(${JSON.stringify(entry)});
    const file = ${JSON.stringify(file)};
    const picture = ${JSON.stringify(picture)};
    process.stdout.write('go\\n');
    ${operation.call}.then(() => process.stdout.write('done\\n'), (e) => process.stdout.write('failed ' + e.message + '\\n'));
  `;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let output = '';
  const said = (word) => new Promise((resolve) => {
    const look = () => {
      if (output.split('\n').includes(word)) resolve();
    };
    child.stdout.on('data', (chunk) => {
      output += chunk;
      look();
    });
    look();
  });
  return { child, exited, said, output: () => output };
}

// Lays out the file for one road in a fresh directory: its content, and on
// the in-place road a second name.
function layOut(dir, bytes, road) {
  const file = path.join(dir, 'song.mp3');
  fs.writeFileSync(file, bytes);
  if (road === 'in-place') fs.linkSync(file, path.join(dir, 'second.mp3'));
  return file;
}

const names = (dir) => fs.readdirSync(dir).sort();

for (const road of ['rename', 'in-place']) {
  test(`SIGKILL during a save on the ${road} road leaves the old or the new content and no stray file`,
    { timeout: 300_000 }, async (t) => {
      const work = tempDir(t);
      const picture = path.join(work, 'picture.png');
      fs.writeFileSync(picture, bigPicture());
      const old = bigMp3();
      const expectedNames = road === 'in-place' ? ['second.mp3', 'song.mp3'] : ['song.mp3'];
      let round = 0;
      for (const operation of operations) {
        // What the save makes, and how long the child takes to make it.
        const dir = fs.mkdtempSync(path.join(work, 'reference-'));
        const reference = layOut(dir, old, road);
        const timed = startChild(operation, reference, picture);
        await timed.said('go');
        const started = process.hrtime.bigint();
        await timed.said('done');
        const saveMs = Number(process.hrtime.bigint() - started) / 1e6;
        await timed.exited;
        const fresh = fs.readFileSync(reference);
        assert.notDeepEqual(fresh, old, `${operation.name} changes the file`);
        assert.deepEqual(names(dir), expectedNames);

        let sawOld = 0;
        let sawNew = 0;
        let sawKept = 0;
        for (let kill = 0; kill < KILLS; kill++, round++) {
          const killDir = fs.mkdtempSync(path.join(work, `kill-${round}-`));
          const file = layOut(killDir, old, road);
          const run = startChild(operation, file, picture);
          await run.said('go');
          // Spread over the save and a little past it.
          const delay = ((kill + Math.random()) / KILLS) * saveMs * 1.2;
          await new Promise((resolve) => setTimeout(resolve, delay));
          run.child.kill('SIGKILL');
          await run.exited;

          const now = fs.readFileSync(file);
          const left = names(killDir);
          const kept = left.filter((name) => /^\.song\.mp3\.[0-9a-f]{16}\.old$/.test(name));
          const what = `${operation.name}, kill ${kill} after ${delay.toFixed(1)} ms of ${saveMs.toFixed(1)}`;
          assert.deepEqual(left.filter((name) => !kept.includes(name)), expectedNames, `${what}: no stray file`);
          if (kept.length > 0) {
            assert.equal(road, 'in-place', `${what}: a kept copy only on the in-place road`);
            assert.equal(kept.length, 1, what);
            assert.ok(fs.readFileSync(path.join(killDir, kept[0])).equals(old), `${what}: the kept copy is the old content`);
            sawKept++;
          } else {
            const isOld = now.equals(old);
            const isNew = now.equals(fresh);
            assert.ok(isOld || isNew, `${what}: the file is the old or the new content`);
            if (isOld) sawOld++;
            if (isNew) sawNew++;
          }
          if (road === 'in-place') {
            assert.ok(fs.readFileSync(path.join(killDir, 'second.mp3')).equals(now), `${what}: both names see one file`);
          }
          fs.rmSync(killDir, { recursive: true, force: true });
        }
        t.diagnostic(`${operation.name} on the ${road} road: ${saveMs.toFixed(1)} ms a save; `
          + `after ${KILLS} kills ${sawOld} old, ${sawNew} new, ${sawKept} with the old content kept`);
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
}
