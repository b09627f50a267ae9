// Files read at positions and written in bounded pieces, with the system's own error text
// in every failure. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace ml {

// A file descriptor or a HANDLE, whichever the platform uses.
using NativeFile = std::intptr_t;

// What has a name where only a file of this user's own is acted on, and is not such a file:
// another account's, a link, something other than a regular file, or a file with other names.
// It is never read.
class NotOurs : public Failure {
 public:
  // reason: "it is a link", "it has other names"; owner: its owner, as a person reads it.
  NotOurs(const std::string& path, const std::string& reason, std::string owner)
      : Failure(Describe("open", path, Concat({reason, " (its owner: ", owner, ")"}))),
        path_(path),
        owner_(std::move(owner)) {}
  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }

 private:
  std::string path_;
  std::string owner_;
};

class FoundName;

class InputFile {
 public:
  // Throws Failure naming the path when the file cannot be opened for reading.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t Size() const { return size_; }
  // Reads exactly size bytes at the zero-based offset; throws Failure when they are not all there.
  void ReadAt(std::int64_t offset, void* buffer, std::size_t size) const;

 private:
  friend class OutputFile;
  friend class DestinationFolder;
  InputFile(std::string path, NativeFile file, std::int64_t size)
      : path_(std::move(path)), file_(file), size_(size) {}
  std::string path_;
  NativeFile file_;
  std::int64_t size_ = 0;
};

class OutputFile {
 public:
  // Creates a new file; fails when something already holds the name, so nothing is overwritten.
  static OutputFile CreateNew(const std::string& path);
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  void Write(const void* data, std::size_t size);
  // Appends length bytes of input, from its zero-based offset, in bounded pieces (inside
  // the kernel where the system can). On Linux the write-back of a large copy is started
  // after every few MiB, so that the disk writes while the rest is copied.
  void CopyFrom(const InputFile& input, std::int64_t offset, std::int64_t length);
  // Closes; any failure the system reports is reported. Closing again does nothing. The
  // data is left to the system's own write-back, as a copy or an unpacked archive is: the
  // rename that puts a file in place keeps a failed run from leaving a partial one.
  void Close();
  // Gives the file execute permission where the system has such a thing.
  void MakeExecutable();
  // Gives the file the permissions of the regular file found (nothing when it is no regular
  // file), read through the handle found and set through this file's handle, never by a name
  // another program could point elsewhere meanwhile: on POSIX the mode bits (set only when
  // they differ), and the owner and group where the process may set them (execute permission
  // this file has is kept where the old one may be read); on Windows the attributes,
  // read-only included, and the access list.
  void TakePermissionsOf(const FoundName& old);
  // Waits until the data written so far is on the disk, through this handle.
  void Flush();
  // Closes a file whose data a FileSystemFlush is to put on the disk: on Windows, whose flush
  // goes file by file, the data is flushed through this handle before it is closed, so the
  // failure of that flush is this file's; elsewhere the same as Close.
  void CloseStaged();

 private:
  friend class DestinationFolder;
  OutputFile(std::string path, NativeFile file) : path_(std::move(path)), file_(file) {}
  std::string path_;
  NativeFile file_;
  bool open_ = true;
};

// Calls visit with the name of every regular file in folder (a link counts as what it leads
// to, one that leads nowhere as a file; folders, pipes, sockets and devices are passed over),
// in the order the system gives them. Returns false, visiting nothing,
// when folder is not there or is not a folder; throws Failure when it cannot be read.
// Names are not kept, so a large folder costs no memory beyond what visit keeps.
bool ForEachFileName(const std::string& folder, const std::function<void(std::string_view)>& visit);

// Renames from to to in the same folder; fails when anything already holds the name to.
void RenameWithoutReplacing(const std::string& from, const std::string& to);

// Whether the file system takes the two paths for one name: on Windows, whose file systems
// ignore letter case, "Sub\a" and "SUB\A" are one.
bool SameName(const std::string& a, const std::string& b);

// What a path names, following links; kLink only from NameKindOf.
enum class FileKind { kNothing, kFolder, kRegular, kOther, kLink };

struct FileStatus {
  FileKind kind = FileKind::kNothing;
  std::int64_t size = 0;    // of a regular file
  bool executable = false;  // its owner may run it (always false where no such permission exists)
};

// What is at path. kNothing also when it cannot be looked at (a folder on the way that
// cannot be searched, a link that leads nowhere). Never throws.
FileStatus StatusOf(const std::string& path);

// What the last name of path is itself, a link not followed: kLink for a link, which a rename
// moves as itself, whatever it leads to (on Windows a symbolic link or a junction, to a folder
// too; other reparse points are the files or folders they keep). Never throws.
FileKind NameKindOf(const std::string& path);

// A name below a DestinationFolder as found there, itself (a link is not followed), opened
// only to be looked at: on POSIX a descriptor that cannot read or write (O_PATH), on Windows
// a handle that may read attributes and security. Closed when this goes.
class FoundName {
 public:
  FoundName(FoundName&& other) noexcept;
  FoundName(const FoundName&) = delete;
  FoundName& operator=(const FoundName&) = delete;
  ~FoundName();

  // kNothing when nothing has the name; kLink for a link (on Windows a symbolic link or a
  // junction), whatever it leads to.
  FileKind kind() const { return kind_; }
  std::int64_t size() const { return size_; }        // of a regular file
  const std::string& path() const { return path_; }  // in full, for messages
  NativeFile native() const { return file_; }        // open while kind is not kNothing

  // Which object was found, the same under any of its names and different for any other
  // (POSIX device and inode, Windows volume serial and file index); nothing for kNothing. Read
  // through the handle found. Throws Failure naming it when the system does not tell.
  struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> identity() const;

 private:
  friend class DestinationFolder;
  FoundName(std::string path, NativeFile file, FileKind kind, std::int64_t size)
      : path_(std::move(path)), file_(file), kind_(kind), size_(size) {}
  std::string path_;
  NativeFile file_;
  FileKind kind_;
  std::int64_t size_;
};

// The folder an extraction or a copy writes into, opened once, and everything the run looks
// at, makes, renames and removes in it, at paths relative to it (parts joined by kSeparator):
// no change is ever made by a full path. On Linux the path below the folder is resolved
// without following any link on the way (openat2 beneath, no links; one name at a time with
// O_NOFOLLOW where the kernel lacks it), so a link put in place of a folder is refused, never
// followed; each folder resolved is kept open for the rest of the run, so many entries in one
// folder resolve it once. On Windows the full path is used, and what is made is confirmed
// through its own handle to lie below the folder (docs/windows.md). Folders are made 0755 and files
// 0644 (0755 for a program), the umask only taking bits away.
class DestinationFolder {
 public:
  // The folder at path. On POSIX throws Failure naming path when it cannot be opened as one.
  explicit DestinationFolder(const std::string& path);
  // The folder TrustedPaths holds as held (see TrustedPaths::HeldFolder), the very folder that
  // was checked, whatever has path's name since; path is for messages (on Windows, where the
  // held handle keeps the folder from being renamed or removed, also for the calls).
  DestinationFolder(NativeFile held, const std::string& path);
  ~DestinationFolder();
  DestinationFolder(const DestinationFolder&) = delete;
  DestinationFolder& operator=(const DestinationFolder&) = delete;

  const std::string& path() const;
  // The folder itself, for what works beneath it outside this class (the folder's lock): on
  // POSIX its descriptor, open while this is; on Windows the held handle it was made from, or
  // the one it opened when made from a path alone.
  NativeFile native() const;

  // A new file, 0755 when executable, else 0644; fails when anything already holds the name.
  // Failures name the full path; a link on the way: "a link is on the way, and links are not
  // followed here".
  OutputFile CreateNew(const std::string& relative, bool executable = false);
  // A new file only its owner may read or write (POSIX 0600; on Windows as CreateNew), as the
  // journal, which tells what the run makes and where.
  OutputFile CreateOwn(const std::string& relative);
  // A new folder, 0755; fails, as CreateNew does, also when anything already holds the name.
  void MakeFolder(const std::string& relative);
  // Makes the folder unless a folder or a link is already there; nothing is looked up through
  // the link, which is for a trust check (TrustedPaths::Hold) to judge with where it leads.
  void ProvideFolder(const std::string& relative);
  // RenameWithoutReplacing of from to to, both relative, their folders found as above.
  void Rename(const std::string& from, const std::string& to);
  // Renames from over to, replacing a file at to in one step. The new file takes the replaced
  // file's permissions first (see OutputFile::TakePermissionsOf). A symbolic link standing at
  // to is replaced itself, never written through, and lends nothing.
  void Replace(const std::string& from, const std::string& to);
  // What has the name relative, itself; kNothing also when a folder on the way is missing.
  // Throws Failure when the folders on the way cannot be resolved (a link on the way among
  // them).
  FoundName Find(const std::string& relative);
  // The regular file found, opened for reading. Throws Failure naming it.
  InputFile Read(const FoundName& found);
  // The file relative when one is there, opened for reading without following a link at its
  // last name; nothing when no file has that name. Throws NotOurs when something else has it
  // (a link, a folder, a device), it has other names, or its owner is another user (on POSIX
  // any user but this one; on Windows any account but this user and the system's), so that a
  // file another user planted, or linked there, is never acted on; Failure naming the path
  // when it cannot be opened or looked at.
  std::unique_ptr<InputFile> OpenOwn(const std::string& relative);
  // Takes from the regular file relative every permission source lacks, through a descriptor
  // opened without following a link (a link there is left alone, as the rename that replaces
  // it replaces the link itself), so that a copy taking over its permissions (Replace) is open
  // to no more users than its source. POSIX mode bits; nothing where permissions are access
  // lists (Windows), which a copy takes over as they are. Nothing there is no failure; throws
  // Failure naming either file.
  void LimitPermissions(const std::string& relative, const InputFile& source);
  // The name as the file system keeps it (on Windows in its stored letter case).
  std::string StoredName(const std::string& relative);

  // What Remove may take away: a file of this user's, a file or a link of this user's, or a
  // folder of this user's when it is empty.
  enum class Removal { kFile, kFileOrLink, kEmptyFolder };
  // Removes the name relative when it is what removal allows, never following a link; why not
  // when it did not (a link on the way, a link or something else there, another user's, the
  // system's reason); nothing when it did, or when nothing has the name. Never throws.
  std::optional<std::string> Remove(const std::string& relative, Removal removal) noexcept;

  // Waits until the names made in the folder itself are on the disk (on POSIX an fsync of the
  // folder; on Windows nothing: see there). Throws Failure ("flush the names in 'path': ...").
  void Flush();

 private:
  friend class FileSystemFlush;
  struct State;
  std::unique_ptr<State> state_;
};

// The flushes of an extraction into a folder: what is written to the file systems of the
// folders (their data, and the names added, renamed or removed) reaches the disk. On Linux one
// syncfs of each file system, which writes many small files together, on a descriptor opened
// before the first write, so that a failed write-back is reported to it even where another
// program's flush met the failure first. On Windows, where flushing a volume needs an
// administrator, each file is flushed as it is closed (OutputFile::CloseStaged) and the
// renames write through: nothing is left to do here.
class FileSystemFlush {
 public:
  // Opens the folders, relative to destination ("" for destination itself) and resolved below
  // it as its own changes are (on Linux no link followed on the way), which must be there;
  // throws Failure naming one that cannot be opened.
  FileSystemFlush(DestinationFolder& destination, const std::vector<std::string>& folders);
  // Waits for a flush begun ahead.
  ~FileSystemFlush();
  FileSystemFlush(const FileSystemFlush&) = delete;
  FileSystemFlush& operator=(const FileSystemFlush&) = delete;

  // Begins a flush of all written so far in the background (on Linux in a child process) and
  // returns at once, so the disk works while more is written; false (nothing begun) while one
  // is under way, or where none can be started.
  bool BeginAhead();
  // Waits for a flush begun ahead, then flushes everything. Throws Failure naming the folder
  // ("flush <what> '<folder>': reason"), also for a failed flush begun ahead, as the system
  // reports a failed write to the disk only once.
  void Flush(const std::string& what);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A name beside path, in its folder, that no other writer uses: path's name (cut to fit when
// long), a random part and ".tmp". In the same folder, so a rename to path stays on one volume.
std::string TemporaryName(const std::string& path);

}  // namespace ml
