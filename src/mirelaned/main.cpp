// mirelaned: the root daemon. Everything lives in the daemon library.

#include "mirelaned/core/DaemonMain.h"

extern "C" const char* mirelane_bundle_identifier() { return "local.mirelane.mac.daemon"; }

int main() { return mirelane::daemonMain(); }
