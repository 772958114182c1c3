/*
 * Turns a TagError into the text shown for it: fixed sentences for the kinds that carry no data,
 * the I/O description for Io, and the error's own text for Format.
 */
#include "tag_error.h"

#include "engine.h"

namespace audio {

std::string describe_tag_error(const TagError& error) {
  switch (error.kind) {
    case TagError::Kind::NoFormat:
      return "No format could be determined from the provided file";
    case TagError::Kind::UnsupportedTag:
      return "Attempted to write a tag to a format that does not support it";
    case TagError::Kind::TooLarge:
      return "Attempted to read/write an abnormally large amount of data";
    case TagError::Kind::BadSize:
      return "Encountered an invalid item size, either too big or too small to be valid";
    case TagError::Kind::Io:
      return describe_io_error(error.io);
    case TagError::Kind::Format:
      // Without a format there is no name to put before the colon, so the text stands alone.
      if (!error.format) return error.text;
      return std::string(audio_format_name(*error.format)) + ": " + error.text;
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return error.text;
}

}  // namespace audio
