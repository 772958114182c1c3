// What the binding costs a call: readTags over a few hundred real files with
// 1, 8 and 64 calls in flight, against fs.promises.readFile of the same
// files (a read of the whole file through libuv's pool, the least that any
// tag read must do); and readTagsFromBuffer on a small Buffer, whose work
// is so small that the time is nearly all the call's own overhead.
//
//   npm install && node bench/binding_bench.mjs [copies=300] [rounds=5]
//
// Prints the median of the rounds for each case and the ratio to the
// baseline. Not a test: nothing is asserted.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { compareReads, drive, median, row } from './timing.mjs';
import { readTags, readTagsFromBuffer } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const copies = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 5);

function fixtureFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'damaged') found.push(...fixtureFiles(full));
    } else if (/\.(mp3|aac|m4a|flac|ogg|opus|wav|aiff|ape|mpc|wv|spx)$/i.test(entry.name)) {
      found.push(full);
    }
  }
  return found;
}

async function readable(files) {
  const ok = [];
  for (const file of files) {
    try {
      await readTags(file);
      ok.push(file);
    } catch {
      // A format whose tags are not read yet: left out of the set.
    }
  }
  return ok;
}

const sources = await readable(fixtureFiles(path.join(root, 'tests', 'fixtures')));
if (sources.length === 0) {
  console.error('No readable fixtures under tests/fixtures; run tests/fixtures/make.sh first.');
  process.exit(1);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'binding-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const files = [];
for (let i = 0; i < copies; ++i) {
  const source = sources[i % sources.length];
  const copy = path.join(dir, `${i}${path.extname(source)}`);
  fs.copyFileSync(source, copy);
  files.push(copy);
}
const totalBytes = files.reduce((sum, file) => sum + fs.statSync(file).size, 0);

console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ` +
  `libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads`);
console.log(`${files.length} files (${sources.length} distinct fixtures, ` +
  `${(totalBytes / 1024).toFixed(0)} KiB in all), median of ${rounds} rounds\n`);

await compareReads(files, rounds, 'readTags', (file) => readTags(file));

console.log('');
const small = fs.readFileSync(files[0]);
const calls = Array.from({ length: 20000 }, () => small);
for (const inFlight of [1, 64]) {
  const ms = await median(rounds, () => drive(calls, inFlight, (bytes) => readTagsFromBuffer(bytes)));
  row(`readTagsFromBuffer (${small.length} B), ${inFlight} in flight`, ms, calls.length);
}
const promiseOnly = await median(rounds, () => drive(calls, 1, () => Promise.resolve()));
row('an already resolved promise, 1 in flight', promiseOnly, calls.length);
