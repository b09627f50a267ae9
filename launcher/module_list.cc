#include "launcher/module_list.h"

#include <string_view>

#include "platform/file.h"

namespace ml {

namespace {

std::vector<std::string> SplitSuffixes(const std::string& suffixList) {
  std::vector<std::string> suffixes;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type end = suffixList.find(';', start);
    suffixes.push_back(suffixList.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return suffixes;
}

}  // namespace

std::vector<std::string> ListFilesBySuffix(const std::string& dirPath,
                                           const std::string& suffixList) {
  const bool takeAll = suffixList.empty();
  const std::vector<std::string> suffixes = takeAll ? std::vector<std::string>{}
                                                    : SplitSuffixes(suffixList);
  std::vector<std::string> names;
  ForEachFileName(dirPath, [&](std::string_view name) {
    const std::string_view tail = name.size() < 3 ? name : name.substr(name.size() - 3);
    bool matched = takeAll;
    for (const std::string& suffix : suffixes) {
      if (tail == suffix) {
        matched = true;
        break;
      }
    }
    if (matched) names.emplace_back(name);
  });
  return names;
}

}  // namespace ml
