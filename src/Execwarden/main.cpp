// Execwarden: the exec guard. Everything lives in the Execwarden library.

#include "Execwarden/ExtensionMain.h"

extern "C" const char* mirelane_bundle_identifier() { return "local.mirelane.mac.Execwarden"; }

int main(int argc, char** argv) { return mirelane::execwarden::extensionMain(argc, argv); }
