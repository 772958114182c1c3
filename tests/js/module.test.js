'use strict';
// The module as Node.js loads it: its exports, its ES module entry, several
// environments at once, and what pending calls do to a process's life.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const addon = require('../../index.js');
const {
  taggedMp3, tempDir, makeBlockingFile, releaseBlockingFile, runChild, ADDON_ENTRY,
} = require('./binding_helpers.js');

const EXPORT_NAMES = [
  'AudioImageType', 'readTags', 'readTagsFromBuffer', 'writeTags', 'writeTagsToBuffer',
  'clearTags', 'clearTagsToBuffer', 'readCoverImageFromBuffer', 'writeCoverImageToBuffer',
  'readCoverImageFromFile', 'writeCoverImageToFile',
];

const IMAGE_TYPES = [
  'Icon', 'OtherIcon', 'CoverFront', 'CoverBack', 'Leaflet', 'Media', 'LeadArtist', 'Artist',
  'Conductor', 'Band', 'Composer', 'Lyricist', 'RecordingLocation', 'DuringRecording',
  'DuringPerformance', 'ScreenCapture', 'BrightFish', 'Illustration', 'BandLogo',
  'PublisherLogo', 'Other',
];

test('the exports come in their fixed order, and each function bears its name', () => {
  assert.deepEqual(Object.keys(addon), EXPORT_NAMES);
  for (const name of EXPORT_NAMES.slice(1)) {
    assert.equal(typeof addon[name], 'function', name);
    assert.equal(addon[name].name, name);
  }
});

test('index.js hands on the addon\'s exports unchanged', () => {
  const native = require('../../build/Release/audio_tags.node');
  assert.equal(addon, native);
});

test('AudioImageType maps each of its 21 members to its own name and is not frozen', () => {
  const types = addon.AudioImageType;
  assert.deepEqual(Object.keys(types), IMAGE_TYPES);
  for (const name of IMAGE_TYPES) assert.equal(types[name], name);
  assert.equal(Object.isFrozen(types), false);
  assert.equal(Object.isSealed(types), false);
  for (const name of IMAGE_TYPES) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(types, name),
      { value: name, writable: true, enumerable: true, configurable: true });
  }
  types.CoverFront = 'changed';
  types.Extra = 'added';
  assert.equal(types.CoverFront, 'changed');
  assert.equal(types.Extra, 'added');
  types.CoverFront = 'CoverFront';
  delete types.Extra;
});

test('the ES module entry gives the same functions by name and as default', async () => {
  const byPath = await import('../../index.mjs');
  const byName = await import('native-audio-tags');
  assert.equal(byName, byPath);
  assert.equal(byPath.default, addon);
  for (const name of EXPORT_NAMES) assert.equal(byPath[name], addon[name], name);
  assert.deepEqual(Object.keys(byPath).filter((key) => key !== 'default').sort(),
    [...EXPORT_NAMES].sort());
});

test('the main thread and two worker threads use the module at once', async (t) => {
  const file = path.join(tempDir(t), 'tagged.mp3');
  fs.writeFileSync(file, taggedMp3());
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.entry);
    (async () => {
      const reads = [];
      for (let i = 0; i < 200; ++i) {
        reads.push(addon.readTags(workerData.file), addon.readTagsFromBuffer(workerData.bytes));
      }
      const titles = new Set((await Promise.all(reads)).map((tags) => tags.title));
      parentPort.postMessage({
        titles: [...titles],
        keys: Object.keys(addon),
        imageTypes: Object.keys(addon.AudioImageType).length,
      });
    })();
  `;
  const workers = [0, 1].map(() => new Worker(script, {
    eval: true, workerData: { entry: ADDON_ENTRY, file, bytes: taggedMp3() },
  }));
  const fromWorkers = workers.map((worker) => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  const mainReads = [];
  for (let i = 0; i < 200; ++i) mainReads.push(addon.readTags(file));
  const [mainTags, ...workerResults] = await Promise.all([Promise.all(mainReads), ...fromWorkers]);
  assert.ok(mainTags.every((tags) => tags.title === 'Blue in Green'));
  for (const result of workerResults) {
    assert.deepEqual(result, { titles: ['Blue in Green'], keys: EXPORT_NAMES, imageTypes: 21 });
  }
  await Promise.all(workers.map((worker) => worker.terminate()));
});

test('every registration makes a fresh set of exported values', async () => {
  // Loading the addon again into the same environment registers it again.
  const again = { exports: {} };
  process.dlopen(again, require.resolve('../../build/Release/audio_tags.node'));
  assert.deepEqual(Object.keys(again.exports), EXPORT_NAMES);
  for (const name of EXPORT_NAMES) assert.notEqual(again.exports[name], addon[name], name);
  assert.deepEqual(again.exports.AudioImageType, addon.AudioImageType);
  const tags = await again.exports.readTagsFromBuffer(taggedMp3());
  assert.equal(tags.title, 'Blue in Green');
});

test('a pending call keeps the process alive until it settles', async (t) => {
  const held = await makeBlockingFile(t, tempDir(t));
  const script = `
    const addon = require(${JSON.stringify(ADDON_ENTRY)});
    addon.readTags(${JSON.stringify(held)}).then(
      () => console.log('resolved'), (error) => console.log('rejected:', error.message));
  `;
  let aliveWhilePending = false;
  const result = await runChild(script, {
    whileRunning: async (child) => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      aliveWhilePending = child.exitCode === null && child.signalCode === null;
      await releaseBlockingFile(held);
    },
  });
  assert.ok(aliveWhilePending);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /^(resolved|rejected: .+)\n$/);
});

test('a settled call does not hold the process', async () => {
  const script = `
    const addon = require(${JSON.stringify(ADDON_ENTRY)});
    addon.readTags('/nonexistent/file.mp3').catch((error) => console.log(error.message));
  `;
  const result = await runChild(script);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout, 'Failed to open file: No such file or directory (os error 2)\n');
});

test('exiting while an operation is blocked in I/O does not wait for it', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['the main thread alone', false],
    ['with a worker thread loaded too', true],
  ];
  for (const [name, withWorker] of cases) {
    const held = await makeBlockingFile(t, dir, `${withWorker ? 'worker' : 'main'}.mp3`);
    const script = `
      const { Worker } = require('node:worker_threads');
      const addon = require(${JSON.stringify(ADDON_ENTRY)});
      const go = () => {
        addon.readTags(${JSON.stringify(held)});
        setTimeout(() => process.exit(3), 100);
      };
      if (${withWorker}) {
        const worker = new Worker('require(' + JSON.stringify(${JSON.stringify(ADDON_ENTRY)}) +
          '); require("node:worker_threads").parentPort.postMessage(1)', { eval: true });
        worker.once('message', go);
      } else {
        go();
      }
    `;
    // The lease is held until the test ends: the operation stays blocked.
    const result = await runChild(script);
    assert.equal(result.code, 3, `${name}: ${result.stderr}`);
  }
});

test('a call whose worker thread is torn down while it runs is dropped quietly', async (t) => {
  const dir = tempDir(t);
  const heldFiles = [await makeBlockingFile(t, dir, 'a.mp3'), await makeBlockingFile(t, dir, 'b.mp3')];
  const script = `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    const addon = require(${JSON.stringify(ADDON_ENTRY)});
    const heldFiles = ${JSON.stringify(heldFiles)};
    const worker = new Worker(\`
      const addon = require(\${JSON.stringify(${JSON.stringify(ADDON_ENTRY)})});
      for (const held of \${JSON.stringify(heldFiles)}) addon.readTags(held);
      require('node:worker_threads').parentPort.postMessage('pending');
    \`, { eval: true });
    worker.once('message', async () => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      await worker.terminate();
      console.log('terminated');
    });
    process.stdin.resume();
    process.stdin.once('data', async () => {
      // The operations end now, after their environment has gone.
      await new Promise((resolve) => setTimeout(resolve, 200));
      const tags = await addon.readTagsFromBuffer(Buffer.alloc(0)).catch((e) => e.message);
      console.log('main still serves:', tags);
      process.exit(0);
    });
  `;
  const result = await runChild(script, {
    stdin: 'pipe',
    whileRunning: (child) => new Promise((resolve, reject) => {
      child.stdout.on('data', async (chunk) => {
        if (!chunk.toString().includes('terminated')) return;
        try {
          for (const held of heldFiles) await releaseBlockingFile(held);
          child.stdin.write('go\n');
          resolve();
        } catch (error) {
          reject(error);
        }
      });
    }),
  });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout, 'terminated\nmain still serves: Failed to read audio file\n');
});
