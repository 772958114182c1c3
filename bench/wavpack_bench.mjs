// Tags of a few hundred WavPack files: readTags against fs.promises.readFile
// of the same files, and writeTags against fs.promises.copyFile of them. A
// read takes the first block header and the trailing tags, so it should
// cost far less than reading the file; a write rewrites the file beside
// itself and renames it, so a copy is its floor.
//
//   npm install && node bench/wavpack_bench.mjs [files=300] [kilobytes=300] [rounds=7]
//
// It also times a copy that is flushed to the disk, the floor of a write that
// leaves a whole file after a crash, as writeTags does.
//
// The files are built at run time in a temporary directory: the blocks of
// tests/fixtures/wv/tagged.wv (wavpack's output) repeated to the size asked
// for, then that fixture's APE tag (with its cover) and ID3v1 block. Each
// round runs one case over all the files at once (Promise.all), the cases
// interleaved; the median round is printed. Not a test: nothing is
// asserted.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { readTags, writeTags } from '../index.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const count = Number(process.argv[2] ?? 300);
const kilobytes = Number(process.argv[3] ?? 300);
const rounds = Number(process.argv[4] ?? 7);

// The fixture's stream (everything before "APETAGEX" of its header) and its
// tags.
function splitFixture() {
  const bytes = fs.readFileSync(path.join(root, 'tests/fixtures/wv/tagged.wv'));
  const at = bytes.indexOf('APETAGEX');
  if (bytes.subarray(0, 4).toString('latin1') !== 'wvpk' || at < 0) throw new Error('wv/tagged.wv is not tagged WavPack');
  return { stream: bytes.subarray(0, at), tags: bytes.subarray(at) };
}

function buildFile(size) {
  const { stream, tags } = splitFixture();
  const copies = Math.max(1, Math.round((size - tags.length) / stream.length));
  return Buffer.concat([...Array.from({ length: copies }, () => stream), tags]);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function flushedCopy(file, target) {
  await fs.promises.copyFile(file, target);
  const handle = await fs.promises.open(target, 'r+');
  await handle.sync();
  await handle.close();
}

async function time(run) {
  const start = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wavpack-bench-'));
  try {
    const bytes = buildFile(kilobytes * 1000);
    const files = Array.from({ length: count }, (_, i) => path.join(dir, `file-${i}.wv`));
    for (const file of files) fs.writeFileSync(file, bytes);
    const first = await readTags(files[0]);
    if (first.title !== 'Wv Title' || !first.image) throw new Error('the built files do not read as the fixture');

    let round = 0;
    const cases = {
      readTags: () => Promise.all(files.map((file) => readTags(file))),
      'fs.promises.readFile': () => Promise.all(files.map((file) => fs.promises.readFile(file))),
      writeTags: () => Promise.all(files.map((file) => writeTags(file, { title: `Bench ${round}` }))),
      'fs.promises.copyFile': () => Promise.all(files.map((file) => fs.promises.copyFile(file, `${file}.copy`))),
      // What a write must do at least to leave a whole file after a crash.
      'copyFile + fsync': () => Promise.all(files.map((file) => flushedCopy(file, `${file}.copy`))),
    };
    const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
    for (round = -1; round < rounds; round++) {
      for (const [name, run] of Object.entries(cases)) {
        const ms = await time(run);
        if (round >= 0) times[name].push(ms);
      }
    }
    if ((await readTags(files[count - 1])).title !== `Bench ${rounds - 1}`) throw new Error('the writes did not land');

    console.log(`${count} WavPack files of ${bytes.length} bytes, all at once, median of ${rounds} rounds, `
      + `${os.cpus().length} CPUs`);
    const result = Object.fromEntries(Object.entries(times).map(([name, t]) => [name, median(t)]));
    for (const [name, ms] of Object.entries(result)) {
      console.log(`  ${name.padEnd(22)}${`${ms.toFixed(1)} ms`.padStart(12)}${`${(1000 * ms / count).toFixed(0)} us/file`.padStart(16)}`);
    }
    const ratio = (a, b) => (result[a] / result[b]).toFixed(2);
    console.log(`  readTags / readFile: ${ratio('readTags', 'fs.promises.readFile')}x;`
      + ` writeTags / copyFile: ${ratio('writeTags', 'fs.promises.copyFile')}x;`
      + ` writeTags / (copyFile + fsync): ${ratio('writeTags', 'copyFile + fsync')}x`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
