#pragma once

#include <nlohmann/json.hpp>

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

namespace tavo_cloud {

// What one injected fault does to a request it matches.
struct FaultAction {
    std::string method;  // empty = any method (compared without regard to letter case)
    std::string pattern; // ECMAScript regex searched in the path below the base path
    int status = 0;      // non-zero: answer this status with body instead of doing the work
    std::string body;
    std::map<std::string, std::string> headers; // extra reply headers of a status answer
    int delayMs = 0;                            // wait this long before handling
    bool drop = false;                          // close the connection without any answer
    // Do the request's work first; then wait delayMs and (with drop) close the connection: the
    // service has done what was asked, the client never learns it. status is not used.
    bool afterWork = false;
    // Only for a chunk of a resumable upload (PATCH), ignored by other requests: read this many
    // bytes of its body, then close the connection without an answer (-1: no such fault).
    int64_t dropAfterBytes = -1;
    // Only for a chunk of a resumable upload: its first byte is flipped on arrival, so its
    // checksum does not match.
    bool corruptChunk = false;
    bool actsOnChunk() const { return dropAfterBytes >= 0 || corruptChunk; }
    // Non-empty: wait (before the work, or after it with afterWork) until a release of this name
    // (POST /_release) lets the request go on; delayMs is then the longest wait (0: no limit but
    // the service's end). A release that comes before the request reaches its hold lets it
    // through at once. Tests use it to put replies in an order of their choosing.
    std::string hold;
};

// Faults for tests, in the order they were added; the first matching one with uses left applies
// and loses one use (times -1 = forever). A fault with "at": n matches only the n-th request the
// service receives (counted from 1 over every API request, whichever fault applies). Thread-safe.
class FaultTable {
public:
    // Adds a fault from its JSON description; throws std::invalid_argument with a readable reason
    // when a member is missing, of the wrong kind or the pattern is not a valid regex.
    void add(const nlohmann::json& description);
    // Removes every fault; returns how many there were.
    size_t clear();
    // Takes one use of the first fault that matches method and path.
    // Counts the request as received, then takes one use of the first fault that matches it.
    std::optional<FaultAction> take(const std::string& method, const std::string& path);
    // API requests received so far.
    long long requestsSeen();

private:
    struct Fault {
        FaultAction action;
        std::regex regex;
        int times = 1;
        long long at = 0; // 0: any request
    };
    std::mutex m_mutex;
    long long m_seen = 0;
    std::list<Fault> m_faults;
};

} // namespace tavo_cloud
