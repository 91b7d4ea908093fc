#pragma once

#include <string>

namespace kogif_test {

// Field look-ups in the text of one flat JSON object, enough for the corpus descriptions: the
// first occurrence of "key" followed by a colon. False when the key is absent or its value is of
// another kind.
bool jsonString(const std::string& text, const std::string& key, std::string* value);
bool jsonInt(const std::string& text, const std::string& key, long* value);

}  // namespace kogif_test
