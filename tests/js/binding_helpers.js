'use strict';
// Small audio files made in memory for the binding tests: an ID3v2.4 tag
// followed by a few MPEG-1 Layer III frames (a valid header, silent
// payload), which is all that a reader needs to take bytes for MP3.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

function synchsafe(n) {
  return Buffer.from([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f]);
}

function frame(id, body) {
  return Buffer.concat([Buffer.from(id, 'latin1'), synchsafe(body.length), Buffer.alloc(2), body]);
}

// A UTF-8 text frame; several values are NUL-separated, as ID3v2.4 has it.
function textFrame(id, ...values) {
  return frame(id, Buffer.concat([Buffer.from([3]), Buffer.from(values.join('\0'), 'utf8')]));
}

function userTextFrame(description, value) {
  return frame('TXXX', Buffer.from('\x03' + description + '\0' + value, 'utf8'));
}

function pictureFrame({ mime, type, description, data }) {
  return frame('APIC', Buffer.concat([
    Buffer.from([3]),
    Buffer.from(mime + '\0', 'latin1'),
    Buffer.from([type]),
    Buffer.from(description + '\0', 'utf8'),
    data,
  ]));
}

function id3v24(frames) {
  const body = Buffer.concat(frames);
  return Buffer.concat([Buffer.from('ID3\x04\x00\x00', 'latin1'), synchsafe(body.length), body]);
}

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
function mpegFrames(count = 4) {
  const one = Buffer.alloc(417);
  one.set([0xff, 0xfb, 0x90, 0x00]);
  return Buffer.concat(Array.from({ length: count }, () => one));
}

// A PNG signature and a little more: enough for a picture's content type.
const PNG_BYTES = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.from('0000000d49484452000000010000000108060000001f15c489', 'hex'),
]);

// The tagged file the tests read, and what reading it gives.
function taggedMp3() {
  return Buffer.concat([
    id3v24([
      textFrame('TIT2', 'Blue in Green'),
      userTextFrame('ARTISTS', 'Miles Davis, Bill Evans'),
      textFrame('TALB', 'Kind of Blue'),
      textFrame('TDRC', '1959'),
      textFrame('TRCK', '3/5'),
      pictureFrame({ mime: 'image/png', type: 3, description: 'front', data: PNG_BYTES }),
    ]),
    mpegFrames(),
  ]);
}

function untaggedMp3() {
  return mpegFrames();
}

// A fresh directory under the system's temporary one, removed at exit.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tags-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A file that any other process's open waits for, for as long as a test
// wants: a helper process holds a write lease on it (and ignores the signal
// that asks it to give the lease up), so the kernel holds every open of the
// file back until the lease is released or its break time (45 s by default)
// runs out. An operation on it is blocked in I/O, in its open.
const leaseHolders = new Map();
const LEASE_HOLDER = `
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
sys.stdin.readline()
`;

async function makeBlockingFile(t, dir, name = 'held.mp3') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, untaggedMp3());
  const holder = spawn('python3', ['-c', LEASE_HOLDER, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`the lease holder exited with ${code}`)));
    holder.stdout.once('data', resolve);
  });
  holder.removeAllListeners('exit');
  leaseHolders.set(file, holder);
  t.after(() => releaseBlockingFile(file));
  return file;
}

// Lets the operations blocked on the file go on.
async function releaseBlockingFile(file) {
  const holder = leaseHolders.get(file);
  if (!holder) return;
  leaseHolders.delete(file);
  const exited = new Promise((resolve) => holder.once('exit', resolve));
  holder.stdin.end('\n');
  await exited;
}

// Runs a Node.js script in a child process and gives its exit code and
// output; `whileRunning` is called with the child once it has started. A
// child still running after `timeoutMs` is killed (signal "SIGKILL"), so a
// hang fails the test instead of stalling it.
function runChild(script, { args = [], stdin = 'ignore', whileRunning, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...args, '-e', script], {
      stdio: [stdin, 'pipe', 'pipe'],
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    if (whileRunning) Promise.resolve(whileRunning(child)).catch(reject);
  });
}

const ADDON_ENTRY = path.join(__dirname, '..', '..', 'index.js');

module.exports = {
  taggedMp3, untaggedMp3, PNG_BYTES, tempDir, makeBlockingFile, releaseBlockingFile, runChild, ADDON_ENTRY,
};
