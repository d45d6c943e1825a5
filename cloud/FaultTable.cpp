/*
 * Keeps the list of test faults and a shared request counter. add turns a JSON description into a
 * validated Fault with a compiled regex. take counts each incoming request and hands out a copy of
 * the first fault that applies, using up one of its uses; clear empties the list. Validation and
 * regex compilation run before the mutex is taken, so only the list and the counter are touched
 * under the lock.
 */
#include "cloud/FaultTable.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

using nlohmann::json;

namespace tavo_cloud {

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// A member set to JSON null counts as absent, so "status": null falls back to the default just
// like a missing key.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Only JSON integers pass, so 5.0 or "5" are refused. The value is range-checked as int64_t before
// narrowing, so huge numbers cannot wrap into range.
int integerMember(const json& object, const char* key, int fallback, int min, int max) {
    const json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_number_integer())
        throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
    const auto v = value->get<int64_t>();
    if (v < min || v > max)
        throw std::invalid_argument(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(v);
}

} // namespace

void FaultTable::add(const json& d) {
    if (!d.is_object())
        throw std::invalid_argument("a fault must be a JSON object");
    Fault fault;
    if (const json* method = member(d, "method")) {
        if (!method->is_string())
            throw std::invalid_argument("\"method\" must be a text");
        fault.action.method = upper(method->get<std::string>());
    }
    if (const json* path = member(d, "path")) {
        if (!path->is_string())
            throw std::invalid_argument("\"path\" must be a text");
        fault.action.pattern = path->get<std::string>();
    }
    // Compiled even when no path was given: regex_search finds the empty pattern in every path, so
    // such a fault matches any path.
    try {
        fault.regex = std::regex(fault.action.pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw std::invalid_argument("\"path\" is not a valid regular expression: " + std::string(e.what()));
    }
    // times 0 is accepted, but take always skips such a fault; -1 never runs out.
    fault.times = integerMember(d, "times", 1, -1, 1000000000);
    fault.action.status = integerMember(d, "status", 0, 0, 599);
    // Rules out 1 to 99, which the range check leaves open; 0 means no status answer.
    if (fault.action.status != 0 && fault.action.status < 100)
        throw std::invalid_argument("\"status\" must be 0 or an HTTP status from 100 to 599");
    fault.action.delayMs = integerMember(d, "delay_ms", 0, 0, 3600 * 1000);
    if (const json* body = member(d, "body"))
        fault.action.body = body->is_string() ? body->get<std::string>() : body->dump();
    if (const json* drop = member(d, "drop")) {
        if (!drop->is_boolean())
            throw std::invalid_argument("\"drop\" must be true or false");
        fault.action.drop = drop->get<bool>();
    }
    fault.at = integerMember(d, "at", 0, 0, 1000000000);
    if (const json* afterWork = member(d, "after_work")) {
        if (!afterWork->is_boolean())
            throw std::invalid_argument("\"after_work\" must be true or false");
        fault.action.afterWork = afterWork->get<bool>();
    }
    if (const json* bytes = member(d, "drop_after_bytes")) {
        if (!bytes->is_number_integer() || bytes->get<int64_t>() < 0)
            throw std::invalid_argument("\"drop_after_bytes\" must be an integer of 0 or more");
        fault.action.dropAfterBytes = bytes->get<int64_t>();
    }
    if (const json* corrupt = member(d, "corrupt_chunk")) {
        if (!corrupt->is_boolean())
            throw std::invalid_argument("\"corrupt_chunk\" must be true or false");
        fault.action.corruptChunk = corrupt->get<bool>();
    }
    if (const json* hold = member(d, "hold")) {
        if (!hold->is_string() || hold->get<std::string>().empty())
            throw std::invalid_argument("\"hold\" must be a non-empty text");
        fault.action.hold = hold->get<std::string>();
    }
    if (const json* headers = member(d, "headers")) {
        if (!headers->is_object())
            throw std::invalid_argument("\"headers\" must be an object of texts");
        for (const auto& h : headers->items()) {
            if (!h.value().is_string())
                throw std::invalid_argument("\"headers\" must be an object of texts");
            fault.action.headers[h.key()] = h.value().get<std::string>();
        }
    }
    // Only the finished fault is appended under the lock; a description that throws leaves the
    // list untouched.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(std::move(fault));
}

size_t FaultTable::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t n = m_faults.size();
    m_faults.clear();
    return n;
}

std::optional<FaultAction> FaultTable::take(const std::string& method, const std::string& path) {
    const std::string m = upper(method);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counter rises on every call, whether a fault matches or not, so an "at" of 3 means the
    // third call overall.
    const long long n = ++m_seen;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->times == 0 || (it->at != 0 && it->at != n))
            continue;
        if (!it->action.method.empty() && it->action.method != m)
            continue;
        if (!std::regex_search(path, it->regex))
            continue;
        // The action is copied before the erase, because erasing invalidates it. Worked: a fault
        // with times 2 applies twice, dropping to 1 and then 0, and is then removed; with times -1
        // the decrement is skipped.
        FaultAction action = it->action;
        if (it->times > 0 && --it->times == 0)
            m_faults.erase(it);
        return action;
    }
    return std::nullopt;
}

long long FaultTable::requestsSeen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

} // namespace tavo_cloud
