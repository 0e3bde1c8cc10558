// The product's version, shown by `vesk --version`.
#pragma once

namespace vesk {
inline constexpr const char* kVersion = "0.5.0";
}
