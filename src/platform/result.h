#pragma once
// Every operation that can fail gives its value or a ready-to-show English text.
#include <expected>
#include <string>

namespace tolvan {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tolvan
