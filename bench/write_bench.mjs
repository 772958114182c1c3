// What a tag write costs next to a plain copy of the same file, in time and
// in memory: writeTags on MP3 files of 10 MB and 200 MB against
// fs.promises.copyFile and copyFile + fsync of them, and writeTagsToBuffer
// on the bytes of the small one against Buffer.from(bytes).
//
//   npm install && node bench/write_bench.mjs [rounds=9] [sizes in MB=10,200] [mp3|m4a]
//
// The MP3s are built at run time in a temporary directory: the audio frames
// of tests/fixtures/mpeg/id3v24.mp3 (real lame output) repeated to the size
// asked for, behind that fixture's own ID3v2 tag. Each round writes a
// different title so that every write changes the file, and the new tag is
// larger than the old one, so the audio moves. With m4a, the files are AAC
// in MP4 with "moov" before "mdat", made with ffmpeg (needed on PATH): a
// minute of 128 kbit/s AAC copied end to end to the size asked for.
//
// Every case runs in a child process of its own, so that the peak resident
// memory that the child reports (getrusage's maxrss) is that case's alone;
// the child runs the case once to warm up, then the rounds, and prints the
// median time. Not a test: nothing is asserted but that the writes reached
// the file.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { flushedCopy } from './timing.mjs';

const here = fileURLToPath(import.meta.url);
const root = path.join(path.dirname(here), '..');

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

// Writes the MP3 in pieces, so that the parent never holds 200 MB.
function buildMp3(file, size) {
  const { tag, frames } = splitFixture(fs.readFileSync(path.join(root, 'tests/fixtures/mpeg/id3v24.mp3')));
  const chunk = Buffer.concat(Array.from({ length: Math.ceil((1 << 20) / frames.length) }, () => frames));
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, tag);
  for (let written = tag.length; written < size; written += chunk.length) fs.writeSync(fd, chunk);
  fs.closeSync(fd);
}

// A faststart .m4a of about `size` bytes, tagged by the module itself.
async function buildM4a(file, size) {
  const ff = (...args) => {
    const run = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args]);
    if (run.status !== 0) throw new Error(`ffmpeg failed: ${run.stderr}`);
  };
  const minute = `${file}.minute.m4a`;
  ff('-f', 'lavfi', '-i', 'anoisesrc=d=60:c=pink:r=44100', '-ac', '2', '-c:a', 'aac', '-b:a', '128k', minute);
  const loops = Math.max(0, Math.ceil(size / fs.statSync(minute).size) - 1);
  ff('-stream_loop', String(loops), '-i', minute, '-map', '0:a', '-c', 'copy', '-movflags', '+faststart', file);
  fs.rmSync(minute);
  const tags = await import('../index.mjs');
  await tags.writeTags(file, { title: 'Bench', artists: ['Artist'], album: 'Bench Album', track: { no: 1, of: 9 } });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// ----- The child: one case, its rounds, its time and memory -----

async function runCase(name, file, rounds) {
  const tags = await import('../index.mjs');
  const target = `${file}.copy`;
  const record = (round) => ({ title: `Bench Title ${round} ${'x'.repeat(round + 1)}`, album: 'Bench Album' });
  const source = name === 'writeTagsToBuffer' || name === 'Buffer.from' ? fs.readFileSync(file) : null;
  const cases = {
    writeTags: (round) => tags.writeTags(file, record(round)),
    copyFile: () => fs.promises.copyFile(file, target),
    'copyFile + fsync': () => flushedCopy(file, target),
    writeTagsToBuffer: (round) => tags.writeTagsToBuffer(source, record(round)),
    'Buffer.from': async () => Buffer.from(source),
  };
  const run = cases[name];
  const times = [];
  for (let round = -1; round < rounds; round++) {
    const start = process.hrtime.bigint();
    await run(round + 1);
    if (round >= 0) times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  if (name === 'writeTags') {
    const { title } = await tags.readTags(file);
    if (title !== record(rounds).title) throw new Error('the last write did not reach the file');
  }
  fs.rmSync(target, { force: true });
  return { ms: median(times), rssMb: process.resourceUsage().maxRSS / 1024 };
}

// ----- The parent: the files, the children, the table -----

function inChild(name, file, rounds) {
  const child = spawnSync(process.execPath, [here, '--case', name, file, String(rounds)], { encoding: 'utf8' });
  if (child.status !== 0) throw new Error(`${name}: ${child.stderr}`);
  return JSON.parse(child.stdout);
}

async function main() {
  const rounds = Number(process.argv[2] ?? 9);
  const sizes = (process.argv[3] ?? '10,200').split(',').map(Number);
  const format = process.argv[4] ?? 'mp3';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'write-bench-'));
  try {
    console.log(`median of ${rounds} rounds per case, each case in its own process, on ${os.cpus().length} CPUs`);
    const baseline = inChild('Buffer.from', path.join(root, 'tests/fixtures/mpeg/id3v24.mp3'), 1);
    console.log(`(a child that only starts Node.js and loads the module peaks at about ${baseline.rssMb.toFixed(0)} MB)`);
    for (const megabytes of sizes) {
      const file = path.join(dir, `${megabytes}mb.${format}`);
      if (format === 'm4a') await buildM4a(file, megabytes * 1_000_000);
      else buildMp3(file, megabytes * 1_000_000);
      const names = ['writeTags', 'copyFile', 'copyFile + fsync'];
      if (megabytes === sizes[0]) names.push('writeTagsToBuffer', 'Buffer.from');
      const results = Object.fromEntries(names.map((name) => [name, inChild(name, file, rounds)]));
      console.log(`\n${megabytes} MB ${format.toUpperCase()}`);
      console.log(`  ${'case'.padEnd(20)}${'time'.padStart(12)}${'peak RSS'.padStart(12)}`);
      for (const [name, { ms, rssMb }] of Object.entries(results)) {
        console.log(`  ${name.padEnd(20)}${`${ms.toFixed(1)} ms`.padStart(12)}${`${rssMb.toFixed(0)} MB`.padStart(12)}`);
      }
      const ratio = (a, b) => (results[a].ms / results[b].ms).toFixed(2);
      console.log(`  writeTags / (copyFile + fsync): ${ratio('writeTags', 'copyFile + fsync')}x (goal: 1.2x or less);`
        + ` writeTags / copyFile: ${ratio('writeTags', 'copyFile')}x`);
      if (results.writeTagsToBuffer) {
        console.log(`  writeTagsToBuffer / Buffer.from: ${ratio('writeTagsToBuffer', 'Buffer.from')}x`);
      }
      fs.rmSync(file, { force: true });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--case') {
  const [, , , name, file, rounds] = process.argv;
  process.stdout.write(JSON.stringify(await runCase(name, file, Number(rounds))));
} else {
  await main();
}
