// readTags and writeTags over a few hundred WAV files, against
// fs.promises.readFile and fs.promises.copyFile of the same files: the least
// that a read of the whole file, and a rewrite of it, cost through libuv's
// pool. A save replaces the file only once the new one is on the disk, so
// copyFile followed by an fsync of the copy is printed too.
//
//   npm install && node bench/riff_bench.mjs [copies=300] [rounds=7]
//
// The files are copies of the WAV fixtures under tests/fixtures/wav (ffmpeg
// and sox output, ID3 chunks by mutagen, an INFO list by ffmpeg), 1.6 to
// 6.3 KB each, made in a temporary directory. Every round writes a new title
// into every file; a copy goes to a file of its own beside each. The cases
// run interleaved, one of each per round, and the median of the rounds is
// printed. Not a test: nothing is asserted but that the writes reached the
// files.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readTags, writeTags } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const copies = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 7);

const fixtures = path.join(root, 'tests', 'fixtures', 'wav');
const sources = fs.readdirSync(fixtures).filter((name) => name.endsWith('.wav')).map((n) => path.join(fixtures, n));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'riff-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const files = Array.from({ length: copies }, (_, i) => {
  const file = path.join(dir, `${i}.wav`);
  fs.copyFileSync(sources[i % sources.length], file);
  return file;
});

// Runs `call` once per file, with at most `inFlight` calls pending.
async function drive(inFlight, call) {
  let next = 0;
  await Promise.all(Array.from({ length: inFlight }, async () => {
    while (next < files.length) {
      const i = next++;
      await call(files[i], i);
    }
  }));
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function timed(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

for (const inFlight of [1, 8]) {
  const cases = {
    'fs.promises.readFile': () => drive(inFlight, (file) => fs.promises.readFile(file)),
    readTags: () => drive(inFlight, (file) => readTags(file)),
    'fs.promises.copyFile': () => drive(inFlight, (file) => fs.promises.copyFile(file, `${file}.copy`)),
    'copyFile + fsync': () => drive(inFlight, async (file) => {
      await fs.promises.copyFile(file, `${file}.copy`);
      const handle = await fs.promises.open(`${file}.copy`, 'r+');
      await handle.sync();
      await handle.close();
    }),
    writeTags: (round) => drive(inFlight, (file, i) => writeTags(file, { title: `Round ${round} file ${i}` })),
  };
  const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (let round = -1; round < rounds; ++round) {  // round -1 warms the caches and pools
    for (const [name, run] of Object.entries(cases)) {
      const ms = await timed(() => run(round));
      if (round >= 0) times[name].push(ms);
    }
  }
  const last = await readTags(files[files.length - 1]);
  if (last.title !== `Round ${rounds - 1} file ${files.length - 1}`) throw new Error('the writes did not reach the files');

  console.log(`${files.length} WAV files, ${inFlight} in flight, median of ${rounds} rounds`);
  const row = (name, baseline) => {
    const ms = median(times[name]);
    const ratio = baseline ? `  x${(ms / median(times[baseline])).toFixed(2)} ${baseline}` : '';
    console.log(`  ${name.padEnd(22)} ${ms.toFixed(1).padStart(8)} ms ${((ms * 1000) / files.length).toFixed(1).padStart(8)} us/file${ratio}`);
  };
  row('fs.promises.readFile');
  row('readTags', 'fs.promises.readFile');
  row('fs.promises.copyFile');
  row('copyFile + fsync', 'fs.promises.copyFile');
  row('writeTags', 'copyFile + fsync');
}
console.log(`node ${process.version}, ${os.availableParallelism()} processors, libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads`);
