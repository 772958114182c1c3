'use strict';
// The README's usage example must run as written against this checkout.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');

test('the README usage example runs', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const match = readme.match(/```js\n([\s\S]*?)```/);
  assert.ok(match, 'README has a js example');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-'));
  try {
    // Run it where a user would: beside the package, with the fixtures that
    // it names reachable under the same relative paths.
    fs.symlinkSync(path.join(root, 'tests'), path.join(dir, 'tests'));
    const code = match[1].replace("require('native-audio-tags')",
                                  `require(${JSON.stringify(path.join(root, 'index.js'))})`);
    fs.writeFileSync(path.join(dir, 'example.js'), code);
    const out = execFileSync(process.execPath, ['example.js'], { cwd: dir, encoding: 'utf8' });
    const lines = out.trim().split('\n');
    assert.match(lines[0], /^Blue in Green \[ 'Miles Davis', 'Bill Evans' \] 1959 \{ no: 3, of: 5 \}$/);
    assert.strictEqual(lines.at(-1), '{}');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
