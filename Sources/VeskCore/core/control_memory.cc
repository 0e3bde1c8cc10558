// The request as the control server's handler gets it: a line's tree,
// checked as ControlCoding checks a request line.
#include "VeskCore/core/control_server.h"

#include <cstring>
#include <optional>
#include <utility>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/json_plain_bytes.h"

namespace vesk {

using ControlCoding::keyNotFound;
using ControlCoding::wrongKind;

tl::expected<void, JSONError> ControlServerRequest::fromTree(JSONTree&& tree, std::shared_ptr<void>&& memory,
                                                             std::optional<ControlServerRequest>& into) {
  auto checked = check(into.emplace(Made{}, std::move(memory), std::move(tree)));
  if (!checked) into.reset();
  return checked;
}

tl::expected<void, JSONError> ControlServerRequest::check(ControlServerRequest& request) {
  const JSONNode root = request.tree_.root();
  if (root.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a JSON object"});
  }
  // The three members in one pass (a key written twice: its last value),
  // then checked in the order the line reader checks them, so that a line
  // refused by one is refused alike.
  std::optional<JSONNode> id, cmd, args;
  for (const auto& member : root.members()) {
    if (member.key == "id") {
      id = member.value;
    } else if (member.key == "cmd") {
      cmd = member.value;
    } else if (member.key == "args") {
      args = member.value;
    }
  }
  if (id && !id->isNull()) {
    auto text = id->stringValue();
    if (!text) return tl::unexpected(wrongKind("id", "a string"));
    request.id_ = *text;
  }
  if (!cmd) return tl::unexpected(keyNotFound("cmd"));
  auto command = cmd->stringValue();
  if (!command) return tl::unexpected(wrongKind("cmd", "a string"));
  request.cmd_ = *command;
  if (args && !args->isNull()) {
    if (args->kind() != JSONValue::Kind::object) return tl::unexpected(wrongKind("args", "a dictionary"));
    request.args_ = *args;
  }
  return {};
}

ControlServerRequest::ControlServerRequest(ControlServerRequest&& other) noexcept
    : memory_(std::move(other.memory_)), tree_(std::move(other.tree_)), id_(other.id_), cmd_(other.cmd_), args_(other.args_) {
  takePlainText(other);
}

ControlServerRequest& ControlServerRequest::operator=(ControlServerRequest&& other) noexcept {
  if (this == &other) return *this;
  // The tree goes back into its memory before that memory may go.
  tree_ = std::move(other.tree_);
  memory_ = std::move(other.memory_);
  id_ = other.id_;
  cmd_ = other.cmd_;
  args_ = other.args_;
  takePlainText(other);
  return *this;
}

void ControlServerRequest::takePlainText(const ControlServerRequest& other) {
  plain_ = other.plain_;
  if (!plain_) return;
  std::memcpy(text_, other.text_, sizeof text_);
  id_ = std::string_view(text_ + (other.id_.data() - other.text_), other.id_.size());
  cmd_ = std::string_view(text_ + (other.cmd_.data() - other.text_), other.cmd_.size());
}

bool ControlServerRequest::readPlain(std::string_view line, std::optional<ControlServerRequest>& into) {
  // Beside the id and command, a plain line's own text takes 32 bytes at
  // most ({"args":null,"cmd":"","id":null}): a longer line is left to the
  // tree reader unread.
  if (line.size() > kPlainText + 32) return false;
  const auto plain = ControlCoding::plainRequest(line);
  if (!plain || plain->id.size() + plain->cmd.size() > kPlainText) return false;
  auto& request = into.emplace(Made{});
  request.plain_ = true;
  json_bytes::copyBytes(request.text_, plain->id.data(), plain->id.size());
  json_bytes::copyBytes(request.text_ + plain->id.size(), plain->cmd.data(), plain->cmd.size());
  request.id_ = std::string_view(request.text_, plain->id.size());
  request.cmd_ = std::string_view(request.text_ + plain->id.size(), plain->cmd.size());
  return true;
}

tl::expected<ControlServerRequest, JSONError> ControlServerRequest::read(std::string_view line, std::pmr::memory_resource* memory) {
  if (std::optional<ControlServerRequest> plain; readPlain(line, plain)) return std::move(*plain);
  auto tree = JSONTree::read(line, memory);
  if (!tree) return tl::unexpected(tree.error());
  std::optional<ControlServerRequest> request;
  auto checked = fromTree(std::move(*tree), nullptr, request);
  if (!checked) return tl::unexpected(checked.error());
  return std::move(*request);
}

ControlRequest ControlServerRequest::value() const {
  JSONValue args = args_.value();
  return ControlRequest{std::string(id_), std::string(cmd_), std::move(*args.mutableObject())};
}

}  // namespace vesk
