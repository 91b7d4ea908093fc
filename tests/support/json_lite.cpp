/*
 * Looks fields up by scanning the JSON text for the quoted key, without building a tree. Both
 * public look-ups get the value's position from findValue and parse from there according to the
 * wanted type.
 */
#include "json_lite.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>

namespace kogif_test {

namespace {

// Position of the first character of the value of key, or npos.
std::size_t findValue(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  std::size_t pos = 0;
  while ((pos = text.find(quoted, pos)) != std::string::npos) {
    std::size_t p = pos + quoted.size();
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p < text.size() && text[p] == ':') {
      ++p;
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      return p;
    }
    // The match was a string value, not a key: in {"a":"id","id":5} the first "id" is passed over
    // and the search resumes behind it.
    pos = p;
  }
  return std::string::npos;
}

// The corpus descriptions are ASCII; \uXXXX escapes are kept as written.
char unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    default:
      return c;
  }
}

}  // namespace

bool jsonString(const std::string& text, const std::string& key, std::string* value) {
  std::size_t p = findValue(text, key);
  // When the text ends after the colon, p equals its size and text[p] reads as a null character,
  // so this returns false.
  if (p == std::string::npos || text[p] != '"') return false;
  value->clear();
  for (++p; p < text.size(); ++p) {
    char c = text[p];
    if (c == '"') return true;
    if (c == '\\' && p + 1 < text.size()) {
      c = text[++p];
      // Only the backslash is put back here; the u is appended below and the digits follow as
      // ordinary characters.
      if (c == 'u')
        value->push_back('\\');
      else
        c = unescape(c);
    }
    value->push_back(c);
  }
  return false;
}

bool jsonInt(const std::string& text, const std::string& key, long* value) {
  std::size_t p = findValue(text, key);
  if (p == std::string::npos) return false;
  const char* start = text.c_str() + p;
  char* end = nullptr;
  long parsed = std::strtol(start, &end, 10);
  // No digits were consumed, so the value is no number.
  if (end == start) return false;
  *value = parsed;
  return true;
}

}  // namespace kogif_test
