'use strict';

// Cases that need the operating system's help: a process that may not write
// a file (root ignores permission bits, so the call runs in a child dropped
// to an unprivileged user) and a file system that is full (a small tmpfs,
// mounted as root). Each gives a reason instead when the machine cannot
// provide it, and the test skips with that reason.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { failure, watchUnchanged } = require('./audio_files');

const nobody = 65534;

// The module as the unprivileged child loads it: a copy of the package
// entry and the built addon in a directory that any user may enter, since
// the checkout may lie under one that the child's user cannot (a home
// directory of mode 0700, say). Made once, removed when the process exits.
let childCopy = null;
function addonForChild() {
  if (childCopy) return childCopy;
  const entry = require.resolve('../../../index.js');
  const built = path.join(path.dirname(entry), 'build', 'Release', 'audio_tags.node');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tags-module-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(entry, path.join(dir, 'index.js'));
  fs.copyFileSync(built, path.join(dir, 'build', 'Release', 'audio_tags.node'));
  for (const sub of ['', 'build', path.join('build', 'Release')]) fs.chmodSync(path.join(dir, sub), 0o755);
  fs.chmodSync(path.join(dir, 'index.js'), 0o644);
  fs.chmodSync(path.join(dir, 'build', 'Release', 'audio_tags.node'), 0o755);
  childCopy = path.join(dir, 'index.js');
  return childCopy;
}

// Runs `operation(...args)` of the module in a child process as an
// unprivileged user and gives { outcome: { value } | { error: { code, message } } },
// or { skip: reason } when no such child can load the module. Buffer
// arguments are passed as { buffer: hex }.
function runUnprivileged(operation, args) {
  const addon = addonForChild();
  const script = `
    const revive = (a) => (a && typeof a === 'object' && 'buffer' in a ? Buffer.from(a.buffer, 'hex') : a);
    let module_;
    try { module_ = require(${JSON.stringify(addon)}); } catch (e) {
      const skip = 'the module does not load as uid ' + process.getuid() + ': ' + e.message;
      process.stdout.write(JSON.stringify({ skip }));
      process.exit(0);
    }
    const args = JSON.parse(process.argv[1]).map(revive);
    module_[${JSON.stringify(operation)}](...args).then(
      (value) => process.stdout.write(JSON.stringify({ outcome: { value: value === undefined ? null : 'a value' } })),
      (e) => process.stdout.write(JSON.stringify({ outcome: { error: { code: e.code, message: e.message } } })));
  `;
  const encoded = JSON.stringify(args.map((a) => (Buffer.isBuffer(a) ? { buffer: a.toString('hex') } : a)));
  const asRoot = process.getuid && process.getuid() === 0;
  const command = asRoot ? 'setpriv' : process.execPath;
  const prefix = asRoot ? [`--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups', process.execPath] : [];
  const child = spawnSync(command, [...prefix, '-e', script, encoded], { encoding: 'utf8', cwd: path.dirname(addon) });
  if (child.error) return { skip: `cannot start ${command}: ${child.error.message}` };
  if (child.status !== 0 || child.stdout === '') {
    return { skip: `the unprivileged child failed (status ${child.status}): ${child.stderr.trim()}` };
  }
  return JSON.parse(child.stdout);
}

// Makes `file` (and its directory) fit for runUnprivileged: the child's user
// may enter and write the directory and read the file, but not write it. The
// writable directory means only the file's own permission bits stand in
// the way.
function readOnlyForChild(dir, file) {
  if (process.getuid() === 0) {
    fs.chownSync(dir, nobody, nobody);
    fs.chownSync(file, 0, 0);
  }
  fs.chmodSync(dir, 0o755);
  // Root owns the file, so read bits for others suffice; an ordinary user
  // owns it and must lose its own write bit.
  fs.chmodSync(file, process.getuid() === 0 ? 0o644 : 0o444);
}

// Runs `operation(file, ...rest)` as a user that may read `file` but not
// write it, and asserts that it rejects with `message` and leaves the file
// and its directory as they were; skips `t` when no such user can run it.
function assertRefusedUnprivileged(t, file, operation, rest, message) {
  const dir = path.dirname(file);
  readOnlyForChild(dir, file);
  const unchanged = watchUnchanged(dir, file);
  const child = runUnprivileged(operation, [file, ...rest]);
  if (child.skip) return t.skip(child.skip);
  assert.deepEqual(child.outcome, failure(message));
  unchanged();
}

// Mounts a tmpfs of `bytes` bytes on a new directory and gives its path,
// unmounted and removed when the test ends; or { skip: reason }.
function smallFileSystem(t, bytes) {
  if (process.getuid() !== 0) return { skip: 'mounting a tmpfs needs root' };
  const mountPoint = fs.mkdtempSync(path.join(os.tmpdir(), 'audio-tags-small-fs-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', mountPoint], { encoding: 'utf8' });
  if (mounted.error || mounted.status !== 0) {
    fs.rmdirSync(mountPoint);
    return { skip: `mount -t tmpfs failed: ${mounted.error ? mounted.error.message : mounted.stderr.trim()}` };
  }
  t.after(() => {
    spawnSync('umount', [mountPoint]);
    fs.rmSync(mountPoint, { recursive: true, force: true });
  });
  return { path: mountPoint };
}

// Fills the file system of `dir` with a file of zeros until about `keepFree`
// bytes are left.
function fillUpTo(dir, keepFree) {
  const { bavail, bsize } = fs.statfsSync(dir);
  const fill = bavail * bsize - keepFree;
  if (fill > 0) fs.writeFileSync(path.join(dir, 'filler'), Buffer.alloc(fill));
}

module.exports = { runUnprivileged, readOnlyForChild, assertRefusedUnprivileged, smallFileSystem, fillUpTo };
