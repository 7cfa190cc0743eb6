#pragma once

#include <string>

namespace corvelant {

// The folder this library was loaded from, with its trailing slash: the
// launcher package's own, where the library lives beside the launcher's
// modules. Empty when unknown.
std::string folder_of_this_library();

}  // namespace corvelant
