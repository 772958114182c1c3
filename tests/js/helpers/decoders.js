'use strict';

// Independent decoders as checks of what a save leaves: the decoded audio
// of a file (ffmpeg's MD5 of the PCM, to compare before and after a save)
// and the reference FLAC decoder's own test of a stream.

const { spawnSync } = require('node:child_process');

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (result.error) throw result.error;
  return result;
}

// ffmpeg's MD5 of the decoded samples of the file's first audio stream.
function decodedMd5(file) {
  const result = run('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', file, '-map', '0:a:0',
    '-f', 'md5', '-']);
  if (result.status !== 0 || result.stderr !== '') {
    throw new Error(`ffmpeg could not decode ${file} cleanly (exit ${result.status}): ${result.stderr}`);
  }
  return result.stdout.trim();
}

// `flac --test`: decodes every frame and checks the MD5 of STREAMINFO.
// Any message at all counts as a failure.
function flacTest(file) {
  const result = run('flac', ['--test', '--silent', file]);
  if (result.status !== 0 || result.stderr !== '' || result.stdout !== '') {
    throw new Error(`flac --test ${file} (exit ${result.status}): ${result.stderr}${result.stdout}`);
  }
}

module.exports = { decodedMd5, flacTest };
