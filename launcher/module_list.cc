/*
 * Walks a folder's file names once and keeps, in the order given, each name that ends in any
 * suffix.
 */
#include "launcher/module_list.h"

#include <algorithm>

#include "platform/file.h"

namespace ml {

std::vector<std::string> ListFilesBySuffix(const std::string& dirPath,
                                           std::span<const ModuleSuffix> suffixes) {
  std::vector<std::string> names;
  ForEachFileName(dirPath, [&](std::string_view name) {
    // An empty suffix span lists nothing, and a name that matches two suffixes is still added only
    // once.
    if (std::ranges::any_of(suffixes, [&](const ModuleSuffix& s) { return s.Matches(name); })) {
      names.emplace_back(name);
    }
  });
  return names;
}

}  // namespace ml
