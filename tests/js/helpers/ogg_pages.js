'use strict';

// Ogg files as the Ogg standard lays them out, read here and not by the
// module: the pages, the header pages and packets of the first logical
// stream, what a save must leave alone, and the xiph checkers' verdicts.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

function crc32(bytes) {
  let crc = 0;
  for (const byte of bytes) {
    crc ^= byte << 24;
    for (let bit = 0; bit < 8; bit++) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    crc >>>= 0;
  }
  return crc >>> 0;
}

// Every page from the start while pages follow one another; `end` is where
// the last one ends.
function oggPages(bytes) {
  const pages = [];
  let at = 0;
  while (at + 27 <= bytes.length && bytes.toString('latin1', at, at + 4) === 'OggS') {
    const count = bytes[at + 26];
    const lacing = [...bytes.subarray(at + 27, at + 27 + count)];
    const headerSize = 27 + count;
    const size = headerSize + lacing.reduce((a, b) => a + b, 0);
    if (at + size > bytes.length) break;
    pages.push({
      offset: at, flags: bytes[at + 5], granule: bytes.readBigInt64LE(at + 6), serial: bytes.readUInt32LE(at + 14),
      sequence: bytes.readUInt32LE(at + 18), checksum: bytes.readUInt32LE(at + 22), lacing,
      bytes: bytes.subarray(at, at + size), body: bytes.subarray(at + headerSize, at + size),
    });
    at += size;
  }
  return { pages, end: at };
}

// The header pages of the first stream: up to its last header packet (three
// for Vorbis, two for Opus and Speex) and on to a page where a packet ends.
function headerPages(pages) {
  const serial = pages[0].serial;
  const wanted = pages[0].body.toString('latin1', 0, 7) === '\x01vorbis' ? 3 : 2;
  const out = [];
  let done = 0;
  for (const page of pages) {
    if (page.serial !== serial) continue;
    out.push(page);
    done += page.lacing.filter((v) => v < 255).length;
    const open = page.lacing.length > 0 && page.lacing[page.lacing.length - 1] === 255;
    if (done >= wanted && !open) break;
  }
  return out;
}

// The packets of those pages.
function headerPackets(bytes) {
  const packets = [];
  let current = [];
  for (const page of headerPages(oggPages(bytes).pages)) {
    let at = 0;
    for (const v of page.lacing) {
      current.push(page.body.subarray(at, at + v));
      at += v;
      if (v < 255) {
        packets.push(Buffer.concat(current));
        current = [];
      }
    }
  }
  return packets;
}

// What no save may change: behind the header pages, each page of the first
// stream as a decoder sees it (granule position, flags, body: the sequence
// number and checksum may follow a change in the number of header pages),
// every page of other streams whole, and whatever follows the last page.
function oggPayload(bytes) {
  const { pages, end } = oggPages(bytes);
  const header = new Set(headerPages(pages));
  const serial = pages[0].serial;
  const parts = [];
  let ours = true;  // until the first stream's last page
  for (const page of pages) {
    if (header.has(page)) continue;
    if (page.serial === serial && ours) {
      const fields = Buffer.alloc(9);
      fields.writeBigInt64LE(page.granule);
      fields[8] = page.flags;
      parts.push(fields, page.body);
      if (page.flags & 4) ours = false;
    } else {
      parts.push(page.bytes);
    }
  }
  parts.push(bytes.subarray(end));
  return parts;
}

// Every byte is in a page, every page's checksum matches, and each stream's
// sequence numbers count up one by one from its first page.
function assertOggPages(bytes) {
  const { pages, end } = oggPages(bytes);
  assert.equal(end, bytes.length, 'the file is made of whole pages');
  const next = new Map();
  for (const page of pages) {
    const zeroed = Buffer.from(page.bytes);
    zeroed.fill(0, 22, 26);
    assert.equal(crc32(zeroed), page.checksum, `the checksum of the page at ${page.offset}`);
    assert.equal(page.bytes[4], 0, 'version 0');
    if (page.flags & 2) {
      next.set(page.serial, page.sequence + 1);
      continue;
    }
    assert.equal(page.sequence, next.get(page.serial), `the sequence number of the page at ${page.offset}`);
    next.set(page.serial, page.sequence + 1);
  }
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.error) throw result.error;
  return result;
}

// ogginfo's verdict on any Ogg file and opusinfo's on an Opus one: no
// warning or error line (they begin so, whatever the report around them
// holds), an exit status of 0.
function assertCheckersPass(file) {
  const checkers = [['ogginfo', [file]]];
  if (oggPages(require('node:fs').readFileSync(file)).pages[0].body.toString('latin1', 0, 8) === 'OpusHead') {
    checkers.push(['opusinfo', [file]]);
  }
  for (const [command, args] of checkers) {
    const result = run(command, args);
    const said = `${result.stdout}${result.stderr}`;
    assert.equal(result.status, 0, `${command} ${file}: ${said}`);
    const complaints = said.split('\n').filter((line) => /^\s*(warning|error)/i.test(line));
    assert.deepEqual(complaints, [], `${command} ${file}`);
  }
}

module.exports = { crc32, oggPages, headerPages, headerPackets, oggPayload, assertOggPages, assertCheckersPass };
