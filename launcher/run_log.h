// The log of a run: one line per step, each behind its time stamp, appended to a UTF-8 file
// so that an administrator can follow an unattended run afterwards. A log that cannot be
// written never stops the run: it says why, and the run goes on without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/appending_file.h"
#include "platform/platform.h"

namespace ml {

class RunLog {
 public:
  // A log that writes nowhere: a run without /LOG.
  RunLog() = default;

  // Starts appending to the file at path, made when missing. When it cannot be opened the
  // log writes nowhere and failure() says why.
  void Open(const std::string& path);

  // One step on one line: the time stamp, two blanks, then text escaped (Escaped), so that
  // nothing in it, a module's name or a message, starts a line of its own. When the
  // file cannot be written the log stops and failure() says why; never throws.
  void Write(const std::string& text);

  const std::string& path() const { return path_; }
  bool writing() const { return file_ != nullptr; }
  // Why the log could not be opened or written; nothing while it works.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string path_;
  std::unique_ptr<AppendingFile> file_;
  std::optional<std::string> failure_;
};

// The time as "2026-12-12T19:30:05.123Z" (UTC), for milliseconds since 1970-01-01 UTC.
std::string TimeStamp(std::int64_t utcMilliseconds);

// Milliseconds since 1970-01-01 UTC, now.
std::int64_t UtcMilliseconds();

// Milliseconds from a steady clock, for durations.
std::int64_t SteadyMilliseconds();

// Where /LOG without a file name writes: "<program>-<yyyymmdd-hhmmss>-<random>.log" (UTC;
// eight hexadecimal digits of random, so that no other user can know the name beforehand) in
// the TEMP folder, or the system's temporary folder when TEMP is unset or empty.
std::string DefaultLogPath(Environment& environment, const std::string& programBaseName,
                           std::int64_t utcMilliseconds, std::uint64_t random);

}  // namespace ml
