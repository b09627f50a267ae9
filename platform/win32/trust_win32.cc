// Windows owners and access lists, judged for every folder from the root of the volume down
// to the host folder or the installer, each held open from its check without sharing delete
// (the access a rename or removal needs), so nobody renames, removes or replaces it while
// the run goes on.
#include "platform/win32/trust_win32.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/win32/win32.h"
// Need <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

namespace ml {

namespace win32 {

namespace {

constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kSystem[] = "S-1-5-18";
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stand for the owner, who has to be trusted already.
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kOwnerRights[] = "S-1-3-4";

// As the system follows links on one path.
constexpr int kMostLinks = 31;

// Rights that let an account rename or remove an object, or change its access list or owner.
constexpr std::uint32_t kChangesObject = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
// And the content of a file (or where a link leads): either of FILE_WRITE_DATA and
// FILE_WRITE_ATTRIBUTES lets a handle set a reparse point, which turns a file into a link.
constexpr std::uint32_t kChangesFile =
    kChangesObject | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE;
// And the names a folder holds: adding is not among them, as a file another account adds
// is its own and fails the owner check.
constexpr std::uint32_t kChangesFolder = kChangesObject | FILE_DELETE_CHILD;
// And, while the folder is empty, what sets a reparse point on it (FILE_ADD_FILE is
// FILE_WRITE_DATA): a junction in its place.
constexpr std::uint32_t kChangesEmptyFolder =
    kChangesFolder | FILE_ADD_FILE | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE;

std::string Named(const std::string& sid, const std::string& account) {
  return account.empty() ? sid : Concat({account, " (", sid, ")"});
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) ThrowLastError("read the account of", "a SID");
  const LocalMemory owned(text);
  return Narrow(text);
}

std::string AccountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return "";
  return Concat({Narrow(domain), "\\", Narrow(name)});
}

// The facts of a security descriptor read from path (for the failure's words).
ObjectSecurity SecurityOf(DWORD status, PSID owner, PACL dacl, PSECURITY_DESCRIPTOR descriptor,
                          const std::string& path) {
  if (status != ERROR_SUCCESS) {
    throw Failure(Describe("check the owner of", path, SystemErrorText(status)));
  }
  const LocalMemory owned(descriptor);
  ObjectSecurity security;
  if (owner == nullptr) {
    throw Failure(Describe("check the owner of", path, "no owner is recorded"));
  }
  security.ownerSid = SidText(owner);
  security.ownerAccount = AccountName(owner);
  security.noAccessList = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      ThrowLastError("read the access list of", path);
    }
    // A conditional entry is taken as if its condition held.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = &allowed->SidStart;
    security.allowed.push_back(
        {SidText(sid), AccountName(sid), allowed->Mask, (header->AceFlags & INHERIT_ONLY_ACE) != 0,
         (header->AceFlags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) != 0});
  }
  return security;
}

const char* KindWord(StepKind kind) {
  switch (kind) {
    case StepKind::kFolder:
      return "folder";
    case StepKind::kFile:
      return "file";
    case StepKind::kLink:
      return "link";
  }
  return "";
}

// The root of a full path ("C:\", "\\server\share\") and the names below it, the last one
// first: the walk takes the next name from the back.
std::pair<std::string, std::vector<std::string>> RootAndNames(const std::string& full) {
  std::size_t start = 0;
  if (full.size() >= 3 && full[1] == ':' && IsSeparator(full[2])) {
    start = 3;
  } else if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
    int separators = 0;
    start = 2;
    while (start < full.size() && separators < 2) {
      if (IsSeparator(full[start])) ++separators;
      ++start;
    }
  } else {
    throw Failure(Describe("check the folders above", full, "it is not a full path"));
  }
  std::string root = full.substr(0, start);
  if (!IsSeparator(root.back())) root += '\\';
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = start; i <= full.size(); ++i) {
    if (i == full.size() || IsSeparator(full[i])) {
      if (!name.empty() && name != ".") names.push_back(name);
      name.clear();
    } else {
      name += full[i];
    }
  }
  std::reverse(names.begin(), names.end());
  return {root, names};
}

std::string FullPath(const std::string& path) {
  const std::wstring wide = WidenPath(path);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (size == 0 || length == 0 || length >= size) ThrowLastError("check the folders above", path);
  full.resize(length);
  return Plain(full);
}

}  // namespace

bool IsSystemAccount(const std::string& sid) {
  return sid == kAdministrators || sid == kSystem || sid == kTrustedInstaller;
}

std::optional<Distrust> JudgeObject(const std::string& path, StepKind kind,
                                    const ObjectSecurity& security, const std::string& userSid,
                                    bool mayBeEmpty) {
  const auto trusted = [&](const std::string& sid) {
    return sid == userSid || IsSystemAccount(sid);
  };
  const std::string the = std::string("the ") + KindWord(kind);
  const std::string remedy =
      Concat({"in the ", KindWord(kind), "'s Properties, Security, Advanced: "});
  if (!trusted(security.ownerSid)) {
    return Distrust{path,
                    Concat({the, " belongs to ", Named(security.ownerSid, security.ownerAccount)}),
                    remedy + "make Administrators its owner, or remove it"};
  }
  if (security.noAccessList) {
    return Distrust{path, the + " has no access list, so every account may change it",
                    remedy + "give it an access list"};
  }
  const bool emptyFolder = kind == StepKind::kFolder && mayBeEmpty;
  const std::uint32_t changes = kind != StepKind::kFolder ? kChangesFile
                                : emptyFolder             ? kChangesEmptyFolder
                                                          : kChangesFolder;
  for (const AllowedAccess& entry : security.allowed) {
    if (entry.inheritOnly || (entry.mask & changes) == 0) continue;
    if (trusted(entry.sid) || entry.sid == kCreatorOwner || entry.sid == kOwnerRights) continue;
    const std::string who = Named(entry.sid, entry.account);
    if (emptyFolder && (entry.mask & kChangesFolder) == 0) {
      return Distrust{path,
                      Concat({who, " may add to ", the, " and, while it is empty, make it a link"}),
                      Concat({remedy, "take from ", who, " every right beyond reading"})};
    }
    return Distrust{path, Concat({who, " may change, rename or remove ", the}),
                    Concat({remedy, "take from ", who, " every right beyond reading and adding"})};
  }
  return std::nullopt;
}

ObjectSecurity ReadObjectSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(WidenPath(path).c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
  return SecurityOf(status, owner, dacl, descriptor, path);
}

ObjectSecurity ReadObjectSecurity(NativeFile file, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(reinterpret_cast<HANDLE>(file), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  return SecurityOf(status, owner, dacl, descriptor, path);
}

std::vector<AllowedAccess> OwnFolderAccess(const ObjectSecurity& parent,
                                           const std::string& userSid) {
  std::vector<AllowedAccess> entries;
  for (const char* sid : {userSid.c_str(), kSystem, kAdministrators}) {
    entries.push_back({.sid = sid, .mask = FILE_ALL_ACCESS, .passedOn = true});
  }
  constexpr std::uint32_t kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  for (const AllowedAccess& entry : parent.allowed) {
    // The owner's stand-ins are the user, who has every right already.
    if (!entry.passedOn || entry.sid == userSid || IsSystemAccount(entry.sid) ||
        entry.sid == kCreatorOwner || entry.sid == kOwnerRights) {
      continue;
    }
    std::uint32_t mask = entry.mask;
    if ((mask & (GENERIC_READ | GENERIC_ALL)) != 0) mask |= FILE_GENERIC_READ;
    if ((mask & (GENERIC_EXECUTE | GENERIC_ALL)) != 0) mask |= FILE_GENERIC_EXECUTE;
    mask &= kReadAndRun;
    if (mask != 0) {
      entries.push_back(
          {.sid = entry.sid, .account = entry.account, .mask = mask, .passedOn = true});
    }
  }
  return entries;
}

bool CreateOwnFolder(const std::string& path) {
  // The folder it is made in is read first; when that cannot be, the system's reason is the
  // folder's making's.
  const std::string parent = FolderOf(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR parentDescriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(WidenPath(parent).c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &parentDescriptor);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return false;
  }
  const std::vector<AllowedAccess> entries =
      OwnFolderAccess(SecurityOf(status, owner, dacl, parentDescriptor, parent), CurrentUserSid());
  std::vector<std::unique_ptr<LocalMemory>> sids;
  DWORD size = sizeof(ACL);
  for (const AllowedAccess& entry : entries) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(Widen(entry.sid).c_str(), &sid)) {
      ThrowLastError("make the access list of", path);
    }
    sids.push_back(std::make_unique<LocalMemory>(sid));
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  }
  std::vector<DWORD> aclBuffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
  SECURITY_DESCRIPTOR descriptor;
  bool made = InitializeAcl(acl, size, ACL_REVISION) &&
              InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  for (std::size_t i = 0; made && i < entries.size(); ++i) {
    made = AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE,
                                 entries[i].mask, sids[i]->get());
  }
  made = made && SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (!made) ThrowLastError("make the access list of", path);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  return CreateDirectoryW(WidenPath(path).c_str(), &attributes) != 0;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    ThrowLastError("read the user of", "this process");
  }
  const UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    ThrowLastError("read the user of", "this process");
  }
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::optional<Distrust> WalkPath(const std::string& fullPath, PathEnd end,
                                 const std::string& userSid, OpenObject open) {
  auto [folder, names] = RootAndNames(fullPath);
  // The folders walked into so far, so that ".." after a link goes back where the link led.
  std::vector<std::string> walked{folder};
  std::string here = folder;
  int links = 0;
  bool atRoot = true;
  while (true) {
    const bool folderWanted = !names.empty() || end != PathEnd::kFile;
    const PathObject object = open(here, folderWanted);
    // A folder on the way holds the next name, held open so that it cannot go: it is never
    // empty. The end may be, unless the program keeps something of its own there.
    const bool mayBeEmpty = names.empty() && end == PathEnd::kFolder;
    if (auto distrust = JudgeObject(here, object.kind, object.security, userSid, mayBeEmpty)) {
      return distrust;
    }
    if (object.kind == StepKind::kLink) {
      // Walked again from the root of where it leads.
      if (++links > kMostLinks || !object.leadsTo) {
        throw Failure(Describe("check", here, SystemErrorText(ERROR_CANT_RESOLVE_FILENAME)));
      }
      auto [root, below] = RootAndNames(*object.leadsTo);
      names.insert(names.end(), below.begin(), below.end());
      walked = {root};
      here = root;
      atRoot = true;
      continue;
    }
    const bool isFolder = object.kind == StepKind::kFolder;
    if (folderWanted && !isFolder) {
      throw Failure(Describe("check", here, SystemErrorText(ERROR_DIRECTORY)));
    }
    if (!folderWanted && isFolder) throw Failure(Describe("check", here, "it is a folder"));
    if (!atRoot) walked.push_back(here);
    // The next name to open; "." and ".." are resolved against the folders walked.
    while (!names.empty() && names.back() == "..") {
      if (walked.size() > 1) walked.pop_back();
      names.pop_back();
    }
    if (names.empty()) return std::nullopt;
    here = JoinPath(walked.back(), names.back());
    names.pop_back();
    atRoot = false;
  }
}

}  // namespace win32

TrustedPaths::~TrustedPaths() {
  for (NativeFile handle : held_) win32::Owned(handle).Close();
}

std::optional<Distrust> JudgeFound(const FoundName& found) {
  using win32::StepKind;
  if (found.kind() == FileKind::kNothing) return std::nullopt;
  const StepKind kind = found.kind() == FileKind::kLink     ? StepKind::kLink
                        : found.kind() == FileKind::kFolder ? StepKind::kFolder
                                                            : StepKind::kFile;
  // A folder the run writes into may be empty, where adding to it is enough to make it a
  // junction.
  const win32::ObjectSecurity security = win32::ReadObjectSecurity(found.native(), found.path());
  std::optional<Distrust> distrust = win32::JudgeObject(
      found.path(), kind, security, win32::CurrentUserSid(), kind == StepKind::kFolder);
  if (distrust) distrust->owner = win32::Named(security.ownerSid, security.ownerAccount);
  return distrust;
}

std::optional<Distrust> TrustedPaths::Hold(const std::string& path, PathEnd end) {
  using win32::StepKind;
  std::optional<Distrust> distrust = win32::WalkPath(
      win32::FullPath(path), end, win32::CurrentUserSid(),
      [&](const std::string& here, bool folderWanted) {
        // Read access, so that the sharing asked for binds others; a folder shares writing, as
        // files are made and renamed in it; nothing shares deleting, so nothing on the path
        // can be renamed or removed while held. The reparse point itself, not where it leads.
        const HANDLE handle = CreateFileW(
            win32::WidenPath(here).c_str(), GENERIC_READ | READ_CONTROL,
            folderWanted ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) win32::ThrowLastError("check", here);
        held_.push_back(reinterpret_cast<NativeFile>(handle));
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
          win32::ThrowLastError("check", here);
        }
        win32::PathObject object;
        object.kind = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? StepKind::kFolder
                                                                           : StepKind::kFile;
        object.security = win32::ReadObjectSecurity(reinterpret_cast<NativeFile>(handle), here);
        const bool reparsePoint = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (reparsePoint && !folderWanted && !win32::IsLinkTag(tag.ReparseTag) &&
            !win32::IsDataTag(tag.ReparseTag)) {
          throw Failure(Describe("check", here, win32::ReparsePointText(tag.ReparseTag)));
        }
        if (!reparsePoint || !win32::IsLinkTag(tag.ReparseTag)) return object;
        // Where it leads, in full, as the system resolves it.
        object.kind = StepKind::kLink;
        const win32::UniqueHandle target(
            CreateFileW(win32::WidenPath(here).c_str(), 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!target.valid()) win32::ThrowLastError("follow the link", here);
        // A volume mounted only in a folder is walked from its own root, "\\?\Volume{...}\".
        std::wstring leads;
        if (!win32::FinalPathOf(target.get(), leads))
          win32::ThrowLastError("follow the link", here);
        object.leadsTo = win32::Plain(leads);
        return object;
      });
  // The folder opened last is the one at the end of the path.
  if (!distrust && end != PathEnd::kFile) folders_.emplace_back(path, held_.back());
  return distrust;
}

std::optional<Distrust> TrustedPaths::HoldFound(const FoundName& found) {
  return Hold(found.path(), PathEnd::kFile);
}

}  // namespace ml
