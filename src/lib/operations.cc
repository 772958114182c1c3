/*
 * Runs the body of each tag operation: inputs are turned into the core's types, the core is called
 * once, and its result settles the promise. Buffer inputs are copied and released before the core
 * starts, so it works on bytes the operation owns. Everything then meets in one template, which
 * picks success or failure and is given a small shaping function for the success value. No state
 * is kept between operations.
 */
#include "operations.h"

#include <utility>

#include "api_records.h"

namespace binding {
namespace {

// The common end of every body: the core's value, shaped, or its failure
// text, unchanged, as a GenericFailure without a cause.
template <typename Value, typename Shape>
void post(PromiseSettler& settler, tags::Result<Value> result, Shape shape) {
  // A failure returns before the shape runs, so a shape can count on having a value. Either branch
  // settles the promise once.
  if (!result) {
    settle_promise(settler, std::unexpected(BindingError(napi_generic_failure,
                                                         std::move(result.error()))));
    return;
  }
  // A void result has no value to move out, so its shape is called without arguments.
  if constexpr (std::is_void_v<Value>) {
    settle_promise(settler, Outcome(std::in_place, shape()));
  } else {
    settle_promise(settler, Outcome(std::in_place, shape(std::move(*result))));
  }
}

ResultValue as_tags(tags::AudioTags record) { return audio_tags_to_api(std::move(record)); }
ResultValue as_bytes(tags::Bytes bytes) { return BufferHandle(std::move(bytes)); }
// Finding no picture is a success: an empty optional goes out, not an error. The optional is
// spelled out in both returns to keep this result distinct from the bare handle of as_bytes.
ResultValue as_optional_bytes(std::optional<tags::Bytes> bytes) {
  if (!bytes) return std::optional<BufferHandle>();
  return std::optional<BufferHandle>(BufferHandle(std::move(*bytes)));
}
ResultValue as_nothing() { return std::monostate(); }

// The operation's own copy of a Buffer input, taken on the worker; the
// reference is given up as soon as the copy exists.
tags::Bytes take_copy(BufferHandle& buffer) {
  tags::Bytes copy = buffer.copy_bytes();
  release_buffer(buffer);
  return copy;
}

}  // namespace

void read_tags(std::string path, PromiseSettler settler) {
  // The core has closed the file by the time it returns.
  post(settler, tags::read_tags_from_path(path), as_tags);
}

void read_tags_from_buffer(BufferHandle audio, PromiseSettler settler) {
  post(settler, tags::read_tags_from_bytes(take_copy(audio)), as_tags);
}

void write_tags(tags::PathInTurn target, ApiAudioTags record, PromiseSettler settler) {
  const tags::AudioTags tags = audio_tags_from_api(std::move(record));
  post(settler, tags::write_tags_at_path(std::move(target), tags), as_nothing);
}

void write_tags_to_buffer(BufferHandle audio, ApiAudioTags record, PromiseSettler settler) {
  tags::Bytes bytes = take_copy(audio);
  const tags::AudioTags tags = audio_tags_from_api(std::move(record));
  post(settler, tags::write_tags_into_bytes(std::move(bytes), tags), as_bytes);
}

void clear_tags(tags::PathInTurn target, PromiseSettler settler) {
  post(settler, tags::clear_tags_at_path(std::move(target)), as_nothing);
}

void clear_tags_to_buffer(BufferHandle audio, PromiseSettler settler) {
  post(settler, tags::clear_tags_in_bytes(take_copy(audio)), as_bytes);
}

void read_cover_image_from_buffer(BufferHandle audio, PromiseSettler settler) {
  post(settler, tags::read_cover_from_bytes(take_copy(audio)), as_optional_bytes);
}

void write_cover_image_to_buffer(BufferHandle audio, BufferHandle picture,
                                 PromiseSettler settler) {
  // Two statements fix the order, audio first and then picture; as arguments of one call their
  // order would be unspecified.
  tags::Bytes audio_bytes = take_copy(audio);
  tags::Bytes picture_bytes = take_copy(picture);
  post(settler, tags::write_cover_into_bytes(std::move(audio_bytes), std::move(picture_bytes)),
       as_bytes);
}

void read_cover_image_from_file(std::string path, PromiseSettler settler) {
  post(settler, tags::read_cover_from_path(path), as_optional_bytes);
}

void write_cover_image_to_file(tags::PathInTurn target, BufferHandle picture, PromiseSettler settler) {
  // The picture's copy is complete, and its reference released, before the core call begins.
  post(settler, tags::write_cover_at_path(std::move(target), take_copy(picture)), as_nothing);
}

}  // namespace binding
