// readTags and writeTags over a few hundred WAV files, against the least
// that any tag library must do with them: fs.promises.readFile of the same
// files for a read, fs.promises.copyFile for a write, and copyFile with an
// fsync of the copy (a save replaces a file only once the new one is on the
// disk). Each at 1, 8 and 64 calls in flight.
//
//   npm install && node bench/riff_bench.mjs [copies=300] [rounds=5]
//
// The files are copies of the WAV fixtures under tests/fixtures/wav (ffmpeg
// and sox output, ID3 chunks by mutagen, an INFO list by ffmpeg; 1.6 to
// 6.3 KB), made in a temporary directory. Every write gives each file a new
// title. Prints the median of the rounds and the ratio to the baseline;
// asserts nothing but that the writes reached the files.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { compareReads, compareWrites } from './timing.mjs';
import { readTags, writeTags } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const copies = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 5);

const fixtures = path.join(root, 'tests', 'fixtures', 'wav');
const sources = fs.readdirSync(fixtures).filter((name) => name.endsWith('.wav')).map((n) => path.join(fixtures, n));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'riff-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const files = Array.from({ length: copies }, (_, i) => {
  const file = path.join(dir, `${i}.wav`);
  fs.copyFileSync(sources[i % sources.length], file);
  return file;
});
const bytes = files.reduce((sum, file) => sum + fs.statSync(file).size, 0);

console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ` +
  `libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads`);
console.log(`${files.length} WAV files (${sources.length} fixtures, ${(bytes / 1024).toFixed(0)} KiB in all), ` +
  `median of ${rounds} rounds\n`);

await compareReads(files, rounds, 'readTags', (file) => readTags(file));
console.log('');
await compareWrites(files, rounds, 'writeTags', (file, i, round) => writeTags(file, { title: `Round ${round} file ${i}` }));
const last = await readTags(files.at(-1));
if (last.title !== `Round ${rounds - 1} 64 file ${files.length - 1}`) throw new Error('the writes did not reach the files');
