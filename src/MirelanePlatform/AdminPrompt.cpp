#include "MirelanePlatform/AdminPrompt.h"

namespace mirelane {

std::string adminPromptAppleScript(std::string_view path, std::string_view prompt) {
    std::string script = "do shell script \"cat '";
    for (char c : path) {
        if (c == '\'') {
            script += "'\\''";
        } else {
            script += c;
        }
    }
    script += "'\" with prompt \"";
    for (char c : prompt) {
        if (c == '"') script += '\\';
        script += c;
    }
    script += "\" with administrator privileges";
    return script;
}

}  // namespace mirelane
