// readTags and writeTags over a few hundred FLAC files, against the least
// that any tag library must do with them: fs.promises.readFile of the same
// files for a read, fs.promises.copyFile for a write. Each at 1, 8 and 64
// calls in flight.
//
//   npm install && node bench/flac_bench.mjs [copies=300] [seconds=2] [rounds=5]
//
// The FLAC file is made at run time by ffmpeg's FLAC encoder from `seconds`
// of stereo noise at 44.1 kHz (noise does not compress, so the file is the
// size of real music of that length), tagged by the module with the usual
// text fields and a 100 KB front cover, then copied `copies` times into a
// temporary directory. Every write gives each file a new title. Prints the
// median of the rounds and the ratio to the baseline; asserts nothing.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { compareReads, drive, median, row } from './timing.mjs';
import { readTags, writeTags, writeTagsToBuffer } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const copies = Number(process.argv[2] ?? 300);
const seconds = Number(process.argv[3] ?? 2);
const rounds = Number(process.argv[4] ?? 5);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flac-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const source = path.join(dir, 'source.flac');
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
  `anoisesrc=color=pink:sample_rate=44100:duration=${seconds}:seed=7`, '-ac', '2', '-c:a', 'flac', source]);
const png = fs.readFileSync(path.join(root, 'tests', 'fixtures', 'pictures', 'png-32x32.png'));
const cover = Buffer.concat([png, crypto.randomBytes(100 * 1024 - png.length)]);
const tagged = await writeTagsToBuffer(fs.readFileSync(source), {
  title: 'Benchmark', artists: ['One', 'Two'], album: 'Album', year: 2024, genre: 'Noise',
  track: { no: 1, of: 9 }, albumArtists: ['Various'], comment: 'bench', disc: { no: 1, of: 1 },
  image: { data: cover, picType: 'CoverFront', mimeType: 'image/png' },
});
const files = [];
for (let i = 0; i < copies; ++i) {
  const file = path.join(dir, `${i}.flac`);
  fs.writeFileSync(file, tagged);
  files.push(file);
}

console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ` +
  `libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads`);
console.log(`${files.length} FLAC files of ${(tagged.length / 1024).toFixed(0)} KiB (100 KiB cover), ` +
  `median of ${rounds} rounds\n`);

await compareReads(files, rounds, 'readTags', (file) => readTags(file));
console.log('');
for (const inFlight of [1, 8, 64]) {
  const baseline = await median(rounds, () => drive(files, inFlight, (file) => fs.promises.copyFile(file, `${file}.copy`)));
  const ours = await median(rounds, (round) => drive(files, inFlight, (file, i) =>
    writeTags(file, { title: `Round ${round} file ${i} ${inFlight}` })));
  row(`fs.promises.copyFile, ${inFlight} in flight`, baseline, files.length);
  row(`writeTags, ${inFlight} in flight`, ours, files.length, baseline);
}
