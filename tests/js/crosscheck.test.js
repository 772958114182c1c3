'use strict';

// Our reader against an independent one: for every fixture under
// tests/fixtures/{mpeg,aac}, mutagen's view of the file (from
// tests/tools/mutagen_dump.py) is mapped to the tag record by the module's
// reading rules, here in a few lines of JavaScript, and compared with what
// readTags and readTagsFromBuffer give. A divergence between the two readers
// shows as a failing fixture.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { readTags, readTagsFromBuffer } = require('../../index.js');

// Debian's python3-mutagen is seen by this interpreter only.
const python = '/usr/bin/python3';
const fixtures = path.join(__dirname, '..', 'fixtures');
const dumpScript = path.join(__dirname, '..', 'tools', 'mutagen_dump.py');

function mutagenMissing() {
  try {
    execFileSync(python, ['-c', 'import mutagen'], { stdio: 'ignore' });
    return false;
  } catch {
    return `${python} cannot import mutagen (apt-get install python3-mutagen)`;
  }
}

const skip = mutagenMissing();
if (skip) console.log(`# crosscheck skipped: ${skip}`);

const dump = (file) => JSON.parse(execFileSync(python, [dumpScript, file], { encoding: 'utf8' }));

// ----- The reading rules, applied to mutagen's frames -----

const imageTypes = ['Icon', 'OtherIcon', 'CoverFront', 'CoverBack', 'Leaflet', 'Media', 'LeadArtist', 'Artist',
  'Conductor', 'Band', 'Composer', 'Lyricist', 'RecordingLocation', 'DuringRecording', 'DuringPerformance',
  'ScreenCapture', 'BrightFish', 'Illustration', 'BandLogo', 'PublisherLogo', 'Other'];

// Unicode White_Space.
const whiteSpace = new Set([0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
  0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000]);

function trim(text) {
  const chars = [...text];
  let start = 0;
  let end = chars.length;
  while (start < end && whiteSpace.has(chars[start].codePointAt(0))) start++;
  while (end > start && whiteSpace.has(chars[end - 1].codePointAt(0))) end--;
  return chars.slice(start, end).join('');
}

function asNumber(text) {
  if (text === undefined || !/^\+?[0-9]+$/.test(text)) return undefined;
  const value = BigInt(text.replace('+', ''));
  return value <= 4294967295n ? Number(value) : undefined;
}

function year(text) {
  if (text === undefined) return undefined;
  const chars = [...text];
  let i = 0;
  while (i < chars.length && whiteSpace.has(chars[i].codePointAt(0))) i++;
  const digits = chars.slice(i, i + 4).join('');
  return /^[0-9]{4}$/.test(digits) ? Number(digits) : undefined;
}

function genres(text, names) {
  const out = [];
  let rest = text;
  while (rest.length > 0) {
    const nul = rest.indexOf('\0');
    let genre;
    if (nul >= 0) {
      genre = rest.slice(0, nul);
      rest = rest.slice(nul + 1);
    } else if (rest.startsWith('(') && rest.includes(')')) {
      genre = rest.slice(1, rest.indexOf(')'));
      rest = rest.slice(rest.indexOf(')') + 1);
    } else {
      genre = rest;
      rest = '';
    }
    if (/^\+?[0-9]{1,3}$/.test(genre) && Number(genre.replace('+', '')) <= 191) {
      genre = names[Number(genre.replace('+', ''))];
    } else if (genre === 'RX') {
      genre = 'Remix';
    } else if (genre === 'CR') {
      genre = 'Cover';
    }
    out.push(genre);
  }
  return out;
}

// TRCK/TPOS: number and total when both parts are numbers, otherwise the
// whole frame under the total key, one entry per value.
function pair(values) {
  if (values === undefined) return { no: [], of: [] };
  const joined = values.join('\0');
  const cut = joined.search(/[/\0]/);
  const no = trim(cut < 0 ? joined : joined.slice(0, cut));
  const of = cut < 0 ? undefined : trim(joined.slice(cut + 1));
  if (asNumber(no) !== undefined && (of === undefined || asNumber(of) !== undefined)) {
    return { no: [no], of: of === undefined ? [] : [of] };
  }
  return { no: [], of: values };
}

// mutagen keeps an ID3v2.2 picture's format code as it is.
const v22Mimes = { PNG: 'image/png', JPG: 'image/jpeg' };

function expectedFromId3v2(id3v2, genreNames) {
  const first = (id) => id3v2.frames.find((f) => f.id === id);
  const firstText = (id) => first(id)?.text?.[0];
  // Names match ignoring the case of ASCII letters only.
  const asciiUpper = (text) => text.replace(/[a-z]/g, (c) => c.toUpperCase());
  const splitValues = (frames) => frames.flatMap((f) => f.text).flatMap((value) => value.split(',').map(trim));
  const artists = splitValues(id3v2.frames.filter((f) => f.id === 'TXXX' && asciiUpper(f.desc) === 'ARTISTS'));
  const albumArtists = splitValues(id3v2.frames.filter((f) => f.id === 'TPE2'));
  const track = pair(first('TRCK')?.text);
  const disc = pair(first('TPOS')?.text);
  const position = (p) => {
    const no = asNumber(p.no[0]);
    const of = asNumber(p.of[0]);
    if (no === undefined && of === undefined) return undefined;
    return { ...(no !== undefined && { no }), ...(of !== undefined && { of }) };
  };
  const genreFrame = first('TCON');
  const pictures = id3v2.frames.filter((f) => f.id === 'APIC').map((f) => ({
    picType: f.type >= 1 && f.type <= 20 ? imageTypes[f.type - 1] : 'Other',
    ...(f.mime !== '' && { mimeType: v22Mimes[f.mime] ?? f.mime }),
    // An ID3v2 picture always stores a description; an empty one reads as none.
    ...(f.desc !== '' && { description: f.desc }),
    length: f.length,
    sha256: f.sha256,
  }));
  const sorted = [...pictures.filter((p) => p.picType === 'CoverFront'),
    ...pictures.filter((p) => p.picType !== 'CoverFront')];
  const record = {
    title: firstText('TIT2'),
    artists,
    album: firstText('TALB'),
    year: year(firstText('TDRC') ?? firstText('TYER')),
    genre: genreFrame && genres(genreFrame.text.join('\0'), genreNames)[0],
    track: position(track),
    albumArtists,
    comment: firstText('COMM'),
    disc: position(disc),
    image: sorted[0]?.picType === 'CoverFront' ? sorted[0] : undefined,
    allImages: sorted.length > 0 ? sorted : undefined,
  };
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined));
}

function expectedRecord(mutagen) {
  // Every fixture here is MPEG or AAC, whose primary tag is ID3v2: a file
  // without one reads with every field absent, whatever other tags it has.
  if (mutagen.id3v2 === null) return {};
  assert.ok(!mutagen.id3v2.error, `mutagen cannot read the fixture's ID3v2 tag: ${mutagen.id3v2.error}`);
  return expectedFromId3v2(mutagen.id3v2, mutagen.id3v1_genre_names);
}

// Our record with picture bytes summarised the way the dump gives them.
function comparable(record) {
  const picture = (p) => {
    const { data, ...rest } = p;
    return { ...rest, length: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex') };
  };
  const out = { ...record };
  if (out.image) out.image = picture(out.image);
  if (out.allImages) out.allImages = out.allImages.map(picture);
  return out;
}

const fixtureFiles = ['mpeg', 'aac'].flatMap((dir) => fs.readdirSync(path.join(fixtures, dir))
  .sort()
  .map((name) => path.join(fixtures, dir, name)));

test('there are fixtures to cross-check', { skip }, () => {
  assert.ok(fixtureFiles.length >= 10, `only ${fixtureFiles.length} fixtures found`);
});

for (const file of fixtureFiles) {
  const name = path.relative(fixtures, file);
  test(`${name}: readTags agrees with mutagen`, { skip }, async () => {
    const expected = expectedRecord(dump(file));
    const actual = comparable(await readTags(file));
    assert.deepStrictEqual(actual, expected);
    assert.deepStrictEqual(Object.keys(actual), Object.keys(expected), 'keys in record order');
  });

  test(`${name}: readTagsFromBuffer agrees with readTags`, { skip }, async () => {
    const fromBuffer = await readTagsFromBuffer(fs.readFileSync(file));
    assert.deepStrictEqual(fromBuffer, await readTags(file));
  });
}
