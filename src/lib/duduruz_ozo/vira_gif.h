#pragma once

#include "gif_lzw_decoder.h"
#include "koImageLoader.h"

class koColorPalette;
class koFile;
class koFileIOMgr;
class koImageBase;

#define DUDURUZ_OZO_API __attribute__((visibility("default")))

// The GIF loader: reads GIF87a and GIF89a streams into RGB or RGBA host images and writes
// quantised host images as GIF streams. One instance serves one call at a time; every piece of
// decoder state lives in the instance.
class DUDURUZ_OZO_API koImageLoader_gif : public koImageLoader {
 public:
  koImageLoader_gif();

  koImageBase* read(koFile* file, koFileIOMgr* mgr, koImageBase* image) override;
  koImageBase* read(const char* filename, koFileIOMgr* mgr, koImageBase* image) override;
  int write(koFile* file, const koImageBase* image) override;
  int write(const char* filename, const koImageBase* image) override;
  void setProp(int id, float value) override;
  float getProp(int id) const override;

  // Null when the host allocator has no memory.
  static koImageLoader_gif* create();
  static int initialize();
  static int shutdown();

  // Steps of a read. Those returning int give 0 for success and 1 for failure; none reports.
  int checksignature(koFile* file);
  void readscreen(koFile* file);
  void readextension(koFile* file, int* transidx);
  void initcolors(unsigned char (*colormap)[3], int ncolors, int bgindex);
  void makegamtab();
  // Steps for direct callers (the tests): the read driver runs none of them.
  int readgifimage(unsigned char** pixels, int* pwidth, int* pheight, int* cmapsize,
                   unsigned char** colorcodesr, unsigned char** colorcodesg,
                   unsigned char** colorcodesb, koFile* file, int transidx);
  int rasterize(int interlaced, unsigned char* rasterdata, unsigned char* planes, int transidx);
  void rastertoimg(unsigned char* rows, unsigned char* planes, int width, int height, int transidx);
  int readraster(unsigned int width, unsigned int height, koFile* file);
  int process(int code, unsigned char** fill);

 protected:
  ~koImageLoader_gif() override;

 private:
  int GIF87a_Write(koFile* file, const koImageBase* image, koColorPalette* palette);
  int GIF89a_Write(koFile* file, const koImageBase* image, koColorPalette* palette,
                   bool transparent, unsigned char transindex);

  short gamtab[256];        // 255 * (v/255)^1.5 rounded; built by the first read's makegamtab
  unsigned char* stacktop;  // no effect, kept for the layout: process only resets it
  // The table of process, which walks a code's prefix chain onto the stack; readraster sets its
  // roots. A read's decoder keeps a table of its own.
  int prefix[4096];            // code of an entry's string without its last byte; 0 for roots
  unsigned char suffix[4096];  // last byte of an entry's string; i for root i
  unsigned char stack[4096];   // one decoded string, last byte at the bottom
  // The decoder's scalars (code sizes, clear and end codes, nextcode, prevcode, firstbyte) and
  // where its code stream stands; set by every image's decoding.
  duduruz_ozo::LzwState lzw;
  int hasglobalmap;                 // 0 or 0x80, from the screen descriptor (readscreen)
  int globalbits;                   // the global table has 1 << globalbits entries, 1 to 8
  unsigned char globalmap[256][3];  // global colour table, red, green, blue (readscreen)
  signed char background;           // background index (readscreen); no effect, kept for the layout
  unsigned char* raster;            // index raster of the image being read (readgifimage)
  int imagewidth;                   // of the image being read, 0 to 65535 (its descriptor)
  int imageheight;                  // of the image being read, 0 to 65535 (its descriptor)
  unsigned char redmap[256];        // gamma-corrected colour of each index (initcolors)
  unsigned char greenmap[256];
  unsigned char bluemap[256];
  koFileIOMgr* ioMgr;    // the latest read's, past its entry checks; no effect, kept for layout
  int colorDepth;        // colours in a written palette, 2 to 256
  int ditherer;          // 0 none, 1 Floyd-Steinberg
  int interlace;         // nonzero: rows are written in interlaced order
  int fileType;          // 87 or 89: the GIF version asked for
  float transThreshold;  // alpha below this fraction of 255 becomes transparent, 0 to 1
};

// Hosts look the entry points up by name and call them as the host's own types, so the loader
// comes back as the koImageLoader they drive: a call through a pointer of another function type
// is undefined.
extern "C" {
DUDURUZ_OZO_API koImageLoader* create_koImageLoader_gif();
DUDURUZ_OZO_API int initialize_koImageLoader_gif();
DUDURUZ_OZO_API int shutdown_koImageLoader_gif();
}
