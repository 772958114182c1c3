// The chunk containers of WAV ("RIFF", little-endian) and AIFF ("FORM",
// big-endian): the 12-byte container header, the walk over its chunks, and
// the splices that a writer builds from that walk. Both files are one
// container of chunks: a 4-byte name, a 4-byte size, the data, and one pad
// byte after odd-sized data that the size does not count.
//
// The walk reads chunk headers only: the audio ("data", "SSND") is passed
// over by its size, so a read of a large file costs a few hundred bytes
// beyond its tags. Reentrant; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../byte_source.h"
#include "../bytes.h"
#include "../generic_tag.h"
#include "../tag_error.h"
#include "../write_settings.h"

namespace audio::containers::riff {

inline constexpr std::uint64_t kHeaderSize = 12;      // name, size, form type
inline constexpr std::uint64_t kChunkHeaderSize = 8;  // name, size
// Real files have a handful of chunks; a walk that meets more than this is
// hostile input, and stops rather than spend seconds on it.
inline constexpr std::size_t kMaxChunks = std::size_t{1} << 17;

struct Header {
  std::array<char, 4> id{};    // "RIFF" or "FORM"
  std::uint32_t size = 0;      // the bytes of the container behind this field
  std::array<char, 4> type{};  // "WAVE", "AIFF", "AIFC"

  std::string_view name() const { return {id.data(), id.size()}; }
  std::string_view form_type() const { return {type.data(), type.size()}; }
};

struct Chunk {
  std::array<char, 4> id{};
  std::uint64_t at = 0;         // where its header starts
  std::uint32_t size = 0;       // the data size it declares
  std::uint64_t available = 0;  // data bytes before the end of the walk

  std::string_view name() const { return {id.data(), id.size()}; }
  std::uint64_t data_at() const { return at + kChunkHeaderSize; }
  // Whether its data runs past the end of the walk.
  bool overruns() const { return available < size; }
};

// How a walk ended.
enum class WalkEnd {
  Complete,  // the last chunk ends at the end (its pad byte may be missing)
  Junk,      // fewer bytes than a chunk header were left
  Overrun,   // the last chunk listed runs past the end
  TooMany,   // kMaxChunks chunks were listed
};

struct ChunkList {
  std::vector<Chunk> chunks;  // in file order
  WalkEnd end = WalkEnd::Complete;
  // Where a chunk behind the last one would start: one past the walk's end
  // when the last chunk is odd-sized and its pad byte is missing.
  std::uint64_t next = kHeaderSize;
};

// The header at offset 0, or nullopt when the source has fewer than 12
// bytes.
std::expected<std::optional<Header>, IoError> read_header(ByteSource& source, bool big_endian);

// The chunks from offset 12 up to `end`: the caller bounds it by the
// container size and by the content, whichever ends first.
std::expected<ChunkList, IoError> list_chunks(ByteSource& source, bool big_endian,
                                              std::uint64_t end);

// The data of `chunk` that lies before the end of its walk, when that is
// within the allocation limit; nullopt otherwise (passed over).
std::expected<std::optional<Bytes>, IoError> read_data(ByteSource& source, const Chunk& chunk);

// Whether a chunk carries the ID3v2 tag ("ID3 " or "id3 ").
bool is_id3_chunk(const Chunk& chunk);

// The failure of a header that is not of the container, or none.
using HeaderCheck = std::expected<void, TagError> (*)(const Header& header);

// ----- Reading -----

// The chunks that a parse reads: the header must pass `check`, and the walk
// ends where the container or the content does, whichever is first, so a
// container size past the end of the file reads what is there.
std::expected<ChunkList, ParseError> chunks_for_reading(ByteSource& source, bool big_endian,
                                                        HeaderCheck check);

// The ID3v2 tag of the first "ID3 " or "id3 " chunk: as much of the tag as
// the chunk holds. A chunk without a readable tag gives nullopt: the audio
// and the other tags of the file are intact, and a save replaces the chunk.
std::optional<GenericTag> first_id3_tag(ByteSource& source, const ChunkList& list);

// ----- Writing -----

enum class SizeRule {
  // Content shorter than the container size says fails with BadSize.
  Strict,
  // The container ends where its size or the content ends, whichever is
  // first; the size is then made true.
  Lenient,
};

// What a writer works on: the container's header, where its data ends,
// and its chunks.
struct Form {
  Header header;
  bool big_endian = false;
  std::uint64_t end = 0;
  ChunkList list;
};

// Reads the header (content shorter than 12 bytes: "failed to fill whole
// buffer"), checks it, bounds the container by `rule`, and lists its
// chunks. A container too small for its form type, or a chunk that runs
// past the container, fails with BadSize; more chunks than kMaxChunks with
// TooLarge: a splice laid over such a walk could cut into a chunk it did
// not see, or put the new chunk where no reader finds it.
std::expected<Form, TagError> open_form(ByteSource& content, bool big_endian, HeaderCheck check,
                                        SizeRule rule);

// A whole chunk: name, size in the form's byte order, data, and the pad
// byte after odd-sized data. TooLarge at 2^32 data bytes or more.
std::expected<Bytes, TagError> make_chunk(std::string_view name, ByteSpan data, bool big_endian);

enum class Placement {
  // `bytes` take the place of the first chunk cut, or go to the end of the
  // container's data when nothing is cut.
  InPlaceOfFirst,
  // `bytes` go to the end of the container's data, before any bytes that
  // follow the container.
  AtEnd,
};

// The splices that cut `cut` (chunks of `form.list`, in file order, each
// with its pad byte) and place `bytes` (whole chunks), with the container
// size at offset 4 brought up to date. A chunk placed behind an odd-sized
// last chunk whose pad byte is missing gets that pad byte first. Nothing to
// cut and nothing to place: no splices. TooLarge when the container would
// pass 2^32 bytes.
std::expected<Splices, TagError> rebuild(const Form& form, std::span<const Chunk> cut, Bytes bytes,
                                         Placement placement);

// The ID3v2 writer of both containers: every "ID3 " and "id3 " chunk is
// cut, and the rendered tag, when it has frames, goes to the end of the
// container's data as one chunk named as `settings` asks.
std::expected<Splices, TagError> write_id3_chunk(ByteSource& content, const GenericTag& tag,
                                                 const WriteSettings& settings, bool big_endian,
                                                 HeaderCheck check);

// write_id3_chunk as the TagWriter of one container.
template <bool kBigEndian, HeaderCheck kCheck>
std::expected<Splices, TagError> id3_chunk_writer(ByteSource& content, const GenericTag& tag,
                                                  const WriteSettings& settings) {
  return write_id3_chunk(content, tag, settings, kBigEndian, kCheck);
}

}  // namespace audio::containers::riff
