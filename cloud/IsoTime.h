#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavo_cloud {

// Milliseconds since 1970-01-01T00:00:00Z on the system clock.
int64_t nowMs();

// Parses an ISO 8601 date ("1980-05-01") or date-time ("1980-05-01T10:20:30", optional fraction of
// a second, optional "Z" or numeric offset; a blank instead of the "T" is accepted too). A text
// without an offset is taken as UTC. Returns milliseconds since the epoch (fractions below a
// millisecond are cut off), or nothing when the text is not such a date or names an impossible day.
std::optional<int64_t> parseIsoMs(const std::string& text);

// UTC text "yyyy-MM-ddTHH:mm:ss.zzzZ", the form the service writes for created_at and updated_at.
std::string formatIsoMs(int64_t ms);

} // namespace tavo_cloud
