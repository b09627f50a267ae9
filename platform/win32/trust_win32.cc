// Windows owners and access lists: whether an account other than the user and the system
// could have planted or changed the installer or the Modules folder.
#include "platform/win32/trust_win32.h"

#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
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

// Rights that let an account change a file's data or access list, or rename or remove it.
constexpr std::uint32_t kChangesFile = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights that let an account rename or remove what a folder holds (or the folder itself),
// or give itself such rights. Adding files is not among them: a file another account adds is
// its own and fails the owner check.
constexpr std::uint32_t kChangesFolder =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

std::string Named(const std::string& sid, const std::string& account) {
  return account.empty() ? sid : account + " (" + sid + ")";
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) ThrowLastError("read the account of", "a SID");
  const std::string result = Narrow(text);
  LocalFree(text);
  return result;
}

std::string AccountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return "";
  return Narrow(domain) + "\\" + Narrow(name);
}

std::string Judge(const std::string& path, const std::string& called, bool folder) {
  return UntrustedReason(called, ReadObjectSecurity(path), CurrentUserSid(), folder);
}

std::string JudgeFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  return Judge(folder, "its folder '" + folder + "'", true);
}

}  // namespace

bool IsSystemAccount(const std::string& sid) {
  return sid == kAdministrators || sid == kSystem || sid == kTrustedInstaller;
}

std::string UntrustedReason(const std::string& called, const ObjectSecurity& security,
                            const std::string& userSid, bool folder) {
  const auto trusted = [&](const std::string& sid) {
    return sid == userSid || IsSystemAccount(sid);
  };
  if (!trusted(security.ownerSid)) {
    return called + " is owned by " + Named(security.ownerSid, security.ownerAccount);
  }
  if (security.noAccessList) return called + " has no access list, so every account may change it";
  const std::uint32_t changes = folder ? kChangesFolder : kChangesFile;
  for (const AllowedAccess& entry : security.allowed) {
    if (entry.inheritOnly || (entry.mask & changes) == 0) continue;
    if (trusted(entry.sid) || entry.sid == kCreatorOwner || entry.sid == kOwnerRights) continue;
    return called + " may be changed by " + Named(entry.sid, entry.account);
  }
  return "";
}

ObjectSecurity ReadObjectSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(
      win32::WidenPath(path).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
      &descriptor);
  if (status != ERROR_SUCCESS) {
    throw Failure(Describe("check the owner of", path, SystemErrorText(status)));
  }
  const std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, LocalFree);
  ObjectSecurity security;
  if (owner == nullptr) {
    throw Failure(Describe("check the owner of", path, "no owner is recorded"));
  }
  security.ownerSid = SidText(owner);
  security.ownerAccount = AccountName(owner);
  security.noAccessList = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) ThrowLastError("read the access list of", path);
    // A conditional entry is taken as if its condition held.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = &allowed->SidStart;
    security.allowed.push_back({SidText(sid), AccountName(sid), allowed->Mask,
                                (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return security;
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

}  // namespace win32

std::string UntrustedFileReason(const std::string& path) {
  const std::string reason = win32::Judge(path, "the file", false);
  return reason.empty() ? win32::JudgeFolderOf(path) : reason;
}

std::string UntrustedFolderReason(const std::string& folder) {
  const std::string reason = win32::Judge(folder, "the folder", true);
  return reason.empty() ? win32::JudgeFolderOf(folder) : reason;
}

}  // namespace ml
