// What a tag write costs next to a plain copy of the same file: writeTags on
// a 10 MB MP3 against fs.promises.copyFile of it, and writeTagsToBuffer on
// its bytes against Buffer.from(bytes). A write has to read the whole file,
// rebuild it around the new tag and put it back, so a copy is the floor.
//
//   npm install && node bench/write_bench.mjs [rounds=15] [megabytes=10]
//
// The MP3 is built at run time in a temporary directory: the audio frames
// of tests/fixtures/mpeg/id3v24.mp3 (real lame output) repeated to the size
// asked for, behind that fixture's own ID3v2 tag. Each round writes a
// different title so that every write changes the file. For the path form
// it also times a copy that is flushed to the disk and a safe replacement
// done from JavaScript (read, write a new file, fsync it, rename it over the
// old one), to show what dominates when the write is slower than the copy.
//
// Prints the median time of the rounds for each case and the ratios. Not a
// test: nothing is asserted.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { writeTags, writeTagsToBuffer, readTags } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const rounds = Number(process.argv[2] ?? 15);
const megabytes = Number(process.argv[3] ?? 10);

function synchsafe(bytes, at) {
  return ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7)
    | (bytes[at + 3] & 0x7f);
}

// The fixture's leading ID3v2 tag and its audio frames.
function splitFixture(bytes) {
  if (bytes.subarray(0, 3).toString('latin1') !== 'ID3') throw new Error('the fixture has no ID3v2 tag');
  const tagEnd = 10 + synchsafe(bytes, 6);
  return { tag: bytes.subarray(0, tagEnd), frames: bytes.subarray(tagEnd) };
}

function buildMp3(size) {
  const { tag, frames } = splitFixture(fs.readFileSync(path.join(root, 'tests/fixtures/mpeg/id3v24.mp3')));
  const copies = Math.ceil((size - tag.length) / frames.length);
  return Buffer.concat([tag, ...Array.from({ length: copies }, () => frames)]);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function time(run) {
  const start = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// Runs each case once per round, the cases interleaved so that a slow
// moment of the machine falls on all of them alike.
async function measure(cases) {
  const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (const run of Object.values(cases)) await run(-1); // warm-up
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(cases)) times[name].push(await time(() => run(round)));
  }
  return Object.fromEntries(Object.entries(times).map(([name, list]) => [name, median(list)]));
}

async function replaceFromJs(file, bytes) {
  const temporary = `${file}.new`;
  const handle = await fs.promises.open(temporary, 'w');
  await handle.writeFile(bytes);
  await handle.sync();
  await handle.close();
  await fs.promises.rename(temporary, file);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'write-bench-'));
try {
  const bytes = buildMp3(megabytes * 1_000_000);
  const file = path.join(dir, 'big.mp3');
  const copyTarget = path.join(dir, 'copy.mp3');
  const jsTarget = path.join(dir, 'js.mp3');
  fs.writeFileSync(file, bytes);
  const record = (round) => ({ title: `Bench Title ${round}`, album: 'Bench Album', year: 2024 });

  const onPath = await measure({
    writeTags: (round) => writeTags(file, record(round)),
    copyFile: () => fs.promises.copyFile(file, copyTarget),
    'copyFile + fsync': async () => {
      await fs.promises.copyFile(file, copyTarget);
      const handle = await fs.promises.open(copyTarget, 'r+');
      await handle.sync();
      await handle.close();
    },
    'readFile + writeFile': async () => fs.promises.writeFile(copyTarget, await fs.promises.readFile(file)),
    'readFile + write, fsync, rename': async () => replaceFromJs(jsTarget, await fs.promises.readFile(file)),
  });
  const tags = await readTags(file);
  if (tags.title !== `Bench Title ${rounds - 1}`) throw new Error('the last write did not reach the file');
  if (fs.statSync(file).size < bytes.length) throw new Error('the written file lost audio');

  const source = fs.readFileSync(file);
  const inMemory = await measure({
    writeTagsToBuffer: (round) => writeTagsToBuffer(source, record(round)),
    'Buffer.from(copy)': async () => Buffer.from(source),
  });

  const ms = (value) => `${value.toFixed(2)} ms`.padStart(11);
  const ratio = (value, base) => `${(value / base).toFixed(2)}x`.padStart(8);
  console.log(`${(bytes.length / 1e6).toFixed(1)} MB MP3, median of ${rounds} rounds, on ${os.cpus().length} CPUs`);
  console.log('\npath form (ratio to copyFile):');
  for (const [name, value] of Object.entries(onPath)) {
    console.log(`  ${name.padEnd(34)}${ms(value)}${ratio(value, onPath.copyFile)}`);
  }
  console.log('\nBuffer form (ratio to Buffer.from):');
  for (const [name, value] of Object.entries(inMemory)) {
    console.log(`  ${name.padEnd(34)}${ms(value)}${ratio(value, inMemory['Buffer.from(copy)'])}`);
  }
  console.log(`\nwriteTags / copyFile:                ${(onPath.writeTags / onPath.copyFile).toFixed(2)}x`
    + ' (goal: 2x or less)');
  console.log(`writeTags / (copyFile + fsync):      ${(onPath.writeTags / onPath['copyFile + fsync']).toFixed(2)}x`
    + ' (the same durability as the write)');
  console.log(`writeTagsToBuffer / Buffer.from:     ${(inMemory.writeTagsToBuffer / inMemory['Buffer.from(copy)'])
    .toFixed(2)}x (goal: 2x or less)`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
