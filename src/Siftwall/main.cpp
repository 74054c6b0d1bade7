// Siftwall: the network content filter. Everything lives in the Siftwall library.

#include "Siftwall/SiftwallMain.h"

extern "C" const char* mirelane_bundle_identifier() { return "local.mirelane.mac.Siftwall"; }

int main(int argc, char** argv) { return mirelane::siftwallMain(argc, argv); }
