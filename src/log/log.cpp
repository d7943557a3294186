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
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + zone;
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
  std::lock_guard lock(l.mu);
  std::fwrite(line.data(), 1, line.size(), l.out);
  std::fflush(l.out);
}

void Debug(std::string_view msg, const Fields& fields) { Write(Level::Debug, msg, fields); }
void Info(std::string_view msg, const Fields& fields) { Write(Level::Info, msg, fields); }
void Warning(std::string_view msg, const Fields& fields) { Write(Level::Warning, msg, fields); }
void Error(std::string_view msg, const Fields& fields) { Write(Level::Error, msg, fields); }

}  // namespace ks::log
