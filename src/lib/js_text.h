// JsText: a text of a result, made ready on the worker for the JavaScript
// string it becomes, so that the JavaScript thread copies characters
// instead of decoding UTF-8.
//
// The text is checked once: when every character is below U+0100 (ASCII
// above all) it is kept as those one-byte characters, in the text's own
// storage; when some character is wider, as UTF-16. A text that is not
// well-formed UTF-8 is kept as it came, for Node-API's own decoding, so that
// whatever it makes of the bad bytes stays exactly Node's. Either way the
// string that JavaScript sees is the one that decoding the UTF-8 would give.
//
// No Node-API here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace binding {

class JsText {
 public:
  enum class Form : std::uint8_t {
    OneByte,  // bytes(): one character per byte (Latin-1)
    TwoByte,  // units(): UTF-16 code units
    Utf8,     // bytes(): the text as it came, not well-formed UTF-8
  };

  JsText() = default;
  explicit JsText(std::string utf8);

  Form form() const { return form_; }
  std::string_view bytes() const { return bytes_; }
  std::u16string_view units() const { return units_; }

 private:
  Form form_ = Form::OneByte;
  std::string bytes_;
  std::u16string units_;
};

}  // namespace binding
