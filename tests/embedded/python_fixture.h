#pragma once

#include <gtest/gtest.h>

#include <string>

#include "src/python/cpython.h"
#include "src/python/snippet.h"

// Runs Python test code in a fresh namespace; a failing assert in it fails
// the test with the exception's text.
inline void run_python(const std::string& source) {
  try {
    corvelant::python::run_snippet(source);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}
