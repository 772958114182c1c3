// Ogg Vorbis, Opus and Speex: three rows over one container. The first
// logical stream of the file is the tagged one; its first packet names the
// codec, its second is the comment packet: the codec's signature, a Vorbis
// comment body and, for Vorbis, a framing bit. Pictures ride in the comments
// as METADATA_BLOCK_PICTURE fields.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "../byte_source.h"
#include "../bytes.h"
#include "../generic_tag.h"
#include "../parsed_audio.h"
#include "../tag_error.h"

namespace audio::containers {

struct OggCodec {
  AudioFormat format;
  std::string_view identification;  // the first packet starts so
  std::string_view comment_signature;  // the comment packet starts so ("" for Speex)
  bool framing_bit;  // a byte 1 closes the comment packet (Vorbis)
  // The packets before the first audio packet: their pages carry granule
  // position 0, and the audio begins on a page of its own behind them.
  std::size_t header_packets;
};

extern const OggCodec kVorbisCodec;
extern const OggCodec kOpusCodec;
extern const OggCodec kSpeexCodec;

// The comment packet's tag, reading only the pages up to its end. A stream
// that ends before its comment packet, and a second packet without the
// codec's signature, give no tag; the writer then refuses the file with its
// own texts. Damaged pages, or a damaged comment body, fail the parse.
std::expected<ParsedAudio, ParseError> parse_ogg(ByteSource& source, const OggCodec& codec);

// The comment packet for `tag`, keeping `vendor` (empty when it is not
// valid UTF-8).
std::expected<Bytes, TagError> render_comment_packet(const GenericTag& tag, std::string_view vendor,
                                                     const OggCodec& codec);

// One save pass: the new comment packet in place of the old one, the
// stream's header pages laid out anew around it, and, only when their
// number changed, the sequence numbers and checksums of the stream's later
// pages. Only the header pages are read whole; the later ones by their
// headers. Pages of other logical streams stay as they are.
std::expected<Splices, TagError> write_ogg_comment(ByteSource& content, const GenericTag& tag,
                                                   const OggCodec& codec);

}  // namespace audio::containers
