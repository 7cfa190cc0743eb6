/*
 * Sets the pending Python exception for failures caught at the boundary. The functions only set
 * it, so the GIL must be held and the caller still has to return null to the interpreter.
 */
#include "src/lib/python_boundary.h"

#include <atomic>
#include <string>

namespace corvelant::lib {
namespace {

constexpr const char* INTERNAL_ERROR_DOC =
    "Raised when Corvelant hits an internal failure. Profiling is switched off "
    "for the rest of the process; the program itself runs on unaffected.";

std::atomic<PyObject*> internal_error{nullptr};

}  // namespace

PyObject* internal_error_type() {
  PyObject* type = internal_error.load();
  if (type) return type;
  // Modules are created with the GIL held, so creation is not racy.
  type = PyErr_NewExceptionWithDoc("_corvelant_setup.CorvelantInternalError", INTERNAL_ERROR_DOC,
                                   PyExc_Exception, nullptr);
  // A failed creation stores null, so the next call tries again; meanwhile raise_internal_error
  // falls back to RuntimeError.
  internal_error.store(type);
  return type;
}

void raise_internal_error(const char* message) {
  PyObject* type = internal_error_type();
  PyErr_SetString(type ? type : PyExc_RuntimeError, message);
}

void raise_runtime_error(const std::string& message) { PyErr_SetString(PyExc_RuntimeError, message.c_str()); }

void report_unexpected_exception(const char* what) {
  try {
    // The InternalFailure thrown here is caught just below, so it reaches Python by the same route
    // as others.
    internal_failure(std::string("unexpected exception: ") + what);
  } catch (const InternalFailure& e) {
    raise_internal_error(e.what());
  }
}

}  // namespace corvelant::lib
