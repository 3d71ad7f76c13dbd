// UTF-8 checks and lossy decoding, and trimming and splitting on the Unicode
// White_Space characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence (a maximal ill-formed subpart)
// replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The bytes as UTF-8, each byte of an invalid sequence written as \xNN
// (a file name that is not UTF-8, shown as it is).
std::string escape_invalid_utf8(std::string_view bytes);

// Decodes the code point starting at bytes[pos] and advances pos. Invalid
// input yields U+FFFD and advances by the length of the ill-formed subpart.
char32_t next_code_point(std::string_view bytes, size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_blank(std::string_view s);  // empty or only white space

// The text after its leading UTF-8 byte-order mark, if it has one.
std::string_view skip_bom(std::string_view s);

// Full Unicode lower case (invalid UTF-8 decoded with replacement first).
std::string to_lower(std::string_view s);
// The pieces between separators, empty ones included ("a,,b" gives "a", "",
// "b"; "" gives one empty piece).
std::vector<std::string_view> split(std::string_view s, char separator);
// The pieces between line breaks, each CR and each LF being one break
// ("a\r\nb" gives "a", "", "b").
std::vector<std::string_view> split_lines(std::string_view s);

// The text in double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\u{1b}"), as messages quote a value.
std::string debug_quoted(std::string_view s);

// The text as one shell word: in single quotes, each single quote written
// as '\''. Nothing inside is special to the shell ("$(", backticks, "\"").
std::string shell_quote(std::string_view s);
// The text as one shell word, as it is when nothing in it is special to
// the shell (letters, digits and "_-./:=+,@%"), otherwise shell_quote.
std::string shell_word(std::string_view s);

}  // namespace text
