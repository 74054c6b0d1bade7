#pragma once

#include <string>
#include <sys/types.h>

// Each program defines this in its main.cpp: its bundle identifier, a build
// constant. Libraries and tests that link no program see the weak default
// (none), and the identity then reads "unknown".
extern "C" const char* mirelane_bundle_identifier() __attribute__((weak));

namespace mirelane::ProcessIdentity {

// The real user id of the process.
uid_t realUid();
// True when the real user id is 0.
bool isRoot();
// The program's bundle identifier, or "unknown" when it has none.
std::string bundleIdentifier();

}  // namespace mirelane::ProcessIdentity
