#pragma once

#include <cxxabi.h>

#include <utility>

#include "src/diagnostics/failure.h"
#include "src/python/cpython.h"
#include "src/util/error.h"

// Where calls from Python enter the library. Nothing escapes into the
// interpreter but a Python exception: an Error becomes RuntimeError with its
// text, an internal failure becomes CorvelantInternalError (profiling is
// already switched off by then), anything else is an internal failure too.
namespace corvelant::lib {

// The exception class raised into Python for internal failures, created on
// first use and shared by all four modules.
PyObject* internal_error_type();

void raise_internal_error(const char* message);
void raise_runtime_error(const std::string& message);
void report_unexpected_exception(const char* what);

// Not noexcept: a thread that waits with the GIL released may be ended by
// the interpreter's shutdown (pthread_exit), which unwinds through here.
template <typename F>
PyObject* python_boundary(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const InternalFailure& e) {
    raise_internal_error(e.what());
  } catch (const Error& e) {
    raise_runtime_error(e.chain());
  } catch (const std::exception& e) {
    report_unexpected_exception(e.what());
  } catch (...) {
    report_unexpected_exception("unknown exception");
  }
  return nullptr;
}

inline PyObject* none() { Py_RETURN_NONE; }

}  // namespace corvelant::lib
