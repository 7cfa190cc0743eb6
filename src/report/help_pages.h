#pragma once

#include <string_view>
#include <vector>

namespace corvelant::report {

// A help page every report carries as help/NAME, made from docs/ when the
// library is built.
struct HelpPage {
  std::string_view name;
  std::string_view html;
};

const std::vector<HelpPage>& help_pages();

}  // namespace corvelant::report
