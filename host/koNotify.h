#pragma once

#include "vadu_export.h"

class koClassType;

// Messages of the host and its plug-ins. By default each message is one line on standard error;
// a host may install its own sink and a minimum level. print may be called from several threads.
class VADU_API koNotify {
 public:
  enum Level { Debug = 1, Verbose = 2, Info = 3, Warning = 4, Error = 5 };

  using Sink = void (*)(void* context, int level, const koClassType* classType,
                        const char* message);

  static void print(Level level, const koClassType* classType, const char* format, ...)
      VADU_PRINTF_FORMAT(3, 4);

  // A null sink restores the default one.
  static void setSink(Sink sink, void* context);
  // Messages below this level are dropped; the default is Info.
  static void setMinLevel(int level);
  static int getMinLevel();
};
