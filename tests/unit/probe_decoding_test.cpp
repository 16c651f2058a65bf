// UTF-8 validation of probe output and the trimming of its final line end.

#include "probe_decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlot {
namespace {

using namespace std::string_view_literals;

struct FaultCase {
  std::string_view bytes;
  std::optional<std::size_t> valid_up_to; // none: well-formed
  // Length in bytes of the broken sequence; none when the text stops before the sequence is
  // complete.
  std::optional<std::size_t> error_length;
};

// Failure messages go through this because the inputs are often not printable: "\xC3\n" becomes
// "C3 0A ". The loop variable is unsigned since a signed char of 0xC3 would be negative and index
// outside digits.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char byte : bytes) {
    constexpr char digits[] = "0123456789ABCDEF";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
    out += ' ';
  }
  return out;
}

// With no valid_up_to the bytes must be well-formed and error_length is not looked at.
void expect_fault(std::string_view bytes, std::optional<std::size_t> valid_up_to,
                  std::optional<std::size_t> error_length) {
  const std::optional<Utf8Fault> fault = find_utf8_fault(bytes);
  if (!valid_up_to) {
    EXPECT_FALSE(fault.has_value()) << "bytes: " << hex(bytes);
    return;
  }
  // Guards the dereferences below. A failed ASSERT leaves only this helper, so the caller goes on
  // to its next case.
  ASSERT_TRUE(fault.has_value()) << "bytes: " << hex(bytes);
  EXPECT_EQ(fault->valid_up_to, *valid_up_to) << "bytes: " << hex(bytes);
  EXPECT_EQ(fault->error_length, error_length) << "bytes: " << hex(bytes);
}

void expect_cases(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    expect_fault(c.bytes, c.valid_up_to, c.error_length);
  }
}

// Both names stand for nullopt but belong in different columns: well_formed in valid_up_to,
// ends_inside in error_length. They keep the tables readable.
constexpr std::optional<std::size_t> well_formed = std::nullopt;
constexpr std::optional<std::size_t> ends_inside = std::nullopt;

TEST(FindUtf8Fault, AcceptsTheEdgesOfEveryLeadByteClass) {
  // The multibyte cases sit at the limits of the second byte, which depend on the lead: A0 to BF
  // after E0, 80 to 9F after ED, 90 to BF after F0, 80 to 8F after F4, and 80 to BF after the
  // others. NUL and a leading byte order mark count as ordinary text.
  expect_cases({
      {""sv, well_formed, {}},
      {"a\0b\0"sv, well_formed, {}},
      {"\x7F"sv, well_formed, {}},
      {"\xEF\xBB\xBF/usr/bin/apt"sv, well_formed, {}},
      {"\xC2\x80"sv, well_formed, {}},
      {"\xDF\xBF"sv, well_formed, {}},
      {"\xE0\xA0\x80"sv, well_formed, {}},
      {"\xE0\xBF\xBF"sv, well_formed, {}},
      {"\xE1\x80\x80"sv, well_formed, {}},
      {"\xEC\xBF\xBF"sv, well_formed, {}},
      {"\xED\x80\x80"sv, well_formed, {}},
      {"\xED\x9F\xBF"sv, well_formed, {}},
      {"\xEE\x80\x80"sv, well_formed, {}},
      {"\xEF\xBF\xBF"sv, well_formed, {}},
      {"\xF0\x90\x80\x80"sv, well_formed, {}},
      {"\xF0\xBF\xBF\xBF"sv, well_formed, {}},
      {"\xF1\x80\x80\x80"sv, well_formed, {}},
      {"\xF3\xBF\xBF\xBF"sv, well_formed, {}},
      {"\xF4\x80\x80\x80"sv, well_formed, {}},
      {"\xF4\x8F\xBF\xBF"sv, well_formed, {}},
      {"/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80\n"sv, well_formed, {}},
  });
}

TEST(FindUtf8Fault, RejectsBytesThatCannotStartASequence) {
  // C0 and C1 could only give overlong forms, and F5 and above would pass U+10FFFF. The length
  // stays 1 even when continuation bytes follow, as the lead is already wrong. E9 differs: it is a
  // proper lead, but the line feed cannot continue it.
  expect_cases({
      {"\x80"sv, 0, 1},
      {"\xBF"sv, 0, 1},
      {"\xC0\x80"sv, 0, 1}, // overlong NUL
      {"\xC1\xBF"sv, 0, 1},
      {"\xF5\x80\x80\x80"sv, 0, 1},
      {"\xF7\xBF\xBF\xBF"sv, 0, 1},
      {"\xF8\x88\x80\x80\x80"sv, 0, 1},
      {"\xFC\x84\x80\x80\x80\x80"sv, 0, 1},
      {"\xFE"sv, 0, 1},
      {"\xFF"sv, 0, 1},
      {"\xFF\xFF"sv, 0, 1},
      {"\xE9\n"sv, 0, 1},
  });
}

TEST(FindUtf8Fault, RejectsASecondByteOutsideItsLeadBytesRange) {
  // The second byte is judged against its lead, not just as a continuation byte: in ED A0 80, A0
  // is one, yet ED allows no more than 9F. The fault then covers the lead alone, so the length is
  // 1 whatever follows.
  expect_cases({
      {"\xC2\x7F"sv, 0, 1},
      {"\xDF\xC0"sv, 0, 1},
      {"\xE0\x9F\xBF"sv, 0, 1}, // overlong U+07FF
      {"\xE0\xC0\x80"sv, 0, 1},
      {"\xE1\x7F\x80"sv, 0, 1},
      {"\xEC\xC0\x80"sv, 0, 1},
      {"\xED\xA0\x80"sv, 0, 1}, // U+D800
      {"\xED\xBF\xBF"sv, 0, 1}, // U+DFFF
      {"\xEE\x7F\x80"sv, 0, 1},
      {"\xEF\xC0\x80"sv, 0, 1},
      {"\xF0\x8F\xBF\xBF"sv, 0, 1}, // overlong U+FFFF
      {"\xF0\xC0\x80\x80"sv, 0, 1},
      {"\xF1\x7F\x80\x80"sv, 0, 1},
      {"\xF3\xC0\x80\x80"sv, 0, 1},
      {"\xF4\x90\x80\x80"sv, 0, 1}, // U+110000
      {"\xF4\xBF\xBF\xBF"sv, 0, 1},
  });
}

TEST(FindUtf8Fault, CountsTheWellFormedStartOfABrokenSequence) {
  // The length counts the bytes that fit and leaves out the one that breaks the sequence: F1 80 80
  // F1 gives 3, and the second F1 is free to start a sequence of its own. Some literals are split
  // because a hex escape takes in every hex digit after it, so "\x82A" would not be 82 followed by
  // A.
  expect_cases({
      {"\xE2\x82"
       "A"sv,
       0, 2},
      {"\xE0\xA0\x7F"sv, 0, 2},
      {"\xED\x9F\xC0"sv, 0, 2},
      {"\xF0\x90"
       "A"sv,
       0, 2},
      {"\xF0\x90\x80"
       "A"sv,
       0, 3},
      {"\xF4\x8F\xBF\xC0"sv, 0, 3},
      {"\xF1\x80\x80\xF1\x80\x80\x80"sv, 0, 3},
      {"\xC3\n"sv, 0, 1},
      {"\xE2\x82\n"sv, 0, 2},
  });
}

TEST(FindUtf8Fault, GivesNoLengthWhenTheTextEndsInsideASequence) {
  // More input could still complete these sequences, hence no length. E0 9F is not among them: 9F
  // is already outside the range after E0, so it is a definite error of length 1.
  expect_cases({
      {"\xC3"sv, 0, ends_inside},
      {"ab\xC3"sv, 2, ends_inside},
      {"\xE0\xA0"sv, 0, ends_inside},
      {"\xE2\x82"sv, 0, ends_inside},
      {"\xED\x9F"sv, 0, ends_inside},
      {"\xF0\x90\x80"sv, 0, ends_inside},
      {"\xF4\x8F\xBF"sv, 0, ends_inside},
      {"\xF3"sv, 0, ends_inside},
      // A lead byte that can start nothing is an error even at the end.
      {"ab\xF5"sv, 2, 1},
      {"ab\xC0"sv, 2, 1},
      {"\xE0\x9F"sv, 0, 1},
  });
}

TEST(FindUtf8Fault, LocatesAFaultAfterAValidPrefix) {
  // valid_up_to counts bytes, not characters: in the fourth case 2 + 3 + 4 bytes precede ED,
  // giving 9, and in the last five pairs and "abc" give 13.
  expect_cases({
      {"/usr/bin/caf\xE9\n"sv, 12, 1},
      {"abcdefg\x80"sv, 7, 1},
      {"abcdefgh\x80"sv, 8, 1},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80"sv, 9, 1},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "abc\xE2\x82"sv,
       13, ends_inside},
  });
}

// Every offset against the word-wise ASCII scan, each ASCII run broken
// and resumed by a multibyte character.
TEST(FindUtf8Fault, LocatesAFaultAtAnyOffsetAfterALongPrefix) {
  // Each fault is paired with its expected error length. The cut sequences have one because the
  // test puts 'c' bytes after them, which cannot continue a sequence.
  const std::pair<std::string_view, std::size_t> faults[] = {
      {"\xFF"sv, 1}, {"\xED\xA0\x80"sv, 1}, {"\xE2\x82"sv, 2}, {"\xF0\x9F\x98"sv, 3}};
  for (std::size_t ascii = 0; ascii < 40; ++ascii) {
    // Two ASCII runs of different lengths surround a two-byte character, so the scan has to stop
    // and resume at shifting offsets. For ascii = 10 the prefix is 10 + 2 + 5 = 17 bytes, and the
    // fault is expected at 17.
    const std::string prefix = std::string(ascii, 'a') + "\xC3\xA9" + std::string(ascii / 2, 'b');
    for (const auto& [fault, length] : faults) {
      expect_fault(prefix + std::string(fault) + std::string(20, 'c'), prefix.size(), length);
    }
    // The same cut sequence with nothing after it: no length now, where the loop above expects 3.
    expect_fault(prefix + "\xF0\x9F\x98", prefix.size(), ends_inside);
    // Shows that the prefix is well-formed by itself, so the faults above come from the bytes
    // added to it.
    expect_fault(prefix, well_formed, {});
  }
}

TEST(FindUtf8Fault, ScansALongMixedTextToTheEnd) {
  std::string bytes;
  for (int line = 0; line < 10000; ++line) {
    bytes += "/home/\xC3\xA9l\xC3\xA8ve/\xE2\x82\xAC/\xF0\x9F\x98\x80/bin/tool\n";
  }
  expect_fault(bytes, well_formed, {});
  // F4 90 lies past U+10FFFF. The fault must be reported where these four bytes begin, after all
  // 10000 lines.
  bytes += "\xF4\x90\x80\x80";
  expect_fault(bytes, bytes.size() - 4, 1);
}

TEST(DecodeUtf8, GivesBackTheSameBytesWhenWellFormed) {
  const std::string_view bytes = "/usr/bin/caf\xC3\xA9\n"sv;
  const auto decoded = decode_utf8(bytes);
  ASSERT_TRUE(decoded.has_value());
  // Compares addresses, not text: the result has to be a view of the caller's bytes, so these must
  // outlive it.
  EXPECT_EQ(decoded->data(), bytes.data());
  EXPECT_EQ(decoded->size(), bytes.size());
}

TEST(DecodeUtf8, CarriesAllTheBytesAndTheFaultWhenNot) {
  const std::string_view bytes = "/usr/bin/caf\xE9\n"sv;
  const auto decoded = decode_utf8(bytes);
  ASSERT_FALSE(decoded.has_value());
  // The error also views the whole input, including what follows the fault, and not just the valid
  // part. "/usr/bin/" is 9 bytes and "caf" 3, hence 12 below.
  EXPECT_EQ(decoded.error().bytes.data(), bytes.data());
  EXPECT_EQ(decoded.error().bytes.size(), bytes.size());
  EXPECT_EQ(decoded.error().valid_up_to, 12u);
  EXPECT_EQ(decoded.error().error_length, std::optional<std::size_t>{1});

  const auto truncated = decode_utf8("ab\xC3"sv);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().valid_up_to, 2u);
  EXPECT_EQ(truncated.error().error_length, std::nullopt);
}

TEST(TrimLocation, DropsOneFinalLineFeedAndTheCarriageReturnBeforeIt) {
  const std::string p = "/usr/bin/apt";
  const std::string q = "/usr/local/bin/apt";
  const std::string lf = "\n";
  const std::string cr = "\r";
  const std::string sp = " ";
  const std::string e_acute = "\xC3\xA9";
  // Captured text on the left, expected location on the right. A carriage return goes only
  // together with a line feed right after it at the very end, and only one such ending goes: CR CR
  // LF leaves CR, while LF CR stays as it is. Spaces and inner line ends are kept.
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {lf, ""},
      {cr + lf, ""},
      {cr, cr},
      {lf + lf, lf},
      {lf + cr, lf + cr},
      {cr + cr + lf, cr},
      {p, p},
      {p + lf, p},
      {p + cr + lf, p},
      {p + cr, p + cr},
      {p + lf + lf, p + lf},
      {p + lf + cr, p + lf + cr},
      {p + cr + lf + lf, p + cr + lf},
      {p + cr + lf + cr + lf, p + cr + lf},
      {p + lf + q + lf, p + lf + q},
      {sp + p + sp + lf, sp + p + sp},
      {p + sp + cr + lf, p + sp},
      {p + e_acute + lf, p + e_acute},
  };
  for (const auto& [captured, location] : table) {
    const std::string_view trimmed = trim_location(captured);
    EXPECT_EQ(trimmed, location) << "captured: " << hex(captured);
    // Trimming may only shorten the view from its end. This holds for an empty result too, which
    // must still point at the start of the captured text.
    EXPECT_EQ(trimmed.data(), captured.data()) << "captured: " << hex(captured);
  }
}

} // namespace
} // namespace brindlot
