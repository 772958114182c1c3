'use strict';
// The Buffers that callers pass: the module copies their bytes on a worker
// while the call holds them, so a caller may overwrite its Buffer or drop it
// as soon as the call has returned. Such a call still settles (with what it
// copied, which may be the new bytes), nothing crashes, and the module never
// writes into a caller's Buffer.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { runChild, ADDON_ENTRY } = require('./binding_helpers.js');

const HELPERS = path.join(__dirname, 'binding_helpers.js');

test('Buffers overwritten and dropped right after the call', async () => {
  // In a child, so that its collector can be driven.
  const script = `
    const addon = require(${JSON.stringify(ADDON_ENTRY)});
    const { taggedMp3, PNG_BYTES } = require(${JSON.stringify(HELPERS)});
    const FILL = 0xa5;
    const audio = taggedMp3();

    // Each Buffer owns its memory (no pooled slab). The largest are above
    // what the C library ever serves from its heap, so a Buffer freed while
    // the module still read it would fault rather than read stale bytes.
    const HUGE = 40 * 1024 * 1024;
    function own(bytes, size) {
      const buffer = Buffer.allocUnsafeSlow(size);
      buffer.fill(0);
      bytes.copy(buffer);
      return buffer;
    }
    const calls = [
      (a, p) => addon.readTagsFromBuffer(a),
      (a, p) => addon.readCoverImageFromBuffer(a),
      (a, p) => addon.clearTagsToBuffer(a),
      (a, p) => addon.writeTagsToBuffer(a, { title: 'New', image: { data: p, picType: 'CoverFront' },
        allImages: [{ data: p, picType: 'Other' }] }),
      (a, p) => addon.writeCoverImageToBuffer(a, p),
    ];

    (async () => {
      const rounds = 24;
      const burst = 20;
      let settled = 0;
      let unexpected = [];
      const kept = [];
      for (let round = 0; round < rounds; ++round) {
        const pending = [];
        for (let i = 0; i <= burst; ++i) {
          // The last of a burst is huge, and is never kept.
          const huge = i === burst;
          let audioBuffer = own(audio, huge ? HUGE : i % 2 ? audio.length : 512 * 1024);
          let pictureBuffer = own(PNG_BYTES, huge && round % 2 ? HUGE : i % 3 ? PNG_BYTES.length : 256 * 1024);
          const promise = calls[(round + i) % calls.length](audioBuffer, pictureBuffer);
          audioBuffer.fill(FILL);
          pictureBuffer.fill(FILL);
          pending.push(promise.then(() => { settled += 1; }, (error) => {
            settled += 1;
            if (error.code !== 'GenericFailure') unexpected.push(error.code + ': ' + error.message);
          }));
          // Some are kept to be looked at once everything has settled; the
          // others are dropped at once.
          if (i % 2 === 0 && !huge) kept.push(audioBuffer, pictureBuffer);
          audioBuffer = pictureBuffer = null;
          if (i % 10 === 9 || huge) globalThis.gc();
        }
        // The collector keeps running while the calls are pending.
        const collecting = setInterval(() => globalThis.gc(), 1);
        await Promise.all(pending);
        clearInterval(collecting);
      }
      globalThis.gc();
      const written = kept.filter((buffer) => buffer.some((byte) => byte !== FILL)).length;
      console.log(JSON.stringify({ settled, calls: rounds * (burst + 1), kept: kept.length, written, unexpected }));
    })();
  `;
  const result = await runChild(script, { args: ['--expose-gc'], timeoutMs: 120000 });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  const outcome = JSON.parse(result.stdout);
  assert.equal(outcome.settled, outcome.calls, 'every call settled once');
  assert.deepEqual(outcome.unexpected, [], 'calls fail only as operations do');
  assert.ok(outcome.kept > 0);
  assert.equal(outcome.written, 0, 'no caller Buffer holds anything but what the caller put there');
});
