// A text of a Windows version resource (the VS_VERSIONINFO block), found by walking the
// block by hand so that a program can read its own version resource without version.dll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ml {

// The value of the string name (such as u"ProductName") in the first string table of the
// block that holds it, as UTF-8; the empty string when there is none. Every length in the
// block is checked against its size, so a damaged block reads as one without the string.
std::string VersionInfoString(const std::uint8_t* block, std::size_t size,
                              std::u16string_view name);

}  // namespace ml
