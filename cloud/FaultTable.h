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
};

// Faults for tests, in the order they were added; the first matching one with uses left applies
// and loses one use (times -1 = forever). Thread-safe.
class FaultTable {
public:
    // Adds a fault from its JSON description; throws std::invalid_argument with a readable reason
    // when a member is missing, of the wrong kind or the pattern is not a valid regex.
    void add(const nlohmann::json& description);
    // Removes every fault; returns how many there were.
    size_t clear();
    // Takes one use of the first fault that matches method and path.
    std::optional<FaultAction> take(const std::string& method, const std::string& path);

private:
    struct Fault {
        FaultAction action;
        std::regex regex;
        int times = 1;
    };
    std::mutex m_mutex;
    std::list<Fault> m_faults;
};

} // namespace tavo_cloud
