// The audio formats the engine knows and the tag formats they carry: the
// enums only, so that any file may name a format without the tag model.
#pragma once

namespace audio {

enum class TagFormat { APE, ID3v1, ID3v2, MP4ItemList, VorbisComment, RIFFInfo, AIFFText };
inline constexpr int kTagFormatCount = 7;

enum class AudioFormat {
  AAC, AIFF, APE, FLAC, MPEG, MP4, Musepack, Opus, OggVorbis, Speex, WAV, WavPack
};
inline constexpr int kAudioFormatCount = 12;

}  // namespace audio
