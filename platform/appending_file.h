// A text file that is only ever added to, such as a log that several runs share: every
// write goes to the file's end, also when another writer has added to it meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"

namespace ml {

class AppendingFile {
 public:
  // Opens the file at path for adding to its end, making it (readable by its owner alone
  // on POSIX) when missing. Only a plain file with no other name, which this user owns (on
  // Windows also the system's accounts), is opened: never through a link, and never a pipe
  // or device, which is not waited on. Throws Failure ("open 'path': reason"). The programs
  // this process starts do not inherit it.
  explicit AppendingFile(const std::string& path);
  ~AppendingFile();
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  const std::string& path() const { return path_; }
  // Adds text at the end in one write where the system allows it. Throws Failure
  // ("write 'path': reason").
  void Append(std::string_view text);

 private:
  std::string path_;
  NativeFile file_;
};

}  // namespace ml
