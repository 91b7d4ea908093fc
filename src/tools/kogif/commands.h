#pragma once

namespace kogif {

struct Options;

// Runs the command the options name; the result is the process exit status.
int runCommand(const Options& options);

}  // namespace kogif
