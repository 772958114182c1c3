// ES module entry: the same exports object as the CommonJS entry, its
// members as named exports and the object itself as the default export.
import addon from './index.js';

export const {
  AudioImageType,
  readTags,
  readTagsFromBuffer,
  writeTags,
  writeTagsToBuffer,
  clearTags,
  clearTagsToBuffer,
  readCoverImageFromBuffer,
  writeCoverImageToBuffer,
  readCoverImageFromFile,
  writeCoverImageToFile,
} = addon;

export default addon;
