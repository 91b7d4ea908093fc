#include "commands.h"
#include "koNotify.h"
#include "options.h"
#include "pending_output.h"
#include "report.h"

int main(int argc, char** argv) {
  kogif::installSignalHandlers();
  kogif::Options options;
  if (!kogif::parseOptions(argc, argv, &options)) return kogif::kExitUsage;
  // Failures are always passed on, to be folded into kogif's own line; the image report (level
  // 3) only with --verbose.
  if (options.quiet) {
    kogif::setVerbosity(kogif::Verbosity::Quiet);
    koNotify::setMinLevel(koNotify::Error);
  } else if (options.verbose) {
    kogif::setVerbosity(kogif::Verbosity::Verbose);
    koNotify::setMinLevel(koNotify::Debug);
  } else {
    koNotify::setMinLevel(koNotify::Warning);
  }
  return kogif::finishStandardOutput(kogif::runCommand(options));
}
