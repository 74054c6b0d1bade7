#include "Mirelane/viewmodels/RootViewModel.h"

namespace mirelane {

RootView selectRoot(bool uninstallActive, bool isSetupComplete, std::optional<bool> daemonReachableAfterStartup) {
    if (uninstallActive || isSetupComplete) return RootView::main;
    if (daemonReachableAfterStartup == false) return RootView::notResponding;
    if (!daemonReachableAfterStartup) return RootView::progress;
    return RootView::wizard;
}

std::string_view rootViewName(RootView view) {
    switch (view) {
    case RootView::main: return "main";
    case RootView::notResponding: return "not-responding";
    case RootView::progress: return "progress";
    case RootView::wizard: return "wizard";
    }
    return "main";
}

bool needsFreshView(RootView from, RootView to) { return from != to; }

}  // namespace mirelane
