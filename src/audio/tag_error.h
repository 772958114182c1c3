// Failures of a save, and their texts.
#pragma once

#include <optional>
#include <string>

#include "byte_source.h"
#include "formats.h"

namespace audio {

struct TagError {
  enum class Kind {
    NoFormat,          // "No format could be determined from the provided file"
    UnsupportedTag,    // "Attempted to write a tag to a format that does not support it"
    TooLarge,          // "Attempted to read/write an abnormally large amount of data"
    BadSize,           // "Encountered an invalid item size, either too big or too small to be valid"
    Io,                // describe_io_error(io)
    Format,            // "<format name>: <text>", or the text alone without a format
  };
  Kind kind = Kind::Format;
  std::optional<AudioFormat> format;  // Kind::Format only
  std::string text;                   // Kind::Format only
  IoError io;                         // Kind::Io only

  static TagError of(Kind kind) { return TagError{kind, std::nullopt, {}, {}}; }
  static TagError io_error(IoError e) { return TagError{Kind::Io, std::nullopt, {}, std::move(e)}; }
  static TagError format_error(std::optional<AudioFormat> f, std::string t) {
    return TagError{Kind::Format, f, std::move(t), {}};
  }
};

std::string describe_tag_error(const TagError& error);

// A parse failure; its text never reaches callers ("Failed to read audio
// file" does), but it helps tests and fuzzing say why.
struct ParseError {
  std::string why;

  static ParseError io(const IoError& e) { return ParseError{describe_io_error(e)}; }
};

}  // namespace audio
