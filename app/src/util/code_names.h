// An area's set of error codes and the names the page and the engines use for
// them: one table per area, read both ways.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace larkostra {

// The codes of `E` are numbered from 0 in the order of `names`; a value out of
// that range (a stray cast) reads as `fallback`.
template <class E, std::size_t N>
struct CodeNames {
  std::array<std::string_view, N> names;
  E fallback;

  constexpr std::string_view name(E code) const {
    auto i = static_cast<std::size_t>(code);
    return i < N ? names[i] : names[static_cast<std::size_t>(fallback)];
  }
  // The code of that name, or none.
  constexpr std::optional<E> find(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
  }
};

// The table of the names given in the codes' order.
template <class E, class... Names>
constexpr CodeNames<E, sizeof...(Names)> code_names(E fallback, Names... names) {
  return {{std::string_view(names)...}, fallback};
}

}  // namespace larkostra
