// What the binding costs a call, and how many files per second it reads.
//
// Two sets of files, made at run time in a temporary directory:
// - covered: a few hundred MP3 files of about 90 KB, each with an ID3v2.3
//   tag holding the usual texts and a 35 KB front cover (a JPEG), as music
//   libraries have them; the audio is the frames of a fixture (lame output)
//   repeated;
// - small: copies of the readable fixtures under tests/fixtures (1-5 KB),
//   whose work is so small that the time is nearly all the call's own.
//
// For each set and for 1, 8 and 64 calls in flight: files/s of
// fs.promises.readFile of the same files (a whole-file read through libuv's
// pool, the least a tag read could do), readTags, readTagsFromBuffer (over
// the same files already in memory), readCoverImageFromFile and
// readCoverImageFromBuffer; the ratio to readFile; and the JavaScript
// thread's time per call, two ways: busy (performance.eventLoopUtilization:
// the time the event loop was not waiting) and CPU (the thread's own CPU
// time, from /proc; it leaves out the moments that other processes held the
// processor, so it is the steadier of the two on a shared machine).
//
//   npm install && node bench/binding_bench.mjs [files=300] [rounds=7]
//
// Each case runs `rounds` times, the cases interleaved so that a slow
// moment of the machine falls on all of them alike; the median round is
// printed. A pass makes at least BENCH_CALLS calls (3000), going over the
// set more than once. BENCH_SETS=covered,small, BENCH_CASES=readTags,...
// and BENCH_IN_FLIGHT=1,8,64 choose what runs (readFile always does). Not a
// test: nothing is asserted.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { drive } from './timing.mjs';
import {
  readTags,
  readTagsFromBuffer,
  readCoverImageFromFile,
  readCoverImageFromBuffer,
} from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const fileCount = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 7);
const inFlightCounts = (process.env.BENCH_IN_FLIGHT ?? '1,8,64').split(',').map(Number);
const onlySets = process.env.BENCH_SETS?.split(',');
const onlyCases = process.env.BENCH_CASES?.split(',');
// Every timed pass makes at least this many calls, going over the set more
// than once when it is smaller, so that a pass lasts long enough to time.
const callsPerPass = Number(process.env.BENCH_CALLS ?? 3000);

// ----- The covered set -----

function synchsafe(bytes, at) {
  return ((bytes[at] & 0x7f) << 21) | ((bytes[at + 1] & 0x7f) << 14) | ((bytes[at + 2] & 0x7f) << 7)
    | (bytes[at + 3] & 0x7f);
}

function synchsafeBytes(value) {
  return Buffer.from([(value >> 21) & 0x7f, (value >> 14) & 0x7f, (value >> 7) & 0x7f, value & 0x7f]);
}

// The audio frames of a fixture, behind its ID3v2 tag.
function fixtureFrames() {
  const bytes = fs.readFileSync(path.join(root, 'tests/fixtures/mpeg/id3v24.mp3'));
  return bytes.subarray(10 + synchsafe(bytes, 6));
}

// A JPEG of `size` bytes: the fixture's own, with a comment segment of
// filler right behind its start marker, so it stays a well-formed JPEG.
function coverJpeg(size, seed) {
  const jpeg = fs.readFileSync(path.join(root, 'tests/fixtures/pictures/jpeg-16x16.jpg'));
  const filler = size - jpeg.length - 4;
  const comment = Buffer.alloc(4 + filler);
  comment[0] = 0xff;
  comment[1] = 0xfe;
  comment.writeUInt16BE(filler + 2, 2);
  let x = seed | 1;
  for (let i = 4; i < comment.length; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    comment[i] = x & 0xff;
  }
  return Buffer.concat([jpeg.subarray(0, 2), comment, jpeg.subarray(2)]);
}

// One ID3v2.3 frame: the size is a plain 32-bit number in this version.
function frame(id, body) {
  const header = Buffer.alloc(10);
  header.write(id, 0, 'latin1');
  header.writeUInt32BE(body.length, 4);
  return Buffer.concat([header, body]);
}

const textFrame = (id, text) => frame(id, Buffer.concat([Buffer.from([0]), Buffer.from(text, 'latin1')]));

function id3v23Tag(index, cover) {
  const frames = [
    textFrame('TIT2', `Track number ${index} of the benchmark`),
    textFrame('TPE1', 'The Benchmark Ensemble'),
    textFrame('TALB', `Album ${Math.floor(index / 12)}`),
    textFrame('TYER', '2021'),
    textFrame('TCON', 'Electronic'),
    textFrame('TRCK', `${(index % 12) + 1}/12`),
    textFrame('TPE2', 'Various Artists'),
    frame('COMM', Buffer.concat([Buffer.from([0]), Buffer.from('eng', 'latin1'), Buffer.from([0]),
      Buffer.from('Ripped for the benchmark', 'latin1')])),
    frame('APIC', Buffer.concat([Buffer.from([0]), Buffer.from('image/jpeg\0', 'latin1'), Buffer.from([3]),
      Buffer.from([0]), cover])),
  ];
  const body = Buffer.concat([...frames, Buffer.alloc(1024)]); // and some padding
  return Buffer.concat([Buffer.from('ID3\x03\x00\x00', 'latin1'), synchsafeBytes(body.length), body]);
}

function writeCoveredSet(dir, count) {
  const frames = fixtureFrames();
  const audioSize = 90 * 1024 - 36 * 1024;
  const audio = Buffer.concat(Array.from({ length: Math.ceil(audioSize / frames.length) }, () => frames));
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `covered-${i}.mp3`);
    fs.writeFileSync(file, Buffer.concat([id3v23Tag(i, coverJpeg(35 * 1024, i + 1)), audio]));
    files.push(file);
  }
  return files;
}

// ----- The small set -----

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
  return found.sort();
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

async function writeSmallSet(dir, count) {
  const sources = await readable(fixtureFiles(path.join(root, 'tests', 'fixtures')));
  if (sources.length === 0) throw new Error('No readable fixtures under tests/fixtures');
  const files = [];
  for (let i = 0; i < count; i++) {
    const source = sources[i % sources.length];
    const file = path.join(dir, `small-${i}${path.extname(source)}`);
    fs.copyFileSync(source, file);
    files.push(file);
  }
  return files;
}

// ----- Driving and timing -----

// The CPU time of the JavaScript thread so far, in ms, where Linux tells it
// (its scheduler's count for the thread, which unlike the event loop's busy
// time leaves out the moments that other processes had its processor).
function jsThreadCpu() {
  try {
    return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'latin1').split(' ')[0]) / 1e6;
  } catch {
    return NaN;
  }
}

// One timed pass: wall time, the event loop's busy time and the JavaScript
// thread's CPU time.
async function pass(run) {
  const elu = performance.eventLoopUtilization();
  const cpu = jsThreadCpu();
  const start = performance.now();
  await run();
  const wall = performance.now() - start;
  const busy = performance.eventLoopUtilization(elu).active;
  return { wall, busy, cpu: jsThreadCpu() - cpu };
}

const medianOf = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
};

async function measure(cases) {
  const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (const run of Object.values(cases)) await run(); // warm-up: page cache, pools
  for (let round = 0; round < rounds; round++) {
    for (const [name, run] of Object.entries(cases)) times[name].push(await pass(run));
  }
  return Object.fromEntries(Object.entries(times).map(([name, list]) => [name, {
    wall: medianOf(list.map((t) => t.wall)),
    busy: medianOf(list.map((t) => t.busy)),
    cpu: medianOf(list.map((t) => t.cpu)),
  }]));
}

function report(title, count, results) {
  console.log(`\n${title}`);
  console.log(`${'case'.padEnd(26)} ${'files/s'.padStart(8)} ${'x readFile'.padStart(10)} ` +
    `${'JS busy us/call'.padStart(15)} ${'JS CPU us/call'.padStart(14)}`);
  const baseline = results.readFile.wall;
  for (const [name, { wall, busy, cpu }] of Object.entries(results)) {
    const perSecond = (count * 1000) / wall;
    console.log(`${name.padEnd(26)} ${perSecond.toFixed(0).padStart(8)} ${(baseline / wall).toFixed(2).padStart(10)} ` +
      `${((busy * 1000) / count).toFixed(1).padStart(15)} ${((cpu * 1000) / count).toFixed(1).padStart(14)}`);
  }
}

const repeated = (items) => Array.from({ length: Math.max(items.length, callsPerPass) },
  (_, i) => items[i % items.length]);

async function benchSet(label, setFiles) {
  const setBuffers = setFiles.map((file) => fs.readFileSync(file));
  const totalBytes = setBuffers.reduce((sum, bytes) => sum + bytes.length, 0);
  const files = repeated(setFiles);
  const buffers = repeated(setBuffers);
  for (const inFlight of inFlightCounts) {
    const cases = {
      readFile: () => drive(files, inFlight, (file) => fs.promises.readFile(file)),
      readTags: () => drive(files, inFlight, (file) => readTags(file)),
      readTagsFromBuffer: () => drive(buffers, inFlight, (bytes) => readTagsFromBuffer(bytes)),
      readCoverImageFromFile: () => drive(files, inFlight, (file) => readCoverImageFromFile(file)),
      readCoverImageFromBuffer: () => drive(buffers, inFlight, (bytes) => readCoverImageFromBuffer(bytes)),
    };
    for (const name of Object.keys(cases)) {
      if (onlyCases && name !== 'readFile' && !onlyCases.includes(name)) delete cases[name];
    }
    report(`${label}: ${setFiles.length} files of ${(totalBytes / setFiles.length / 1024).toFixed(1)} KiB ` +
      `on average, ${files.length} calls a pass, ${inFlight} in flight`, files.length, await measure(cases));
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'binding-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ` +
  `libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads, median of ${rounds} rounds`);

const sets = {
  covered: () => writeCoveredSet(dir, fileCount),
  small: () => writeSmallSet(dir, fileCount),
};
for (const [label, make] of Object.entries(sets)) {
  if (onlySets && !onlySets.includes(label)) continue;
  await benchSet(label, await make());
}
