#pragma once
// The process-wide structured logger: one JSON object per line.
//
//   {"activation_id":"abc","level":"info","msg":"Successfully fetched ...","time":"2026-12-15T04:31:43+01:00"}
//
// Keys are written in ascending byte order; a field called "time", "msg" or "level" is written as
// "fields.time" (and so on) so that it never replaces the logger's own keys. Entries are written
// whole, one at a time.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "jsonutil/jsonutil.h"

namespace ks::log {

using Json = jsonutil::Json;
using Fields = std::map<std::string, Json>;

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Entries below `level` are dropped. The default is Info until the entry point sets Debug.
void SetLevel(Level level);
// Where entries go; the default is stdout. The stream is not owned.
void SetOutput(std::FILE* out);

void Debug(std::string_view msg, const Fields& fields = {});
void Info(std::string_view msg, const Fields& fields = {});
void Warning(std::string_view msg, const Fields& fields = {});
void Error(std::string_view msg, const Fields& fields = {});
void Write(Level level, std::string_view msg, const Fields& fields);

// The line (without its newline) that an entry made at `unixSeconds` would produce.
std::string FormatEntry(Level level, std::string_view msg, const Fields& fields, long long unixSeconds);

// RFC 3339 local time with whole seconds: 2026-12-15T05:31:43+01:00, or ...Z at offset zero.
std::string RFC3339Local(long long unixSeconds);

// The date and time part of RFC3339Local ("2026-12-15T05:31:43", kDateTimeLen characters) of
// `unixSeconds` at `gmtOffset` seconds east of UTC, written over `out` without allocating,
// locking or reading the time zone: a signal handler may call it (the offset is looked up
// beforehand, with the zone). False, and nothing written, for a year outside 0000..9999.
inline constexpr int kDateTimeLen = 19;
bool FormatDateTime(char* out, long long unixSeconds, long gmtOffset) noexcept;

}  // namespace ks::log
