#include "VeskCore/git/diff_target.h"

#include "VeskCore/core/value_hasher.h"

namespace vesk {

std::size_t DiffTarget::hash() const {
  ValueHasher h;
  h.add(static_cast<std::int64_t>(value.index()));
  if (const auto* c = std::get_if<Commit>(&value)) h.add(c->id);
  if (const auto* r = std::get_if<Range>(&value)) {
    h.add(r->from);
    h.add(r->to);
  }
  return h.value();
}

}  // namespace vesk
