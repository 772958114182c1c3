// The ten operation bodies, each one task on the worker pool. A body owns
// its inputs and its call's PromiseSettler, runs one core of src/util with
// blocking file I/O, shapes the core's value into what its settle callback
// converts, and posts exactly once: the value, or the core's failure text
// as a GenericFailure. It never waits for another task.
//
// Buffer inputs arrive as the borrowed handles of the caller's Buffers, and
// a tags input as the record read from JavaScript (its pictures borrowed
// too). A body first takes its own copy of every borrowed byte, on its
// worker, and gives each reference up at once (release_buffer hands it to
// the JavaScript thread); only then does the core run. The reference keeps
// the caller's Buffer alive until the copy is taken, so dropping it after
// the call is harmless; writing to it or detaching it while the call is
// pending races with the copy, as it does for Node's own file calls.
#pragma once

#include <string>

#include "../util/audio_tags.h"
#include "../util/tag_cores.h"
#include "api_records.h"
#include "buffer_handle.h"
#include "promise_settler.h"

namespace binding {

void read_tags(std::string path, PromiseSettler settler);
void read_tags_from_buffer(BufferHandle audio, PromiseSettler settler);
// The changing bodies get their path with the place in the order of
// changes that the call took (see tags::ChangeTurn).
void write_tags(tags::PathInTurn target, ApiAudioTags record, PromiseSettler settler);
void write_tags_to_buffer(BufferHandle audio, ApiAudioTags record, PromiseSettler settler);
void clear_tags(tags::PathInTurn target, PromiseSettler settler);
void clear_tags_to_buffer(BufferHandle audio, PromiseSettler settler);
void read_cover_image_from_buffer(BufferHandle audio, PromiseSettler settler);
void write_cover_image_to_buffer(BufferHandle audio, BufferHandle picture, PromiseSettler settler);
void read_cover_image_from_file(std::string path, PromiseSettler settler);
void write_cover_image_to_file(tags::PathInTurn target, BufferHandle picture, PromiseSettler settler);

}  // namespace binding
