// What the file system that holds a folder allows, asked of the system rather than assumed.
#pragma once

#include <optional>
#include <string>

#include "platform/file.h"

namespace ml {

// Why no program may be started from the files in folder (asked of the folder held, not of its
// name), where its file system is mounted so that none may (Linux: noexec); nothing otherwise.
// Windows has no such mount (a policy that refuses a program is found when it is started), so
// there it is always nothing. Throws Failure naming the folder when it cannot be looked at.
std::optional<std::string> WhyNoProgramStartsIn(const DestinationFolder& folder);

// The type of the file system that holds folder as the system names it ("ext4",
// "fuse.fusefat"; on Windows "NTFS", "FAT32"), or "" when the system does not tell.
std::string FileSystemName(const std::string& folder);

}  // namespace ml
