// readTags and writeTags over a few hundred files of one format, against
// the least that any tag library must do with them: fs.promises.readFile of
// the same files for a read, fs.promises.copyFile for a write. Each at 1, 8
// and 64 calls in flight.
//
//   npm install && node bench/format_bench.mjs [flac|m4a] [copies=300] [seconds=2] [rounds=5]
//
// The file is made at run time by ffmpeg from `seconds` of stereo noise at
// 44.1 kHz (noise does not compress, so the file is the size of real music
// of that length): FLAC from ffmpeg's FLAC encoder, m4a as 128 kbit/s AAC
// with "moov" before "mdat" (-movflags +faststart). It is tagged by the
// module with the usual text fields and a 100 KB front cover, then copied
// `copies` times into a temporary directory. Every write gives each file a
// new title. Prints the median of the rounds and the ratio to the
// baseline; asserts nothing.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { benchRecord, compareReads, compareWrites, copiesOf } from './timing.mjs';
import { readTags, writeTags, writeTagsToBuffer } from '../index.mjs';

const encoders = {
  flac: { name: 'FLAC', args: ['-c:a', 'flac'] },
  m4a: { name: 'MP4 (AAC)', args: ['-c:a', 'aac', '-b:a', '128k', '-movflags', '+faststart'] },
};

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const format = process.argv[2] ?? 'flac';
const copies = Number(process.argv[3] ?? 300);
const seconds = Number(process.argv[4] ?? 2);
const rounds = Number(process.argv[5] ?? 5);
const encoder = encoders[format];
if (!encoder) {
  console.error(`format_bench: the format is one of ${Object.keys(encoders).join(', ')}`);
  process.exit(2);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${format}-bench-`));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const source = path.join(dir, `source.${format}`);
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
  `anoisesrc=color=pink:sample_rate=44100:duration=${seconds}:seed=7`, '-ac', '2', ...encoder.args, source]);
const tagged = await writeTagsToBuffer(fs.readFileSync(source), await benchRecord(root));
const files = await copiesOf(tagged, dir, format, copies, rounds, `${encoder.name} files`);

await compareReads(files, rounds, 'readTags', (file) => readTags(file));
console.log('');
await compareWrites(files, rounds, 'writeTags', (file, i, round) => writeTags(file, { title: `Round ${round} file ${i}` }));
