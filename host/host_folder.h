// Where the host application lives: its folder from the registry, or a temporary folder
// when the registry names none, and what the installer's place in it holds.
#pragma once

#include <cstdint>
#include <string>

#include "host/names.h"
#include "platform/platform.h"

namespace ml {

// The value's text up to its first NUL (REG_EXPAND_SZ text with its %NAME% references
// replaced from environment; REG_SZ text never), the decimal text of a REG_DWORD, or the
// empty string when nothing usable can be read. Root keys outside the seven predefined ones
// are refused unopened.
std::string ReadRegistryValue(Registry& registry, Environment& environment, std::int32_t rootKey,
                              const std::string& subKey, const std::string& valueName);

// Where the host folder was found, for the log.
enum class HostFolderSource { kRegistry, kTemp, kSystemTemp };

struct HostFolderChoice {
  std::string folder;
  HostFolderSource source;
};

// The host folder as HostFolder below finds it, and where it came from.
HostFolderChoice ChooseHostFolder(Registry& registry, Environment& environment);

// The host folder: INSTALLDIR under HKLM\SOFTWARE\Lantrel as read above, else TEMP (or the
// system's temporary folder when TEMP is empty) with a separator appended.
std::string HostFolder(Registry& registry, Environment& environment);

enum class FileProbe {
  kMissingOrUnreadable,  // nothing there, a folder, or its length cannot be had
  kEmpty,
  kHoldsData,  // at least one byte
};

// What the file at path is, following a link, so that a missing installer is told from an
// empty one. Never throws.
FileProbe ProbeFile(const std::string& path);

}  // namespace ml
