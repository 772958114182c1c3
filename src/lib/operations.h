// The ten operation bodies, each one task on the worker pool. A body owns
// its inputs and its call's PromiseSettler, runs one core of src/util with
// blocking file I/O, shapes the core's value into what its settle callback
// converts, and posts exactly once: the value, or the core's failure text
// as a GenericFailure. It never waits for another task.
//
// Buffer inputs arrive as the operation's own copy of the caller's bytes,
// and a tags input as the internal record (its picture bytes copied), both
// taken on the JavaScript thread when the call is made; see entries.cc for
// why. So a body never reads a caller's memory and holds no reference to a
// JavaScript value.
#pragma once

#include <string>

#include "../util/audio_tags.h"
#include "../util/tag_cores.h"
#include "buffer_handle.h"
#include "promise_settler.h"

namespace binding {

// The operation's own copy of a Buffer argument; the Buffer's reference is
// given up (release_buffer) as soon as the copy exists.
tags::Bytes take_copy(BufferHandle& buffer);

void read_tags(std::string path, PromiseSettler settler);
void read_tags_from_buffer(tags::Bytes audio, PromiseSettler settler);
// The changing bodies get their path with the place in the order of
// changes that the call took (see tags::ChangeTurn).
void write_tags(tags::PathInTurn target, tags::AudioTags record, PromiseSettler settler);
void write_tags_to_buffer(tags::Bytes audio, tags::AudioTags record, PromiseSettler settler);
void clear_tags(tags::PathInTurn target, PromiseSettler settler);
void clear_tags_to_buffer(tags::Bytes audio, PromiseSettler settler);
void read_cover_image_from_buffer(tags::Bytes audio, PromiseSettler settler);
void write_cover_image_to_buffer(tags::Bytes audio, tags::Bytes picture, PromiseSettler settler);
void read_cover_image_from_file(std::string path, PromiseSettler settler);
void write_cover_image_to_file(tags::PathInTurn target, tags::Bytes picture, PromiseSettler settler);

}  // namespace binding
