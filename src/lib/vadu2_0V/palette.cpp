/*
 * Keeps a palette's colours in one growing array, with count the colours in use and capacity the
 * room allocated. Growth moves the array, so pointers into it do not outlast a call that adds
 * colours.
 */
#include <cstring>

#include "koAllocRef.h"
#include "koColorPalette.h"

const koClassType koColorPalette::classType("koColorPalette", &koBase::classType);

koColorPalette::koColorPalette(int n) : colors(nullptr), count(0), capacity(0) {
  // Room asked for up front; a palette without it still works and grows on demand.
  if (n > 0) reserve(n);
}

koColorPalette::~koColorPalette() {
  KO_FREE(colors);
}

bool koColorPalette::reserve(int n) {
  if (n <= capacity) return true;
  auto* larger = static_cast<Color*>(KO_MALLOC(sizeof(Color) * static_cast<std::size_t>(n)));
  if (larger == nullptr) return false;
  // Colours move as raw bytes, and the old array is freed only once they are copied.
  if (count > 0) std::memcpy(larger, colors, sizeof(Color) * static_cast<std::size_t>(count));
  KO_FREE(colors);
  colors = larger;
  capacity = n;
  return true;
}

bool koColorPalette::push_back_color(const Color& color) {
  // Room grows 16, 32, 64 and so on, so few appends have to copy.
  if (count == capacity && !reserve(capacity < 16 ? 16 : capacity * 2)) return false;
  colors[count++] = color;
  return true;
}

bool koColorPalette::resize_color(int n) {
  if (n < 0 || !reserve(n)) return false;
  // Shrinking skips this loop and keeps the capacity.
  for (int i = count; i < n; ++i) colors[i] = Color();
  count = n;
  return true;
}

const koClassType* koColorPalette::getClassType() const {
  return &classType;
}
