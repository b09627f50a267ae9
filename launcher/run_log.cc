/*
 * Writes the run's log lines through AppendingFile, and turns UTC milliseconds into calendar
 * fields for both the line time stamps and the default log name. Open and Write catch the file's
 * Failure and keep its text in failure_. After a failed write the file is dropped, so writing()
 * turns false and every later Write does nothing.
 */
#include "launcher/run_log.h"

#include <chrono>

#include "platform/digits.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ml {

namespace {

struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second, millisecond;
};

// The proleptic Gregorian calendar date and time of day, counted in eras of 400 years from
// 0000-03-01 so that leap days fall at the ends of years; no time-zone or locale code needed.
CivilTime ToCivil(std::int64_t utcMilliseconds) {
  // Integer division truncates toward zero, so before 1970 the remainder is negative. Moving one
  // day back keeps inDay within 0..86'399'999. Example: -1 ms gives days -1 and inDay 86'399'999,
  // that is 23:59:59.999.
  std::int64_t days = utcMilliseconds / 86'400'000;
  std::int64_t inDay = utcMilliseconds % 86'400'000;
  if (inDay < 0) {
    inDay += 86'400'000;
    --days;
  }
  // Shifts the day count so that day 0 is 0000-03-01, the first day of era 0.
  days += 719'468;
  // Floor division, also for negative day counts.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t dayOfEra = days - era * 146'097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  CivilTime time{};
  time.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  // shiftedMonth 0 is March, so 0..9 become 3..12. 10 and 11 become January and February, which
  // belong to the next calendar year.
  time.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // Example: 0 ms gives era 4, yearOfEra 369, dayOfYear 306 and shiftedMonth 10, so month 1, day
  // 1, year 369 + 1600 + 1 = 1970.
  time.year = yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0);
  time.hour = static_cast<int>(inDay / 3'600'000);
  time.minute = static_cast<int>(inDay / 60'000 % 60);
  time.second = static_cast<int>(inDay / 1000 % 60);
  time.millisecond = static_cast<int>(inDay % 1000);
  return time;
}

}  // namespace

void RunLog::Open(const std::string& path) {
  path_ = path;
  try {
    file_ = std::make_unique<AppendingFile>(path);
  } catch (const Failure& failure) {
    // file_ stays empty, so Write does nothing. path_ is still set, so the warning can name the
    // file.
    failure_ = failure.what();
  }
}

void RunLog::Write(const std::string& text) {
  if (!file_) return;
  const std::string line = Concat({TimeStamp(UtcMilliseconds()), "  ", Escaped(text), "\n"});
  try {
    file_->Append(line);
  } catch (const Failure& failure) {
    failure_ = failure.what();
    // Dropping the file keeps a log that failed once quiet, instead of throwing again on every
    // later line.
    file_.reset();
  }
}

std::string TimeStamp(std::int64_t utcMilliseconds) {
  const CivilTime t = ToCivil(utcMilliseconds);
  return Concat({ZeroPadded(t.year, 4), "-", ZeroPadded(t.month, 2), "-", ZeroPadded(t.day, 2), "T",
                 ZeroPadded(t.hour, 2), ":", ZeroPadded(t.minute, 2), ":", ZeroPadded(t.second, 2),
                 ".", ZeroPadded(t.millisecond, 3), "Z"});
}

std::int64_t UtcMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DefaultLogPath(Environment& environment, const std::string& programBaseName,
                           std::int64_t utcMilliseconds, std::uint64_t random) {
  std::string folder = environment.Variable("TEMP");
  if (folder.empty()) folder = environment.SystemTempFolder();
  const CivilTime t = ToCivil(utcMilliseconds);
  const std::string stamp =
      Concat({ZeroPadded(t.year, 4), ZeroPadded(t.month, 2), ZeroPadded(t.day, 2), "-",
              ZeroPadded(t.hour, 2), ZeroPadded(t.minute, 2), ZeroPadded(t.second, 2)});
  std::string part;
  // Each pass turns the lowest four bits into one hex digit, lowest digit first. Eight passes use
  // only the low 32 bits of random.
  for (int i = 0; i < 8; ++i, random >>= 4) part += "0123456789abcdef"[random & 15];
  return JoinPath(folder, Concat({programBaseName, "-", stamp, "-", part, ".log"}));
}

}  // namespace ml
