/// <reference types="node" />

/**
 * The kinds of picture, following the ID3v2 picture types. Each member's
 * value is its own name.
 */
export declare const AudioImageType: {
  Icon: 'Icon';
  OtherIcon: 'OtherIcon';
  CoverFront: 'CoverFront';
  CoverBack: 'CoverBack';
  Leaflet: 'Leaflet';
  Media: 'Media';
  LeadArtist: 'LeadArtist';
  Artist: 'Artist';
  Conductor: 'Conductor';
  Band: 'Band';
  Composer: 'Composer';
  Lyricist: 'Lyricist';
  RecordingLocation: 'RecordingLocation';
  DuringRecording: 'DuringRecording';
  DuringPerformance: 'DuringPerformance';
  ScreenCapture: 'ScreenCapture';
  BrightFish: 'BrightFish';
  Illustration: 'Illustration';
  BandLogo: 'BandLogo';
  PublisherLogo: 'PublisherLogo';
  Other: 'Other';
};
export type AudioImageType = (typeof AudioImageType)[keyof typeof AudioImageType];

/** A position within a set: track 3 of 12, disc 1 of 2. */
export interface ApiPosition {
  no?: number;
  of?: number;
}

/** One picture of a tag. */
export interface ApiImage {
  data: Buffer;
  picType: AudioImageType;
  mimeType?: string;
  description?: string;
}

/**
 * The tags of an audio file. Every field may be absent; a read leaves out
 * what the file does not hold, and a write changes only the fields given.
 */
export interface ApiAudioTags {
  title?: string;
  artists?: string[];
  album?: string;
  /** An unsigned 32-bit number. */
  year?: number;
  genre?: string;
  track?: ApiPosition;
  albumArtists?: string[];
  comment?: string;
  disc?: ApiPosition;
  /** The front cover, when there is one. */
  image?: ApiImage;
  allImages?: ApiImage[];
}

/**
 * Every function returns a promise at once. Bad arguments throw
 * synchronously; every other failure rejects with an Error whose `code` is
 * "GenericFailure" and whose `message` names what failed.
 */

/** Reads the tags of the file at `path`. */
export declare function readTags(path: string): Promise<ApiAudioTags>;
/** Reads the tags of the audio bytes; the Buffer is not changed. */
export declare function readTagsFromBuffer(buffer: Buffer): Promise<ApiAudioTags>;
/** Writes the given tags into the file at `path`, in place. */
export declare function writeTags(path: string, tags: ApiAudioTags): Promise<void>;
/** Resolves with new audio bytes carrying the given tags; the Buffer is not changed. */
export declare function writeTagsToBuffer(buffer: Buffer, tags: ApiAudioTags): Promise<Buffer>;
/** Removes the tags of the file at `path`, in place. */
export declare function clearTags(path: string): Promise<void>;
/** Resolves with new audio bytes without tags; the Buffer is not changed. */
export declare function clearTagsToBuffer(buffer: Buffer): Promise<Buffer>;
/** The front cover picture's bytes, or null when there is none. */
export declare function readCoverImageFromBuffer(buffer: Buffer): Promise<Buffer | null>;
/** Resolves with new audio bytes whose front cover is `image`; neither Buffer is changed. */
export declare function writeCoverImageToBuffer(buffer: Buffer, image: Buffer): Promise<Buffer>;
/** The front cover picture's bytes of the file at `path`, or null when there is none. */
export declare function readCoverImageFromFile(path: string): Promise<Buffer | null>;
/** Makes `image` the front cover of the file at `path`, in place. */
export declare function writeCoverImageToFile(path: string, image: Buffer): Promise<void>;
