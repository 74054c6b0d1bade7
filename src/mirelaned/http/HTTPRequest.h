#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirelane {

// Who is at the other end of a local connection, as the kernel vouches for it
// (SO_PEERCRED): routes that must know their caller read it from here, never
// from anything the caller sends.
struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};

// One request as the local API's parser frames it.
struct HTTPRequest {
    std::string method;                    // first word of the request line, upper-cased
    std::string path;                      // the target without its query
    std::optional<std::string> body;       // exactly Content-Length bytes; absent when that is below 1
    std::string rawPath;                   // the target exactly as sent
    std::optional<std::string> adminAuth;  // trimmed X-Admin-Auth value; absent without the header
    std::optional<PeerCredentials> peer;   // absent when the kernel would not say

    // The percent-decoded value of the first "name=value" piece of the query;
    // absent when there is none or its escapes are invalid. "+" stays "+".
    std::optional<std::string> queryParameter(std::string_view name) const;
};

// What a route handler answers: a status and a JSON body the server never reads.
struct HTTPResponse {
    int status = 200;
    std::string body;

    // {"error":<text>}, the text JSON-escaped.
    static HTTPResponse error(int status, std::string_view text);
    // 200 {"success":true}
    static HTTPResponse success();
    // 500 {"error":"could not save state: <reason>"}: a change that did not
    // reach the disk, undone in memory, is never acknowledged.
    static HTTPResponse stateNotSaved(std::string_view reason);

    // The whole reply on the wire: status line, the fixed headers, the body.
    std::string serialize() const;
    // "OK", "No Content", "Bad Request", "Not Found", "Method Not Allowed",
    // "Too Many Requests",
    // "Internal Server Error", else "Error".
    static std::string_view reasonPhrase(int status);
};

}  // namespace mirelane
