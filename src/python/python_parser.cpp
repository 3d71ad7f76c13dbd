// parse_module: the source's encoding and line ends made plain, the text
// tokenized, and the tokens handed to the parser of python_parser_rules.hpp;
// a syntax error is reported at its line and column in the original text.
#include "python/python_parser.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "python/python_parser_rules.hpp"
#include "python/python_source.hpp"
#include "python/python_tokenizer.hpp"
#include "support/text.hpp"

namespace python_parser {

using namespace python_syntax;

namespace {

// Line and column (1-based, the column in characters) of an offset.
void line_and_column(std::string_view text, size_t offset, size_t& line, size_t& column) {
  offset = std::min(offset, text.size());
  line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = 1;
  for (size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
}

support::Error syntax_error(std::string_view shown, size_t offset, const std::string& message) {
  size_t line = 0, column = 0;
  line_and_column(shown, offset, line, column);
  return support::Error(message + " at line " + std::to_string(line) + " column " +
                        std::to_string(column));
}

}  // namespace

support::Result<python_syntax::Tree> parse_module(std::string_view text) {
  if (text.size() >= UINT32_MAX - 16) return support::Error("source is too large");
  if (std::memchr(text.data(), 0, text.size()) != nullptr) {
    size_t at = static_cast<const char*>(std::memchr(text.data(), 0, text.size())) - text.data();
    return syntax_error(text, at, "source code cannot contain null bytes");
  }
  size_t begin = 0;
  bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (bom) begin = 3;

  // coding declaration in the first two lines
  std::string encoding;
  {
    size_t nl1 = text.find('\n', begin);
    std::string_view line1 = text.substr(begin, nl1 == std::string_view::npos ? std::string_view::npos : nl1 - begin);
    std::string declared = python_source::declared_coding(line1);
    if (declared.empty() && nl1 != std::string_view::npos && python_source::is_blank_or_comment_line(line1)) {
      size_t nl2 = text.find('\n', nl1 + 1);
      const size_t len2 = nl2 == std::string_view::npos ? std::string_view::npos : nl2 - nl1 - 1;
      declared = python_source::declared_coding(text.substr(nl1 + 1, len2));
    }
    if (!declared.empty()) {
      encoding = python_source::normal_encoding_name(declared);
      if (bom && encoding != "utf-8") {
        return syntax_error(text, 0, "encoding problem: " + encoding + " with BOM");
      }
      if (encoding == "utf-8") encoding.clear();
    }
  }

  std::string buffer;
  std::vector<uint32_t> offset_map;
  std::string_view source = text;
  if (encoding.empty()) {
    if (!text::is_valid_utf8(text)) {
      return syntax_error(text, python_source::first_invalid_utf8(text), "invalid UTF-8 text");
    }
    buffer.reserve(text.size() + 1);
    buffer.assign(text.data(), text.size());
  } else {
    std::string error;
    std::string converted;
    size_t error_at = 0;
    if (!python_source::transcode(text.substr(begin), encoding, converted, offset_map, error, error_at)) {
      return syntax_error(text, begin + error_at, error);
    }
    for (uint32_t& o : offset_map) o += uint32_t(begin);
    // the converted text replaces the part after the BOM; offsets map back
    buffer.assign(begin, ' ');
    buffer += converted;
    offset_map.insert(offset_map.begin(), begin, 0);
    for (size_t i = 0; i < begin; ++i) offset_map[i] = uint32_t(i);
  }
  // A lone carriage return ends a line as "\n" does.
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == '\r' && (i + 1 >= buffer.size() || buffer[i + 1] != '\n')) buffer[i] = '\n';
  }
  buffer.push_back('\0');
  std::string_view buf(buffer.data(), buffer.size() - 1);

  std::vector<Token> tokens;
  tokens.reserve(buf.size() / 3 + 64);
  python_tokenizer::TokenError token_error;
  bool tokenized = python_tokenizer::tokenize(buf, begin, tokens, token_error);
  // A tree takes some 25 bytes per token.
  auto arena = std::make_unique<Arena>(tokens.size() * 28 + 1024);
  if (!offset_map.empty()) source = arena->copy(std::string_view(buffer.data(), buffer.size() - 1));
  auto shown_offset = [&](uint32_t o) -> size_t {
    return offset_map.empty() ? o : offset_map[std::min<size_t>(o, offset_map.size() - 1)];
  };
  Parser parser(buf, source, *arena, tokens, offset_map.empty() ? nullptr : &offset_map);
  try {
    Seq<Stmt*> body = parser.file();
    if (!tokenized) return syntax_error(text, shown_offset(token_error.offset), token_error.message);
    return python_syntax::Tree(std::move(arena), body);
  } catch (const SyntaxError& e) {
    // the tokenizer's error comes first when it lies before the parser's
    if (!tokenized && token_error.offset <= e.offset) {
      return syntax_error(text, shown_offset(token_error.offset), token_error.message);
    }
    return syntax_error(text, shown_offset(e.offset), e.message);
  } catch (const Parser::TokenizerFailed&) {
    return syntax_error(text, shown_offset(token_error.offset), token_error.message);
  }
}

}  // namespace python_parser
