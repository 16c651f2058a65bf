// Checks find_utf8_fault and decode_utf8 against a decoder that works
// from code points rather than from byte ranges.

#include "probe_decoding.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using brindlot::Utf8Fault;

// Sequence length announced by a lead byte's high bits; 0 for a
// continuation byte or a pattern that has no sequence.
std::size_t announced_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) {
    return 2;
  }
  if ((lead & 0xF0) == 0xE0) {
    return 3;
  }
  if ((lead & 0xF8) == 0xF0) {
    return 4;
  }
  return 0;
}

// Whether the first `taken` bytes of a `length`-byte sequence at `seq` can
// still be completed into the shortest encoding of a scalar value: some
// code point that the completions span is neither overlong, a surrogate,
// nor above U+10FFFF.
bool completable(const unsigned char* seq, std::size_t length, std::size_t taken) {
  constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  constexpr std::uint32_t longest[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
  std::uint32_t bits = seq[0] & (0x7Fu >> length);
  for (std::size_t i = 1; i < taken; ++i) {
    bits = (bits << 6) | (seq[i] & 0x3Fu);
  }
  const unsigned missing = 6 * static_cast<unsigned>(length - taken);
  const std::uint32_t low = bits << missing;
  const std::uint32_t high = low | ((1u << missing) - 1);
  const std::uint32_t from = low > shortest[length] ? low : shortest[length];
  const std::uint32_t to = high < longest[length] ? high : longest[length];
  if (from > to) {
    return false;
  }
  return !(from >= 0xD800 && to <= 0xDFFF);
}

std::optional<Utf8Fault> reference_fault(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (data[pos] < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = announced_length(data[pos]);
    if (length == 0) {
      return Utf8Fault{pos, 1};
    }
    std::size_t continued = 1;
    while (continued < length && pos + continued < text.size() &&
           (data[pos + continued] & 0xC0) == 0x80) {
      ++continued;
    }
    std::size_t prefix = 0;
    for (std::size_t taken = 1; taken <= continued; ++taken) {
      if (completable(data + pos, length, taken)) {
        prefix = taken;
      }
    }
    if (prefix == length) {
      pos += length;
      continue;
    }
    if (prefix == 0) {
      return Utf8Fault{pos, 1};
    }
    if (prefix == continued && pos + continued == text.size()) {
      return Utf8Fault{pos, std::nullopt};
    }
    return Utf8Fault{pos, prefix};
  }
  return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  const std::optional<Utf8Fault> expected = reference_fault(text);
  const std::optional<Utf8Fault> actual = brindlot::find_utf8_fault(text);
  if (expected.has_value() != actual.has_value()) {
    std::abort();
  }
  if (expected && (expected->valid_up_to != actual->valid_up_to ||
                   expected->error_length != actual->error_length)) {
    std::abort();
  }
  const auto decoded = brindlot::decode_utf8(text);
  if (decoded.has_value() == expected.has_value()) {
    std::abort();
  }
  if (decoded ? decoded->data() != text.data() || decoded->size() != text.size()
              : decoded.error().bytes.data() != text.data() ||
                    decoded.error().valid_up_to != expected->valid_up_to ||
                    decoded.error().error_length != expected->error_length) {
    std::abort();
  }
  return 0;
}
