// What the JavaScript benchmarks share: calls driven with a bound on those
// in flight, the median of a few rounds, and a printed row.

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
