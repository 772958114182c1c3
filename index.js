'use strict';
// The package entry: the native addon's exports, handed on unchanged.
module.exports = require('./build/Release/audio_tags.node');
