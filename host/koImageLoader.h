#pragma once

#include "koMemBase.h"

class koFile;
// Passed through to loaders; the stand-in host has no file manager of its own.
class koFileIOMgr;
class koImageBase;

// The abstract image loader that plug-ins implement. Instances are reference counted: a host
// gives its reference back with unref.
class VADU_API koImageLoader : public koMemBase {
 protected:
  ~koImageLoader() override;

 public:
  // The image read into `image` (a new one when null), or null on failure.
  virtual koImageBase* read(koFile* file, koFileIOMgr* mgr, koImageBase* image) = 0;
  virtual koImageBase* read(const char* filename, koFileIOMgr* mgr, koImageBase* image) = 0;
  // 0 on success, -32767 on failure.
  virtual int write(koFile* file, const koImageBase* image) = 0;
  virtual int write(const char* filename, const koImageBase* image) = 0;
  virtual void setProp(int id, float value) = 0;
  virtual float getProp(int id) const = 0;
};
