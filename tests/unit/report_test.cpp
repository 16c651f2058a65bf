// The renderings of stop causes and the messages a failure report carries.

#include "error.hpp"
#include "fatal_stop.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindlot {
namespace {

TEST(Categories, ErrorNumbersFallInTheirClasses) {
  // EACCES and EPERM share a class. The uncategorized rows mix real error numbers that have no
  // class of their own with 4242, which is no known error, so both take the same default.
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "not_found"},         {EACCES, "permission_denied"}, {EPERM, "permission_denied"},
      {EPIPE, "broken_pipe"},        {ENOSPC, "storage_full"},      {EAGAIN, "would_block"},
      {ENOTDIR, "not_a_directory"},  {ELOOP, "filesystem_loop"},    {E2BIG, "argument_list_too_long"},
      {ECHILD, "uncategorized"},     {EMFILE, "uncategorized"},     {ENOEXEC, "uncategorized"},
      {4242, "uncategorized"},
  };
  for (const auto& [number, name] : cases) {
    EXPECT_EQ(category_name(category_of_errno(number)), name) << number;
  }
}

TEST(LongForm, RendersEachKindOfCause) {
  // The numbers and texts are those of Linux and glibc with untranslated messages. A number
  // unknown to the system still gets a text that repeats it, while the fixed-message error at the
  // end has no number to show.
  EXPECT_EQ(long_form(OsError{ENOENT}),
            R"(os error { number: 2, category: not_found, text: "No such file or directory" })");
  EXPECT_EQ(long_form(OsError{ECHILD}),
            R"(os error { number: 10, category: uncategorized, text: "No child processes" })");
  EXPECT_EQ(long_form(OsError{4242}),
            R"(os error { number: 4242, category: uncategorized, text: "Unknown error 4242" })");
  EXPECT_EQ(long_form(nul_byte_error),
            R"(error { category: invalid_input, text: "nul byte found in provided data" })");
}

TEST(LongForm, ADecodingErrorListsEveryByteAndTheOutcome) {
  // Bytes are listed in decimal: '/' is 47, E9 is 233 and the line feed 10. One valid byte
  // precedes E9, so valid_up_to is 1.
  EXPECT_EQ(long_form(DecodingError{"/\xE9\n", 1, 1}),
            "utf-8 error { bytes: [47, 233, 10], outcome: { valid_up_to: 1, error_length: some(1) } }");
  // A text that ends inside a sequence prints "none" where the others print some(1).
  EXPECT_EQ(long_form(DecodingError{"ab\xC3", 2, std::nullopt}),
            "utf-8 error { bytes: [97, 98, 195], outcome: { valid_up_to: 2, error_length: none } }");
  EXPECT_EQ(long_form(DecodingError{"\xFF", 0, 1}),
            "utf-8 error { bytes: [255], outcome: { valid_up_to: 0, error_length: some(1) } }");
}

TEST(ShortForm, IsTheTextAndForASystemErrorItsNumber) {
  // Unlike the long form, this leaves out the category; an error without a number gets no
  // parenthesis.
  EXPECT_EQ(short_form(OsError{EPIPE}), "Broken pipe (os error 32)");
  EXPECT_EQ(short_form(OsError{ENOSPC}), "No space left on device (os error 28)");
  EXPECT_EQ(short_form(write_zero_error), "failed to write whole buffer");
}

TEST(Messages, NameWhatFailed) {
  // Expectations built with long_form pin only the words around it; the rendering itself is pinned
  // by the LongForm tests.
  EXPECT_EQ(general_message(OsError{ENOENT}),
            "a required operation failed: " + long_form(OsError{ENOENT}));
  EXPECT_EQ(general_message(nul_byte_error),
            "a required operation failed: " + long_form(nul_byte_error));
  // The printing messages carry the short form, unlike the others here that embed an error.
  EXPECT_EQ(printing_message(OsError{EPIPE}), "failed printing to stdout: Broken pipe (os error 32)");
  EXPECT_EQ(printing_message(write_zero_error),
            "failed printing to stdout: failed to write whole buffer");
  EXPECT_EQ(error_pipe_read_message(OsError{EIO}),
            "failed to read the exec error pipe: " + long_form(OsError{EIO}));
  EXPECT_EQ(error_pipe_length_message(5), "the exec error pipe gave a report of 5 bytes, expected 0 or 8");
  // The explicit length 8 is needed because the text begins with NUL bytes; without it the view
  // would be empty. All eight bytes are listed in decimal, 'X' being 88.
  EXPECT_EQ(error_pipe_tag_message(std::string_view("\0\0\0\x02XXXX", 8)),
            "the exec error pipe gave a report without its tag: [0, 0, 0, 2, 88, 88, 88, 88]");
  EXPECT_EQ(error_pipe_reap_message(OsError{ECHILD}),
            "failed to reap the child after its exec error report: " + long_form(OsError{ECHILD}));
}

} // namespace
} // namespace brindlot
