// Resolving presses against the bindings: one set lookup and at most one map
// lookup per press.
#include "VeskCore/settings/key_resolver.h"

namespace vesk {

KeyResolver::KeyResolver(const std::vector<Keybinding>& bindings) {
  for (const auto& binding : bindings) {
    exact_[binding.strokes].push_back(binding.command);
    for (std::size_t n = 1; n < binding.strokes.size(); ++n) {
      prefixes_.insert(Strokes(binding.strokes.begin(), binding.strokes.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

KeyResolver::Outcome KeyResolver::handle(const KeyStroke& stroke) {
  const bool wasIdle = pending_.empty();
  // The sequence is built in place; it stays only while a chord goes on.
  pending_.push_back(stroke);
  if (prefixes_.contains(pending_)) return Outcome{Outcome::Pending{}};
  auto found = exact_.find(pending_);
  pending_.clear();
  if (found != exact_.end() && !found->second.empty()) {
    const auto& commands = found->second;
    return Outcome{Outcome::Command{commands.front(), std::vector<std::string>(commands.begin() + 1, commands.end())}};
  }
  if (wasIdle) return Outcome{Outcome::PassThrough{}};
  return Outcome{Outcome::CancelledChord{}};
}

std::vector<std::string> KeyResolver::commandsSoFar() const {
  if (pending_.empty()) return {};
  auto found = exact_.find(pending_);
  return found == exact_.end() ? std::vector<std::string>() : found->second;
}

}  // namespace vesk
