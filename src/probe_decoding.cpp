#include "probe_decoding.hpp"

#include <cstdint>
#include <cstring>

namespace brindlot {
namespace {

// What a lead byte demands of the sequence it starts. Only the second byte
// has a range of its own; it is what excludes overlongs, surrogates and
// values above U+10FFFF. Every later byte is a plain continuation byte.
struct LeadByte {
  std::size_t length; // 0: the byte cannot start a sequence
  unsigned char second_min;
  unsigned char second_max;
};

constexpr LeadByte classify_lead(unsigned char lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (lead == 0xE0) {
    return {3, 0xA0, 0xBF};
  }
  if (lead == 0xED) {
    return {3, 0x80, 0x9F};
  }
  if (lead >= 0xE1 && lead <= 0xEF) {
    return {3, 0x80, 0xBF};
  }
  if (lead == 0xF0) {
    return {4, 0x90, 0xBF};
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return {4, 0x80, 0xBF};
  }
  if (lead == 0xF4) {
    return {4, 0x80, 0x8F};
  }
  return {0, 0, 0};
}

// The end of the ASCII run that starts at `pos`. Probe output is mostly
// ASCII paths, so whole words are tested while they last.
std::size_t skip_ascii(const unsigned char* data, std::size_t pos, std::size_t size) noexcept {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  while (size - pos >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, data + pos, sizeof word);
    if ((word & high_bits) != 0) {
      break;
    }
    pos += sizeof word;
  }
  while (pos < size && data[pos] < 0x80) {
    ++pos;
  }
  return pos;
}

} // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    if (data[pos] < 0x80) {
      pos = skip_ascii(data, pos, size);
      continue;
    }
    const LeadByte lead = classify_lead(data[pos]);
    if (lead.length == 0) {
      return Utf8Fault{pos, 1};
    }
    // The error length is the part of the sequence that was well-formed
    // before the offending byte, the lead byte included.
    for (std::size_t offset = 1; offset < lead.length; ++offset) {
      if (pos + offset == size) {
        return Utf8Fault{pos, std::nullopt};
      }
      const unsigned char min = offset == 1 ? lead.second_min : 0x80;
      const unsigned char max = offset == 1 ? lead.second_max : 0xBF;
      const unsigned char byte = data[pos + offset];
      if (byte < min || byte > max) {
        return Utf8Fault{pos, offset};
      }
    }
    pos += lead.length;
  }
  return std::nullopt;
}

std::expected<std::string_view, DecodingError> decode_utf8(std::string_view bytes) noexcept {
  if (const auto fault = find_utf8_fault(bytes)) {
    return std::unexpected(DecodingError{bytes, fault->valid_up_to, fault->error_length});
  }
  return bytes;
}

std::string_view trim_location(std::string_view text) noexcept {
  if (!text.ends_with('\n')) {
    return text;
  }
  text.remove_suffix(1);
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace brindlot
