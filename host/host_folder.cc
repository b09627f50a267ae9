#include "host/host_folder.h"

#include <algorithm>
#include <optional>

#include "platform/file.h"
#include "platform/paths.h"

namespace ml {

namespace {

// Replaces each %NAME% by the variable's text, as ExpandEnvironmentStringsW does in the
// 32-bit host application that stored the text (so %ProgramFiles% is its x86 folder in both
// builds): a name that is not set stays as written, percent signs and all, and a lone '%'
// is kept.
std::string ExpandReferences(const std::string& text, Environment& environment) {
  std::string out;
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type open = text.find('%', at);
    const std::string::size_type close =
        open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::string value = name.empty() ? "" : ThirtyTwoBitVariable(environment, name);
    if (value.empty()) {
      // Not a reference: keep "%NAME" and look again from the closing '%'.
      out.append(text, open, close - open);
      at = close;
    } else {
      out += value;
      at = close + 1;
    }
  }
  return out;
}

}  // namespace

std::string ReadRegistryValue(Registry& registry, Environment& environment, std::int32_t rootKey,
                              const std::string& subKey, const std::string& valueName) {
  if (rootKey < kHkeyClassesRoot || rootKey > kHkeyDynData) return "";
  std::optional<RegistryValue> value = registry.Read(rootKey, subKey, valueName);
  if (!value) return "";
  std::string& data = value->bytes;

  if (value->type == kRegDword) {
    // Fewer bytes than a DWORD fill its low end; more make it no DWORD at all.
    if (data.size() > sizeof(std::uint32_t)) return "";
    std::uint32_t number = 0;
    for (std::size_t at = 0; at < data.size(); ++at) {
      number |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << (8 * at);
    }
    return std::to_string(static_cast<std::int32_t>(number));
  }
  // Text ends at its first NUL, as every W call that takes it would end it: a terminator
  // stored twice, or the strings after the first of a REG_MULTI_SZ, are not part of it.
  // Unterminated text keeps its last character.
  data.resize(std::min(data.size(), data.find('\0')));
  return value->type == kRegExpandSz ? ExpandReferences(data, environment) : data;
}

HostFolderChoice ChooseHostFolder(Registry& registry, Environment& environment) {
  std::string text = ReadRegistryValue(registry, environment, kHkeyLocalMachine,
                                       "SOFTWARE\\Lantrel", "INSTALLDIR");
  if (!text.empty()) return {text, HostFolderSource::kRegistry};
  const std::string temp = environment.Variable("TEMP");
  if (!temp.empty()) return {WithTrailingSeparator(temp), HostFolderSource::kTemp};
  return {WithTrailingSeparator(environment.SystemTempFolder()), HostFolderSource::kSystemTemp};
}

std::string HostFolder(Registry& registry, Environment& environment) {
  return ChooseHostFolder(registry, environment).folder;
}

FileProbe ProbeFile(const std::string& path) {
  const FileStatus status = StatusOf(path);
  if (status.kind != FileKind::kRegular) return FileProbe::kMissingOrUnreadable;
  return status.size == 0 ? FileProbe::kEmpty : FileProbe::kHoldsData;
}

}  // namespace ml
