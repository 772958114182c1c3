// What the JavaScript benchmarks share: calls driven with a bound on those
// in flight, the median of a few rounds, a printed row, and a set of
// tagged files made at run time.

// Runs `call(item, index)` once per item, with at most `inFlight` calls
// pending.
export async function drive(items, inFlight, call) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(inFlight, items.length) }, async () => {
    while (next < items.length) {
      const index = next++;
      await call(items[index], index);
    }
  });
  await Promise.all(lanes);
}

// The median time in milliseconds of `rounds` runs of `fn(round)`.
export async function median(rounds, fn) {
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = process.hrtime.bigint();
    await fn(i);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// One line: the total, the time per call, and the ratio to a baseline.
export function row(label, ms, count, baselineMs) {
  const perCall = (ms * 1000) / count;
  const ratio = baselineMs === undefined ? '' : `  x${(ms / baselineMs).toFixed(2)}`;
  console.log(`${label.padEnd(44)} ${ms.toFixed(1).padStart(9)} ms ${perCall.toFixed(1).padStart(8)} us/call${ratio}`);
}

// `read(file)` over `files` against fs.promises.readFile of the same files
// (the least that any tag read must do), at 1, 8 and 64 calls in flight,
// after a warm-up of both (page cache, pools).
export async function compareReads(files, rounds, label, read) {
  const fs = await import('node:fs');
  await drive(files, 64, read);
  await drive(files, 64, (file) => fs.promises.readFile(file));
  for (const inFlight of [1, 8, 64]) {
    const baseline = await median(rounds, () => drive(files, inFlight, (file) => fs.promises.readFile(file)));
    const ours = await median(rounds, () => drive(files, inFlight, read));
    row(`fs.promises.readFile, ${inFlight} in flight`, baseline, files.length);
    row(`${label}, ${inFlight} in flight`, ours, files.length, baseline);
  }
}

// A copy of `file` to `target`, flushed to the disk.
export async function flushedCopy(file, target) {
  const fs = await import('node:fs');
  await fs.promises.copyFile(file, target);
  const handle = await fs.promises.open(target, 'r+');
  await handle.sync();
  await handle.close();
}

// `write(file, index, round)` over `files` against fs.promises.copyFile of
// each file beside itself (the least that any rewrite of a file must do)
// and that copy flushed to the disk (a save replaces a file only once the
// new one is on the disk), at 1, 8 and 64 calls in flight.
export async function compareWrites(files, rounds, label, write) {
  const fs = await import('node:fs');
  for (const inFlight of [1, 8, 64]) {
    const copy = await median(rounds, () => drive(files, inFlight, (file) => fs.promises.copyFile(file, `${file}.copy`)));
    const flushed = await median(rounds, () => drive(files, inFlight, (file) => flushedCopy(file, `${file}.copy`)));
    const ours = await median(rounds, (round) => drive(files, inFlight, (file, i) => write(file, i, `${round} ${inFlight}`)));
    row(`fs.promises.copyFile, ${inFlight} in flight`, copy, files.length);
    row(`copyFile + fsync, ${inFlight} in flight`, flushed, files.length, copy);
    row(`${label}, ${inFlight} in flight`, ours, files.length, copy);
  }
}

// The record that the benchmarks tag their files with: the usual text
// fields and a 100 KB front cover (a real PNG header, then noise).
export async function benchRecord(root) {
  const fs = await import('node:fs');
  const path = await import('node:path');
  const crypto = await import('node:crypto');
  const png = fs.readFileSync(path.join(root, 'tests', 'fixtures', 'pictures', 'png-32x32.png'));
  const cover = Buffer.concat([png, crypto.randomBytes(100 * 1024 - png.length)]);
  return {
    title: 'Benchmark', artists: ['One', 'Two'], album: 'Album', year: 2024, genre: 'Noise',
    track: { no: 1, of: 9 }, albumArtists: ['Various'], comment: 'bench', disc: { no: 1, of: 1 },
    image: { data: cover, picType: 'CoverFront', mimeType: 'image/png' },
  };
}

// `copies` files named 0.ext, 1.ext, ... in `dir`, each holding `bytes`;
// prints what the set is.
export async function copiesOf(bytes, dir, ext, copies, rounds, what) {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const files = [];
  for (let i = 0; i < copies; ++i) {
    const file = path.join(dir, `${i}.${ext}`);
    fs.writeFileSync(file, bytes);
    files.push(file);
  }
  console.log(`node ${process.version}, ${os.availableParallelism()} processors available, ` +
    `libuv pool ${process.env.UV_THREADPOOL_SIZE ?? 4} threads`);
  console.log(`${files.length} ${what} of ${(bytes.length / 1024).toFixed(0)} KiB (100 KiB cover), ` +
    `median of ${rounds} rounds\n`);
  return files;
}
