#include "commands.h"
#include "koNotify.h"
#include "options.h"
#include "pending_output.h"
#include "report.h"

int main(int argc, char** argv) {
  kogif::installSignalHandlers();
  kogif::Options options;
  if (!kogif::parseOptions(argc, argv, &options)) return kogif::kExitUsage;
  if (options.minLevel != 0) koNotify::setMinLevel(options.minLevel);
  return kogif::finishStandardOutput(kogif::runCommand(options));
}
