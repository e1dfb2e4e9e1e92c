// The command line of kaldo-bench and the build it measures.
#pragma once

namespace bench {

// Fills the settings from the command line; a malformed one prints the usage and exits. False
// (with the reason on stderr) when the run asked for says too little to be measured.
bool parse_arguments(int argc, char** argv);

// The installer, the simulator, the service addresses and the CA of the build under test, from
// its CMake cache. False (with the reason on stderr) when it is not a loopback build.
bool settings_from_build();

}  // namespace bench
