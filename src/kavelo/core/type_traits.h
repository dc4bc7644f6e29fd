// Type traits for code that walks values by their C++ type (plan values, call results).
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kavelo::core {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

}  // namespace kavelo::core
