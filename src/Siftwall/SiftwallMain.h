#pragma once

namespace mirelane {

// The content filter program: builds the platform set, starts the filter and
// runs until SIGTERM (or, with "--flows -", until its standard input ends),
// then runs the stop sequence and exits 0.
int siftwallMain(int argc, char** argv);

}  // namespace mirelane
