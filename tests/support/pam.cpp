/*
 * Reads a whole PAM file into memory, then walks its header line by line until ENDHDR, filling the
 * caller's Pam on the way. A failure can therefore leave some fields already set.
 */
#include "pam.h"

#include <cstddef>
#include <sstream>

#include "corpus.h"

namespace kogif_test {

namespace {

// Header lines are "KEY value" or comments starting with '#'; ENDHDR ends the header.
bool takeHeaderLine(const std::string& line, Pam* pam) {
  if (line.empty() || line[0] == '#') return true;
  std::istringstream in(line);
  std::string key;
  in >> key;
  // A missing or non-numeric value fails the extraction, which makes readPam reject the file.
  if (key == "WIDTH") return static_cast<bool>(in >> pam->width);
  if (key == "HEIGHT") return static_cast<bool>(in >> pam->height);
  if (key == "DEPTH") return static_cast<bool>(in >> pam->depth);
  if (key == "MAXVAL") return static_cast<bool>(in >> pam->maxval);
  if (key == "TUPLTYPE") return static_cast<bool>(in >> pam->tupltype);
  return true;
}

}  // namespace

bool readPam(const std::string& path, Pam* pam) {
  std::vector<unsigned char> bytes;
  if (!readFile(path, &bytes)) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes.size()) {
    std::size_t end = pos;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    // Each header line, ENDHDR included, must end in a newline.
    if (end == bytes.size()) return false;
    std::string line(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end + 1;
    if (first) {
      if (line != "P7") return false;
      first = false;
    } else if (line == "ENDHDR") {
      // The pixels are raw bytes and may contain newlines, so everything after the ENDHDR line is
      // taken unsplit.
      pam->pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
      return true;
    } else if (!takeHeaderLine(line, pam)) {
      return false;
    }
  }
  // Reached when the bytes run out before ENDHDR, also for an empty file.
  return false;
}

}  // namespace kogif_test
