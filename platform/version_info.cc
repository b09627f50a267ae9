#include "platform/version_info.h"

#include <algorithm>
#include <optional>

#include "platform/function_ref.h"
#include "platform/text.h"

namespace ml {

namespace {

// One node of the block: wLength (the node with its children), wValueLength, wType (1 for
// text, whose value length counts UTF-16 units), the key with its terminator, padding to
// 32 bits, the value, padding, the children.
struct Node {
  std::u16string key;
  std::size_t value;     // first byte of the value
  std::size_t children;  // first byte of the first child
  std::size_t end;       // one past the node's last byte
};

std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

class Block {
 public:
  Block(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  // The node at offset at, which must lie wholly before limit.
  std::optional<Node> NodeAt(std::size_t at, std::size_t limit) const {
    if (limit > size_ || at > limit || limit - at < 6) return std::nullopt;
    const std::size_t length = Word(at);
    const std::size_t valueLength = Word(at + 2);
    const bool text = Word(at + 4) == 1;
    if (length < 6 || length > limit - at) return std::nullopt;
    Node node{{}, 0, 0, at + length};
    std::size_t p = at + 6;
    while (true) {
      if (node.end - p < 2) return std::nullopt;
      const char16_t c = static_cast<char16_t>(Word(p));
      p += 2;
      if (c == 0) break;
      node.key += c;
    }
    node.value = std::min(Align4(p), node.end);
    node.children = std::min(Align4(node.value + (text ? valueLength * 2 : valueLength)), node.end);
    return node;
  }

  // Calls visit for each child of parent until it answers true; true when one did.
  bool AnyChild(const Node& parent, FunctionRef<bool(const Node&)> visit) const {
    for (std::size_t at = parent.children; at < parent.end;) {
      const std::optional<Node> child = NodeAt(at, parent.end);
      if (!child) return false;
      if (visit(*child)) return true;
      at = Align4(child->end);
    }
    return false;
  }

  // The node's value as text, up to its terminator or the node's end.
  std::string Text(const Node& node) const {
    std::size_t end = node.value;
    while (node.end - end >= 2 && Word(end) != 0) end += 2;
    return Utf16LeToUtf8(bytes_ + node.value, end - node.value);
  }

 private:
  std::uint16_t Word(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
};

}  // namespace

std::string VersionInfoString(const std::uint8_t* block, std::size_t size,
                              std::u16string_view name) {
  const Block walk(block, size);
  const std::optional<Node> root = walk.NodeAt(0, size);
  if (!root || root->key != u"VS_VERSION_INFO") return "";
  std::string found;
  walk.AnyChild(*root, [&](const Node& fileInfo) {
    return fileInfo.key == u"StringFileInfo" && walk.AnyChild(fileInfo, [&](const Node& table) {
      return walk.AnyChild(table, [&](const Node& entry) {
        if (entry.key != name) return false;
        found = walk.Text(entry);
        return true;
      });
    });
  });
  return found;
}

}  // namespace ml
