// Writes the browsers' install table (AppSigners.h) for the package into
// OUTPUT: as JSON for the signer table's upkeep ("json"), or as the dpkg
// triggers on the browsers' folders ("triggers"). The package is built from
// what the programs themselves compile in, so the two never disagree.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/AppSigners.h"

int main(int argc, char** argv) {
    const std::string_view form = argc == 3 ? argv[1] : "";
    std::ostringstream text;
    if (form == "json") {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& install : mirelane::linuxBrowserInstalls) {
            const auto* browser = mirelane::browserSignerOf(install.signingId);
            out.push_back({{"package", install.package},
                           {"folder", install.folder},
                           {"executable", install.executable},
                           {"teamId", browser->teamId},
                           {"signingId", install.signingId}});
        }
        text << out.dump(2) << "\n";
    }
    if (form == "triggers") {
        // A folder named once, without its final "/", as dpkg wants it.
        std::string seen;
        for (const auto& install : mirelane::linuxBrowserInstalls) {
            const std::string folder(install.folder.substr(0, install.folder.size() - 1));
            if (seen.find("\n" + folder + "\n") != std::string::npos) continue;
            seen += "\n" + folder + "\n";
            text << "interest-noawait " << folder << "\n";
        }
    }
    if (form != "json" && form != "triggers") {
        std::fprintf(stderr, "usage: MirelaneBrowserInstalls json|triggers OUTPUT\n");
        return 2;
    }
    std::ofstream file(argv[2], std::ios::trunc);
    file << text.str();
    return file.flush() ? 0 : 1;
}
