#pragma once

#include "koMemBase.h"

// A palette entry: red, green and blue, and a fourth byte that is 0.
struct VADU_API Color {
  Color() : red(0), green(0), blue(0), reserved(0) {}
  Color(unsigned char r, unsigned char g, unsigned char b)
      : red(r), green(g), blue(b), reserved(0) {}
  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && reserved == o.reserved;
  }

  unsigned char red;
  unsigned char green;
  unsigned char blue;
  unsigned char reserved;
};

// An ordered list of colours. Made with room for n colours and no colour in it; one unref frees
// a palette nobody else holds.
class VADU_API koColorPalette : public koBase {
 public:
  explicit koColorPalette(int n);

  int size_color() const { return count; }
  // Index below size_color().
  Color& operator[](unsigned int index) { return colors[index]; }
  const Color& operator[](unsigned int index) const { return colors[index]; }
  // False when there is no memory for one more colour.
  bool push_back_color(const Color& color);
  // Sets the number of colours, new ones black; false when there is no memory.
  bool resize_color(int n);

  const koClassType* getClassType() const override;
  static const koClassType classType;

 protected:
  ~koColorPalette() override;

 private:
  bool reserve(int n);

  Color* colors;
  int count;
  int capacity;
};
