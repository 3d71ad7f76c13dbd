// Preparing Python source text for the tokenizer: the coding declaration
// of the first two lines, the conversion of other encodings to UTF-8, and
// the place of the first invalid UTF-8 sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace python_source {

// Whether the line holds only blanks, or a comment: a coding declaration
// may then follow on the next line.
bool is_blank_or_comment_line(std::string_view line);

// The encoding named by a coding declaration on this line, or empty.
std::string declared_coding(std::string_view line);

// Python's spelling of the two encodings it knows without a codec lookup.
std::string normal_encoding_name(const std::string& name);

// Converts `text` from `encoding` to UTF-8; map[i] is the offset in `text`
// of the character that output byte i belongs to (map[out.size()] = the end).
bool transcode(std::string_view text, const std::string& encoding, std::string& out,
               std::vector<uint32_t>& map, std::string& error, size_t& error_at);

// The offset of the first invalid UTF-8 sequence, or the size of the text.
size_t first_invalid_utf8(std::string_view s);

}  // namespace python_source
