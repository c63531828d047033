// The formatting library's compiled part, built once here. In its header-only
// form every file that formats would compile and optimise it again, which was
// a third of the build time of a typical file. The two locale helpers are
// templates that its headers only declare, so they are instantiated here.
#include <fmt/format-inl.h>

namespace fmt::detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace fmt::detail
