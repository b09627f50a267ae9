// Entry names and their one rule, the same on every platform: an archive extracts alike
// everywhere or is refused everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ml {

// Why an entry name (UTF-8, "\" and "/" alike separating folders) may not be written below a
// destination folder: empty, absolute, drive-qualified, holding ":" or a NUL, a ".." component,
// no file name at its end, a part that Windows takes for a device (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, with or without an extension) or that ends in a dot or a space, which
// Windows drops. Nothing when the name is safe.
std::optional<std::string> UnsafeEntryNameReason(const std::string& name);

// The parts of a safe name between its separators, "." parts and empty ones left out: the
// folders below the destination, outermost first, then the file name.
std::vector<std::string> EntryNameParts(const std::string& name);

}  // namespace ml
