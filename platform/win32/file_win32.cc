// Win32 files: handles read at positions, new files written in bounded pieces, renames
// through MoveFileExW, folders listed with FindFirstFileExW.
#define _CRT_RAND_S  // rand_s, before anything includes <stdlib.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/win32/trust_win32.h"
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>

namespace ml {

const char kSeparator = '\\';

using win32::ThrowLastError;
using win32::Widen;

namespace {

constexpr std::size_t kPiece = 1 << 20;

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  // The running program reads itself, so others may read and even rename it meanwhile.
  win32::UniqueHandle file(CreateFileW(win32::WidenPath(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) ThrowLastError("open", path);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) ThrowLastError("read", path);
  size_ = size.QuadPart;
  file_ = reinterpret_cast<NativeFile>(file.release());
}

InputFile::~InputFile() { win32::Owned(file_).Close(); }

void InputFile::ReadAt(std::int64_t offset, void* buffer, std::size_t size) const {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD piece = static_cast<DWORD>(std::min(size, kPiece));
    if (!ReadFile(Handle(file_), out, piece, &got, &at) && GetLastError() != ERROR_HANDLE_EOF) {
      ThrowLastError("read", path_);
    }
    if (got == 0) throw Failure(Describe("read", path_, "the file ends early"));
    out += got;
    offset += got;
    size -= got;
  }
}

namespace {

// A new file at path, open for nobody else. WRITE_DAC: the access list of the file it replaces
// is given to it through this handle; DELETE: it can be taken away through it, wherever it was
// made.
HANDLE CreateNewFile(const std::string& path) {
  const HANDLE file =
      CreateFileW(win32::WidenPath(path).c_str(), GENERIC_WRITE | WRITE_DAC | DELETE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ThrowLastError("create", path);
  return file;
}

}  // namespace

OutputFile OutputFile::CreateNew(const std::string& path) {
  return OutputFile(path, reinterpret_cast<NativeFile>(CreateNewFile(path)));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), open_(other.open_) {
  other.open_ = false;
}

OutputFile::~OutputFile() {
  if (open_) win32::Owned(file_).Close();
}

void OutputFile::Write(const void* data, std::size_t size) {
  if (!win32::WriteAll(Handle(file_), std::string_view(static_cast<const char*>(data), size))) {
    ThrowLastError("write", path_);
  }
}

void OutputFile::CopyFrom(const InputFile& input, std::int64_t offset, std::int64_t length) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece)));
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece));
    input.ReadAt(offset, buffer.data(), piece);
    Write(buffer.data(), piece);
    offset += static_cast<std::int64_t>(piece);
    length -= static_cast<std::int64_t>(piece);
  }
}

void OutputFile::Close() {
  if (!open_) return;
  open_ = false;
  if (!win32::Owned(file_).Close()) ThrowLastError("write", path_);
}

// Windows runs any file by its name: there is no permission to add.
void OutputFile::MakeExecutable() {}

void OutputFile::Flush() {
  if (!FlushFileBuffers(Handle(file_))) ThrowLastError("flush", path_);
}

// Flushing a volume needs an administrator: each file is flushed through the handle that
// wrote it, so a failure of the flush is reported for that file.
void OutputFile::CloseStaged() {
  Flush();
  Close();
}

bool ForEachFileName(const std::string& folder,
                     const std::function<void(std::string_view)>& visit) {
  WIN32_FIND_DATAW found;
  const std::wstring pattern = win32::WidenPath(JoinPath(folder, "*"));
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Windows Vista knows neither the basic information level nor the larger fetch.
  if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
    search = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch,
                              nullptr, 0);
  }
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_DIRECTORY) {
      return false;
    }
    throw Failure(Describe("list", folder, win32::SystemErrorText(error)));
  }
  const win32::Search searching(search);
  do {
    // A link to a folder carries the folder attribute itself, so it is left out as well.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      visit(win32::Narrow(found.cFileName));
    }
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) ThrowLastError("list", folder);
  return true;
}

namespace {

// What a replacing file takes over from the file it replaces, besides its security.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the file open as made (with READ_CONTROL, WRITE_DAC and FILE_WRITE_ATTRIBUTES; madePath
// names it) the access list of the regular file found, its explicit entries and whether it inherits
// from its folder (entries inherited come again from the same folder), and then the attributes
// it keeps; the owner stays the writer's, as changing it needs a privilege. Returns the found
// file's attributes. Both read through the handle found, never by its name. Throws Failure
// naming found, before anything is given, when another account could change it (JudgeFound):
// one planted with rights for others, or owned by another, would pass them to the
// distributor's file, and is not the run's to replace.
DWORD TakeOver(HANDLE made, const std::string& madePath, const FoundName& found) {
  const HANDLE old = Handle(found.native());
  const std::string& path = found.path();
  if (const std::optional<Distrust> distrust = JudgeFound(found)) {
    throw Failure(
        Describe("replace", path,
                 Concat({distrust->reason, ", so it is not replaced: ", distrust->remedy})));
  }
  FILE_BASIC_INFO oldInfo{};
  if (!GetFileInformationByHandleEx(old, FileBasicInfo, &oldInfo, sizeof oldInfo)) {
    ThrowLastError("read the attributes of", path);
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  DWORD status = GetSecurityInfo(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &dacl, nullptr, &read);
  if (status != ERROR_SUCCESS) {
    throw Failure(Describe("read the security of", path, win32::SystemErrorText(status)));
  }
  const win32::LocalMemory descriptor(read);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Without its control bits a protected list would be given on as one that inherits.
  if (!GetSecurityDescriptorControl(read, &control, &revision)) {
    ThrowLastError("read the security of", path);
  }
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  status = SetSecurityInfo(made, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) {
    throw Failure(Describe(Concat({"give the security of '", path, "' to"}), madePath,
                           win32::SystemErrorText(status)));
  }
  // Set last, through the made file's handle, which keeps the rights it was opened with
  // whatever the list now grants, so that a file system that keeps the read-only mark in the
  // permissions the list also sets cannot undo it. Zero times are left as they are.
  if ((oldInfo.FileAttributes & kKeptAttributes) != 0) {
    FILE_BASIC_INFO info{};
    info.FileAttributes = oldInfo.FileAttributes & kKeptAttributes;
    if (!SetFileInformationByHandle(made, FileBasicInfo, &info, sizeof info)) {
      ThrowLastError("set the attributes of", madePath);
    }
  }
  return oldInfo.FileAttributes;
}

}  // namespace

void OutputFile::TakePermissionsOf(const FoundName& found) {
  // A link was opened as itself, and lends nothing; so does anything but a file of data.
  if (found.kind() == FileKind::kRegular) TakeOver(Handle(file_), path_, found);
}

namespace {

// Renames from over to; old is what to was when looked at, let go before the rename, as a
// name held open is not replaced.
void ReplaceFile(const std::string& from, const std::string& to, FoundName old) {
  const std::wstring source = win32::WidenPath(from);
  const std::wstring target = win32::WidenPath(to);
  // A link at the target is replaced itself and passes nothing on; a file of data (a cloud
  // file's placeholder, a deduplicated file too) passes on its access list and attributes.
  const bool replacesFile = old.kind() == FileKind::kRegular;
  // The access list taken over may not grant FILE_WRITE_ATTRIBUTES (its owner, the writer,
  // may always set the list itself), so the attributes are set through a handle opened
  // before: a handle keeps the rights it was granted when it was opened. It stays open, shared
  // for the rename, until the rename is done: a failed one takes the read-only mark back
  // through it, as the temporary file cannot be removed with the mark on.
  const win32::UniqueHandle file(
      replacesFile
          ? CreateFileW(source.c_str(),
                        FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr)
          : nullptr);
  if (replacesFile && !file.valid()) ThrowLastError("set the attributes of", from);
  const DWORD attributes = replacesFile ? TakeOver(file.get(), from, old) : 0;
  { const FoundName letGo(std::move(old)); }
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Windows refuses to replace a read-only file: the mark comes back with the new file,
  // and goes back on the old one when the rename fails.
  if (readOnly &&
      !SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    ThrowLastError("clear the read-only mark of", to);
  }
  if (!win32::RetryWhileHeld([&] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    const DWORD error = GetLastError();
    if (readOnly) {
      SetFileAttributesW(target.c_str(), attributes);
      FILE_BASIC_INFO info{};
      // Zero would leave the attributes as they are: NORMAL stands for none.
      const DWORD left = attributes & kKeptAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
      info.FileAttributes = left == 0 ? FILE_ATTRIBUTE_NORMAL : left;
      SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof info);
    }
    throw Failure(Describe(Concat({"rename '", from, "' to"}), to, win32::SystemErrorText(error)));
  }
}

}  // namespace

void RenameWithoutReplacing(const std::string& from, const std::string& to) {
  const std::wstring source = win32::WidenPath(from);
  const std::wstring target = win32::WidenPath(to);
  if (!win32::RetryWhileHeld([&] {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    ThrowLastError(Concat({"rename '", from, "' to"}), to);
  }
}

bool SameName(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Letter case set aside by the system's table of upper case, which the file systems' own
  // tables follow.
  return CompareStringOrdinal(win32::Widen(a).c_str(), -1, win32::Widen(b).c_str(), -1, TRUE) ==
         CSTR_EQUAL;
}

FileStatus StatusOf(const std::string& path) {
  // No access asked for: the metadata can be had even where reading would be denied, and no
  // sharing mode another program holds the file with stands in the way. The backup flag
  // opens a folder too; a link is followed.
  const win32::UniqueHandle file(CreateFileW(
      win32::WidenPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) {
    return {FileKind::kOther, 0, false};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {FileKind::kFolder, 0, false};
  const std::int64_t size = static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return {FileKind::kRegular, size, false};
}

FileKind NameKindOf(const std::string& path) {
  // Of a link, the attributes are the link's own.
  const std::wstring wide = win32::WidenPath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (win32::NamesLink(wide)) return FileKind::kLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kFolder;
  }
  // Not a link: what opening it shows, a device name (NUL, COM1) included.
  return StatusOf(path).kind;
}

std::uint64_t RandomNumber() {
  // The C runtime's rand_s takes its numbers from the system's random source.
  unsigned int parts[2];
  for (unsigned int& part : parts) {
    if (const errno_t err = rand_s(&part); err != 0) {
      throw Failure("read the system's random source: " + ErrnoText(err));
    }
  }
  return std::uint64_t{parts[0]} << 32 | parts[1];
}

bool win32::WriteStandardHandle(DWORD which, std::string_view text, bool crlf) {
  const HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows characters, not bytes: its code page (the OEM one, as a rule) would
    // garble UTF-8.
    const std::wstring wide = Widen(std::string(text));
    std::wstring_view left = wide;
    while (!left.empty()) {
      DWORD put = 0;
      const auto piece = static_cast<DWORD>(win32::ConsolePiece(left, 8192));
      if (!WriteConsoleW(out, left.data(), piece, &put, nullptr) || put == 0) return false;
      left.remove_prefix(put);
    }
    return true;
  }
  std::string lines;
  for (const char c : text) {
    if (c == '\n' && crlf) lines += '\r';
    lines += c;
  }
  return win32::WriteAll(out, lines);
}

bool WriteStandardOutput(std::string_view text) {
  // Lines end in CR LF in a Windows text file.
  return win32::WriteStandardHandle(STD_OUTPUT_HANDLE, text, true);
}

std::string AnsiToUtf8(const std::string& ansi) {
  return win32::Narrow(win32::FromCodePage(ansi, GetACP()));
}

std::string Utf8ToAnsi(const std::string& utf8) { return win32::ToCodePage(Widen(utf8), GetACP()); }

// By full path: CreateFileW and CreateDirectoryW follow a link or junction at any folder on
// the way, and the documented calls take no folder handle to resolve a name below (the
// native NtCreateFile's RootDirectory does, but its user-mode contract leaves out the flag
// that refuses reparse points). What is made is confirmed through its own handle to lie below
// the folder (State::RequireInside); a rename is not looked at again.
namespace {

bool DiscardFile(const std::string& path) noexcept {
  try {
    const std::wstring wide = win32::WidenPath(path);
    // A replace that failed may have marked the file read-only already, and DeleteFileW
    // refuses a read-only file.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    // A link to a folder (or a junction) set aside is removed as a folder, the link alone.
    const bool folderLink = attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && win32::NamesLink(wide);
    return win32::RetryWhileHeld([&] {
      return (folderLink ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str())) != 0;
    });
  } catch (...) {
    // Only the conversion can throw (out of memory): the file stays.
    return false;
  }
}

}  // namespace

FoundName::FoundName(FoundName&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), kind_(other.kind_), size_(other.size_) {
  other.kind_ = FileKind::kNothing;
}

FoundName::~FoundName() {
  if (kind_ != FileKind::kNothing) win32::Owned(file_).Close();
}

std::optional<FoundName::Identity> FoundName::identity() const {
  if (kind_ == FileKind::kNothing) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file_), &info)) ThrowLastError("look at", path_);
  return Identity{
      .volume = info.dwVolumeSerialNumber,
      .file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

struct DestinationFolder::State {
  std::string path;
  NativeFile held = 0;         // the folder, held or opened
  win32::UniqueHandle opened;  // the folder, when no held one was given
  std::wstring where;          // the folder as the system names it through its handle

  // See win32::RequireMadeBelow.
  void RequireInside(HANDLE made, const std::string& relative) const {
    win32::RequireMadeBelow(made, where, path, relative);
  }

  // The folder just made at relative confirmed to be there (RequireInside). The documented
  // calls make a folder by its path alone, so it is opened again for this, itself, not
  // through a link put at its name meanwhile.
  void RequireFolderInside(const std::string& relative) const {
    const std::string full = JoinPath(path, relative);
    const win32::UniqueHandle made(
        CreateFileW(win32::WidenPath(full).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!made.valid()) ThrowLastError("create folder", full);
    RequireInside(made.get(), relative);
  }
};

namespace {

std::wstring FinalFolderPath(HANDLE folder, const std::string& path) {
  std::wstring where;
  if (!win32::FinalPathOf(folder, where)) ThrowLastError("open", path);
  return where;
}

}  // namespace

DestinationFolder::DestinationFolder(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = path;
  // Opened for nothing but its name, so that no sharing is taken from anyone.
  state_->opened = win32::UniqueHandle(CreateFileW(
      win32::WidenPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!state_->opened.valid()) ThrowLastError("open", path);
  state_->held = reinterpret_cast<NativeFile>(state_->opened.get());
  state_->where = FinalFolderPath(state_->opened.get(), path);
}

// The held handle shares no deleting, so the folder keeps its name while it is held: its path
// stays the folder that was checked, and what is made by a path below it is confirmed to lie
// in it through the held handle's name for it.
DestinationFolder::DestinationFolder(NativeFile held, const std::string& path)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->held = held;
  state_->where = FinalFolderPath(Handle(held), path);
}

DestinationFolder::~DestinationFolder() = default;

const std::string& DestinationFolder::path() const { return state_->path; }

NativeFile DestinationFolder::native() const { return state_->held; }

OutputFile DestinationFolder::CreateNew(const std::string& relative, bool) {
  const std::string path = JoinPath(state_->path, relative);
  OutputFile file(path, reinterpret_cast<NativeFile>(CreateNewFile(path)));
  state_->RequireInside(Handle(file.file_), relative);
  return file;
}

// The file takes the folder's inheritable access list, as every file of the run does: the
// host folder passed the trust check, so no other account may change what is in it.
OutputFile DestinationFolder::CreateOwn(const std::string& relative) { return CreateNew(relative); }

void DestinationFolder::MakeFolder(const std::string& relative) {
  const std::string path = JoinPath(state_->path, relative);
  if (!win32::CreateOwnFolder(path)) ThrowLastError("create folder", path);
  state_->RequireFolderInside(relative);
}

void DestinationFolder::ProvideFolder(const std::string& relative) {
  const std::string path = JoinPath(state_->path, relative);
  const std::wstring wide = win32::WidenPath(path);
  if (win32::CreateOwnFolder(path)) return state_->RequireFolderInside(relative);
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || win32::NamesLink(wide))) {
    return;
  }
  throw Failure(Describe("create folder", path, win32::SystemErrorText(error)));
}

void DestinationFolder::Rename(const std::string& from, const std::string& to) {
  RenameWithoutReplacing(JoinPath(state_->path, from), JoinPath(state_->path, to));
}

void DestinationFolder::Replace(const std::string& from, const std::string& to) {
  ReplaceFile(JoinPath(state_->path, from), JoinPath(state_->path, to), Find(to));
}

FoundName DestinationFolder::Find(const std::string& relative) {
  const std::string path = JoinPath(state_->path, relative);
  // The name itself (a link or junction is not followed); no access beyond what the trust
  // rule and the permissions taken over read, and no sharing refused.
  const HANDLE opened =
      CreateFileW(win32::WidenPath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return FoundName(path, 0, FileKind::kNothing, 0);
    }
    throw Failure(Describe("look at", path, win32::SystemErrorText(error)));
  }
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileType(opened) == FILE_TYPE_DISK && GetFileInformationByHandle(opened, &info) &&
      GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (reparse && win32::IsLinkTag(tag.ReparseTag)) {
      kind = FileKind::kLink;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = FileKind::kFolder;
    } else if (reparse && !win32::IsDataTag(tag.ReparseTag)) {
      kind = FileKind::kOther;  // an app execution alias, say: no file of data
    } else {
      kind = FileKind::kRegular;
      size = static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    }
  }
  return FoundName(path, reinterpret_cast<NativeFile>(opened), kind, size);
}

InputFile DestinationFolder::Read(const FoundName& found) {
  // The name itself, as Find opened it: a link put there since is not followed.
  const HANDLE file = CreateFileW(win32::WidenPath(found.path()).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) ThrowLastError("open", found.path());
  return InputFile(found.path(), reinterpret_cast<NativeFile>(file), found.size());
}

std::unique_ptr<InputFile> DestinationFolder::OpenOwn(const std::string& relative) {
  const std::string path = JoinPath(state_->path, relative);
  // The link itself is opened, never what it leads to.
  win32::UniqueHandle owned(CreateFileW(win32::WidenPath(path).c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  if (!owned.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return nullptr;
    throw Failure(Describe("open", path, win32::SystemErrorText(error)));
  }
  const HANDLE opened = owned.get();
  std::unique_ptr<InputFile> file(
      new InputFile(path, reinterpret_cast<NativeFile>(owned.release()), 0));
  BY_HANDLE_FILE_INFORMATION info;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool looked = GetFileType(opened) == FILE_TYPE_DISK &&
                      GetFileInformationByHandle(opened, &info) &&
                      GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag);
  const std::string sid =
      win32::ReadObjectSecurity(reinterpret_cast<NativeFile>(opened), path).ownerSid;
  if (!looked || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
       win32::IsLinkTag(tag.ReparseTag))) {
    throw NotOurs(path, "it is a link or not a regular file", sid);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !win32::IsDataTag(tag.ReparseTag)) {
    throw NotOurs(path, win32::ReparsePointText(tag.ReparseTag), sid);
  }
  if (sid != win32::CurrentUserSid() && !win32::IsSystemAccount(sid)) {
    throw NotOurs(path, "it belongs to another account, neither this user nor the system", sid);
  }
  if (info.nNumberOfLinks != 1) {
    throw NotOurs(path, "it has other names, so it may be another file", sid);
  }
  file->size_ = static_cast<std::int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return file;
}

void DestinationFolder::LimitPermissions(const std::string&, const InputFile&) {}

std::string DestinationFolder::StoredName(const std::string& relative) {
  const std::string path = JoinPath(state_->path, relative);
  WIN32_FIND_DATAW found;
  if (!win32::FindOne(win32::WidenPath(path), found)) ThrowLastError("find", path);
  return win32::Narrow(found.cFileName);
}

std::optional<std::string> DestinationFolder::Remove(const std::string& relative,
                                                     Removal removal) noexcept {
  try {
    // Each folder on the way looked at first: a link or junction there is not gone through.
    for (std::string::size_type at = relative.find_first_of("/\\"); at != std::string::npos;
         at = relative.find_first_of("/\\", at + 1)) {
      if (win32::NamesLink(win32::WidenPath(JoinPath(state_->path, relative.substr(0, at))))) {
        return std::string("a link is on the way, and links are not followed here");
      }
    }
    const FoundName found = Find(relative);
    const FileKind kind = found.kind();
    if (kind == FileKind::kNothing) return std::nullopt;
    const bool wanted = removal == Removal::kEmptyFolder
                            ? kind == FileKind::kFolder
                            : kind == FileKind::kRegular ||
                                  (kind == FileKind::kLink && removal == Removal::kFileOrLink);
    if (!wanted) {
      return std::string(kind == FileKind::kLink ? "it is a link, and links are not followed here"
                         : kind == FileKind::kFolder ? "it is a folder"
                                                     : "it is not what was made under that name");
    }
    const win32::ObjectSecurity security = win32::ReadObjectSecurity(found.native(), found.path());
    if (security.ownerSid != win32::CurrentUserSid() &&
        !win32::IsSystemAccount(security.ownerSid)) {
      return Concat({"it belongs to ", security.ownerSid, ", not to this user"});
    }
    const bool removed = removal == Removal::kEmptyFolder
                             ? RemoveDirectoryW(win32::WidenPath(found.path()).c_str()) != 0
                             : DiscardFile(found.path());
    if (!removed) return win32::SystemErrorText(GetLastError());
    return std::nullopt;
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
}

// FlushFileBuffers is documented for a file's handle and a volume's (which needs an
// administrator), not a folder's; NTFS logs the making of a name in its own journal, and the
// journal file itself is flushed through its handle.
void DestinationFolder::Flush() {}

// Each file was flushed as it was closed (OutputFile::CloseStaged), and the renames write
// through: nothing is left to flush.
struct FileSystemFlush::State {};
FileSystemFlush::FileSystemFlush(DestinationFolder&, const std::vector<std::string>&) {}
FileSystemFlush::~FileSystemFlush() = default;
bool FileSystemFlush::BeginAhead() { return false; }
void FileSystemFlush::Flush(const std::string&) {}

}  // namespace ml
