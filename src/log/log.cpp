/*
 * Turns a message and its fields into one JSON line and writes it to a shared stream. The
 * per-level functions call Write, which tests the level, has FormatEntry build the text, then
 * writes and flushes it. Level and stream share one mutex, released while the text is built.
 * FormatDateTime touches none of that state and works from its arguments alone.
 */
#include "log/log.h"

#include <ctime>
#include <mutex>

namespace ks::log {

namespace {

struct Logger {
  std::mutex mu;
  Level level = Level::Info;
  std::FILE* out = stdout;
};

Logger& logger() {
  // Built on first use, so logging also works during static initialisation of other files.
  static Logger l;
  return l;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "unknown";
}

}  // namespace

void SetLevel(Level level) {
  std::lock_guard lock(logger().mu);
  logger().level = level;
}

// The old stream is neither flushed nor closed here, and the new one must stay open while entries
// may be written.
void SetOutput(std::FILE* out) {
  std::lock_guard lock(logger().mu);
  logger().out = out;
}

std::string RFC3339Local(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // Dropping the sign first keeps it out of both numbers: -12600 prints as -03:30.
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + zone;
}

namespace {

// Writes `v` as `width` decimal digits at `out`.
void digits(char* out, long v, int width) noexcept {
  // Fills from the right with leading zeros; `v` must not be negative, and digits beyond `width`
  // are lost.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

bool FormatDateTime(char* out, long long unixSeconds, long gmtOffset) noexcept {
  long long t = unixSeconds + gmtOffset;
  // Rounds down, also before 1970: t = -1 gives day -1 and second 86399, which is 23:59:59.
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long secs = static_cast<long>(t - days * 86400);
  // Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day ends the year. Day 0 gives yoe 369, doy 306 and mp 10:
  // January, hence the added year, 1970.
  long long mp = (5 * doy + 2) / 153;
  long d = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  long m = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // Tested before the first write so that failure leaves `out` untouched. Success writes no
  // terminating zero.
  if (y < 0 || y > 9999) return false;
  digits(out, static_cast<long>(y), 4);
  out[4] = '-';
  digits(out + 5, m, 2);
  out[7] = '-';
  digits(out + 8, d, 2);
  out[10] = 'T';
  digits(out + 11, secs / 3600, 2);
  out[13] = ':';
  digits(out + 14, secs / 60 % 60, 2);
  out[16] = ':';
  digits(out + 17, secs % 60, 2);
  return true;
}

std::string FormatEntry(Level level, std::string_view msg, const Fields& fields, long long unixSeconds) {
  std::map<std::string, Json> all;
  for (const auto& [key, value] : fields) {
    if (key == "time" || key == "msg" || key == "level")
      all["fields." + key] = value;
    else
      all[key] = value;
  }
  all["time"] = RFC3339Local(unixSeconds);
  all["level"] = std::string(levelName(level));
  all["msg"] = std::string(msg);
  Json entry = Json::object();
  // Json keeps insertion order, so the sorted map decides the key order.
  for (auto& [key, value] : all) entry[key] = std::move(value);
  return jsonutil::Marshal(entry);
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  Logger& l = logger();
  {
    std::lock_guard lock(l.mu);
    if (level < l.level) return;
  }
  std::string line = FormatEntry(level, msg, fields, static_cast<long long>(std::time(nullptr)));
  line += '\n';
  // One lock spans write and flush, so lines from several threads do not mix.
  std::lock_guard lock(l.mu);
  std::fwrite(line.data(), 1, line.size(), l.out);
  std::fflush(l.out);
}

void Debug(std::string_view msg, const Fields& fields) { Write(Level::Debug, msg, fields); }
void Info(std::string_view msg, const Fields& fields) { Write(Level::Info, msg, fields); }
void Warning(std::string_view msg, const Fields& fields) { Write(Level::Warning, msg, fields); }
void Error(std::string_view msg, const Fields& fields) { Write(Level::Error, msg, fields); }

}  // namespace ks::log
