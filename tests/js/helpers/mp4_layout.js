'use strict';

// An MP4 atom walker of the tests' own, independent of the module's: the
// tree, the item list's atoms, and the samples of every track as the
// file's own tables locate them (chunk offsets, sample-to-chunk and sample
// sizes; for movie fragments, the base data offsets and track runs). A save
// that leaves an offset behind locates other bytes than before.

const assert = require('node:assert/strict');

const containers = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl', 'udta', 'meta', 'moof', 'traf', 'mfra', 'mvex']);

function atomsIn(bytes, start, end, topLevel = false) {
  const out = [];
  let at = start;
  while (at < end) {
    if (end - at === 4 && bytes.readUInt32BE(at) === 0) break;  // QuickTime's list terminator
    assert.ok(end - at >= 8, `an atom header at ${at}`);
    let size = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    let header = 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      assert.ok(topLevel, 'size 0 only at the top level');
      size = end - at;
    }
    assert.ok(size >= header && at + size <= end, `atom ${type} at ${at} fits its parent`);
    const atom = { type, at, size, header, bodyAt: at + header, end: at + size, children: [] };
    if (containers.has(type)) {
      let childrenAt = atom.bodyAt;
      // ISO meta is a full atom; QuickTime's starts with its hdlr child.
      if (type === 'meta' && bytes.toString('latin1', atom.bodyAt + 4, atom.bodyAt + 8) !== 'hdlr') childrenAt += 4;
      atom.fullMeta = type === 'meta' && childrenAt !== atom.bodyAt;
      atom.children = atomsIn(bytes, childrenAt, atom.end);
    }
    out.push(atom);
    at += size;
  }
  return out;
}

const tree = (bytes) => atomsIn(bytes, 0, bytes.length, true);

function find(atoms, ...path) {
  let list = atoms;
  let atom = null;
  for (const type of path) {
    atom = list.find((a) => a.type === type) || null;
    if (!atom) return null;
    list = atom.children;
  }
  return atom;
}

const all = (atoms, type) => atoms.flatMap((a) => [...(a.type === type ? [a] : []), ...all(a.children, type)]);
const body = (bytes, atom) => bytes.subarray(atom.bodyAt, atom.end);

// The item atoms of moov/udta/meta/ilst as { type, bytes }, freeform items
// named "----:mean:name"; null without a list.
function ilstItems(bytes) {
  const ilst = find(tree(bytes), 'moov', 'udta', 'meta', 'ilst');
  if (!ilst) return null;
  return atomsIn(bytes, ilst.bodyAt, ilst.end).map((item) => {
    let type = item.type;
    if (type === '----') {
      const parts = atomsIn(bytes, item.bodyAt, item.end);
      const text = (t) => { const a = parts.find((p) => p.type === t); return bytes.toString('utf8', a.bodyAt + 4, a.end); };
      type = `----:${text('mean')}:${text('name')}`;
    }
    return { type, bytes: bytes.subarray(item.at, item.end) };
  });
}

// The data atoms of an item's bytes (header included): { type, value }.
function dataAtoms(item) {
  return atomsIn(item, 8, item.length).filter((a) => a.type === 'data')
    .map((a) => ({ type: item.readUInt32BE(a.bodyAt), value: item.subarray(a.bodyAt + 8, a.end) }));
}

// The handler type of moov/udta/meta.
function metaHandler(bytes) {
  const hdlr = find(tree(bytes), 'moov', 'udta', 'meta', 'hdlr');
  return hdlr && bytes.toString('latin1', hdlr.bodyAt + 8, hdlr.bodyAt + 12);
}

function fullBox(bytes, atom) {
  return { version: bytes[atom.bodyAt], flags: bytes.readUIntBE(atom.bodyAt + 1, 3), at: atom.bodyAt + 4 };
}

// The bytes of every chunk of every track of moov.
function trackChunks(bytes, atoms) {
  const chunks = [];
  for (const stbl of all(atoms, 'stbl')) {
    const child = (t) => stbl.children.find((a) => a.type === t);
    const table = child('stco') || child('co64');
    const wide = table.type === 'co64';
    const count = bytes.readUInt32BE(table.bodyAt + 4);
    const offsets = [];
    for (let i = 0; i < count; i++) {
      const at = table.bodyAt + 8 + i * (wide ? 8 : 4);
      offsets.push(wide ? Number(bytes.readBigUInt64BE(at)) : bytes.readUInt32BE(at));
    }
    const stsz = child('stsz');
    const fixedSize = bytes.readUInt32BE(stsz.bodyAt + 4);
    const sampleCount = bytes.readUInt32BE(stsz.bodyAt + 8);
    const sizeOf = (n) => fixedSize || bytes.readUInt32BE(stsz.bodyAt + 12 + 4 * n);
    const stsc = child('stsc');
    const runs = [];
    for (let i = 0; i < bytes.readUInt32BE(stsc.bodyAt + 4); i++) {
      const at = stsc.bodyAt + 8 + 12 * i;
      runs.push({ first: bytes.readUInt32BE(at), perChunk: bytes.readUInt32BE(at + 4) });
    }
    let sample = 0;
    offsets.forEach((offset, index) => {
      const run = runs.filter((r) => r.first <= index + 1).pop();
      let length = 0;
      for (let s = 0; s < run.perChunk && sample < sampleCount; s++) length += sizeOf(sample++);
      assert.ok(offset + length <= bytes.length, `chunk ${index} lies inside the file`);
      chunks.push(bytes.subarray(offset, offset + length));
    });
  }
  return chunks;
}

// The bytes of every track run of every movie fragment.
function fragmentRuns(bytes, atoms) {
  const trex = all(atoms, 'trex').map((t) => ({ track: bytes.readUInt32BE(t.bodyAt + 4), size: bytes.readUInt32BE(t.bodyAt + 16) }));
  const runs = [];
  for (const moof of atoms.filter((a) => a.type === 'moof')) {
    for (const traf of moof.children.filter((a) => a.type === 'traf')) {
      const tfhd = traf.children.find((a) => a.type === 'tfhd');
      const head = fullBox(bytes, tfhd);
      const track = bytes.readUInt32BE(head.at);
      let at = head.at + 4;
      let base = moof.at;
      if (head.flags & 0x1) { base = Number(bytes.readBigUInt64BE(at)); at += 8; }
      if (head.flags & 0x2) at += 4;
      if (head.flags & 0x8) at += 4;
      let defaultSize = (trex.find((t) => t.track === track) || {}).size || 0;
      if (head.flags & 0x10) defaultSize = bytes.readUInt32BE(at);
      for (const trun of traf.children.filter((a) => a.type === 'trun')) {
        const run = fullBox(bytes, trun);
        const count = bytes.readUInt32BE(run.at);
        let p = run.at + 4;
        let dataOffset = 0;
        if (run.flags & 0x1) { dataOffset = bytes.readInt32BE(p); p += 4; }
        if (run.flags & 0x4) p += 4;
        let length = 0;
        for (let i = 0; i < count; i++) {
          if (run.flags & 0x100) p += 4;
          if (run.flags & 0x200) { length += bytes.readUInt32BE(p); p += 4; } else { length += defaultSize; }
          if (run.flags & 0x400) p += 4;
          if (run.flags & 0x800) p += 4;
        }
        const start = base + dataOffset;
        assert.ok(start + length <= bytes.length, 'a track run lies inside the file');
        runs.push(bytes.subarray(start, start + length));
      }
    }
  }
  return runs;
}

// The moof offsets of every mfra/tfra entry, each of which must be a moof.
function fragmentIndex(bytes, atoms) {
  const out = [];
  for (const tfra of all(atoms, 'tfra')) {
    const head = fullBox(bytes, tfra);
    const lengths = bytes.readUInt32BE(head.at + 4);
    const count = bytes.readUInt32BE(head.at + 8);
    const wide = head.version === 1;
    const entry = (wide ? 16 : 8) + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
    for (let i = 0; i < count; i++) {
      const at = head.at + 12 + i * entry + (wide ? 8 : 4);
      out.push(wide ? Number(bytes.readBigUInt64BE(at)) : bytes.readUInt32BE(at));
    }
  }
  return out;
}

// The audio as the file's tables find it: every chunk and every track run.
function samples(bytes) {
  const atoms = tree(bytes);
  const moofs = atoms.filter((a) => a.type === 'moof').map((a) => a.at);
  for (const offset of fragmentIndex(bytes, atoms)) assert.ok(moofs.includes(offset), `tfra points at a moof (${offset})`);
  return [...trackChunks(bytes, atoms), ...fragmentRuns(bytes, atoms)];
}

module.exports = { tree, find, all, body, ilstItems, dataAtoms, metaHandler, samples, fragmentIndex };
