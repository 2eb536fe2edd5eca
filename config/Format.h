#pragma once
// fmt formatters shared by every module: Eigen values print in Eigen's stream
// form, filesystem paths as their plain text (unquoted).
// Do not include fmt/ranges.h next to Eigen types: it would claim them as ranges.

#include <filesystem>
#include <string>

#include <Eigen/Core>
#include <fmt/format.h>
#include <fmt/ostream.h>

template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<Eigen::DenseBase<T>, T>>>
    : fmt::ostream_formatter {};

template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const std::filesystem::path& p, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(p.string(), ctx);
  }
};
