// Names of enumerators, read from the compiler's signature text of a function
// instantiated for each value (no table to keep in step with the enum).
#pragma once

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Common {
namespace Detail {

template <auto V>
constexpr std::string_view EnumeratorText() {
    // g++ gives "... [with auto V = Ns::Enum::Name; ...]" for a named value and
    // "(Ns::Enum)7" for a value that has no enumerator.
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    constexpr std::size_t start = text.find("V = ") + 4;
    constexpr std::size_t end = text.find_first_of(";]", start);
    constexpr std::string_view value = text.substr(start, end - start);
    if constexpr (value.empty() || value.front() == '(' || (value.front() >= '0' && value.front() <= '9') ||
                  value.front() == '-') {
        return {};
    } else {
        constexpr std::size_t colon = value.rfind(':');
        return colon == std::string_view::npos ? value : value.substr(colon + 1);
    }
}

template <typename E, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> EnumeratorTable(std::index_sequence<I...>) {
    return {EnumeratorText<static_cast<E>(I)>()...};
}

} // namespace Detail

// Enumerators with values 0 .. kEnumNameRange - 1 are named.
inline constexpr std::size_t kEnumNameRange = 128;

// The enumerator's name, or an empty view for a value without one (or
// outside 0 .. kEnumNameRange - 1).
template <typename E>
    requires std::is_enum_v<E>
constexpr std::string_view EnumName(E value) {
    constexpr auto table = Detail::EnumeratorTable<E>(std::make_index_sequence<kEnumNameRange>{});
    using U = std::underlying_type_t<E>;
    const auto raw = static_cast<U>(value);
    if constexpr (std::is_signed_v<U>) {
        if (raw < 0) {
            return {};
        }
    }
    return static_cast<std::size_t>(raw) < table.size() ? table[static_cast<std::size_t>(raw)] : std::string_view{};
}

} // namespace Common
