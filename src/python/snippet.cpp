/*
 * Compiles and evaluates Python source held in C++ strings, turning a raised Python exception into
 * a C++ Error. run_launcher_snippet() goes through run_snippet() three times with one dict:
 * `__folder`, set from C++, steers the package search, and `__before`, bound by that search, tells
 * the clean-up which modules were there first. Once the search has succeeded, the clean-up runs
 * whether the caller's snippet returns or throws.
 */
#include "src/python/snippet.h"

#include <csignal>

#include "src/python/py_ref.h"
#include "src/util/own_location.h"
#include "src/util/error.h"

namespace corvelant::python {

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Before this the value may be null or a bare argument rather than an exception instance; str()
  // below needs the instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  // Ctrl-C that landed in the profiler's own Python code is the program's:
  // armed again for its next line.
  if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_KeyboardInterrupt)) PyErr_SetInterruptEx(SIGINT);
  if (!v) return t ? "unknown Python error" : "no Python error set";
  std::string text;
  if (PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"))) {
    if (const char* n = PyUnicode_AsUTF8(name.get())) text = n;
  }
  // A failed name lookup or UTF-8 conversion must not stay pending when PyObject_Str() runs.
  PyErr_Clear();
  if (PyRef str = PyRef::steal(PyObject_Str(v.get()))) {
    if (const char* s = PyUnicode_AsUTF8(str.get())) {
      // ValueError("bad") gives "ValueError: bad"; one whose str() is empty gives just
      // "ValueError".
      if (*s) text += text.empty() ? s : std::string(": ") + s;
    }
  }
  PyErr_Clear();
  return text;
}

namespace {

// `given` when there is one, else a fresh dict.
PyRef namespace_or_fresh(PyObject* given) {
  PyRef dict = given ? PyRef::borrow(given) : PyRef::steal(PyDict_New());
  if (!dict) throw Error(take_exception_text());
  return dict;
}

}  // namespace

void run_snippet(std::string_view source, PyObject* given_namespace) {
  PyRef namespace_ref = namespace_or_fresh(given_namespace);
  PyObject* namespace_dict = namespace_ref.get();
  if (!PyDict_GetItemString(namespace_dict, "__builtins__")) {
    PyDict_SetItemString(namespace_dict, "__builtins__", PyEval_GetBuiltins());
  }
  std::string text(source);
  PyRef code = PyRef::steal(Py_CompileString(text.c_str(), SNIPPET_FILE, Py_file_input));
  if (!code) throw Error(take_exception_text());
  // With one dict as globals and locals, names the snippet binds stay in it for a later snippet.
  PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
  if (!result) throw Error(take_exception_text());
}

namespace {

// The module is entered in sys.modules before it executes, so imports of the package during its
// own start find it; a failed start takes the entry out again.
constexpr const char* FIND_THE_PACKAGE = R"(
import sys
__before = set(sys.modules)
if "corvelant" not in sys.modules and __folder:
    from _frozen_importlib import module_from_spec
    from _frozen_importlib_external import PathFinder
    __spec = PathFinder.find_spec("corvelant", [__folder])
    if __spec is not None:
        __package = module_from_spec(__spec)
        sys.modules["corvelant"] = __package
        try:
            __spec.loader.exec_module(__package)
        except BaseException:
            del sys.modules["corvelant"]
            raise
)";

// Every launcher snippet imports the package's _library, directly or not.
constexpr const char* FORGET_OWN_MODULES = R"(
import sys
if "corvelant._library" in sys.modules:
    sys.modules["corvelant._library"].forget_own_modules(__before)
)";

// The folder holding the `corvelant` package: the library's own folder's
// parent, when the library lives in the package.
std::string package_parent() {
  std::string folder = folder_of_this_library();
  constexpr std::string_view PACKAGE = "/corvelant/";
  // "/opt/lib/corvelant/" gives "/opt/lib/"; a library elsewhere gives an empty folder, and the
  // search is skipped.
  if (!folder.ends_with(PACKAGE)) return {};
  return folder.substr(0, folder.size() - PACKAGE.size() + 1);
}

}  // namespace

void run_launcher_snippet(std::string_view source, PyObject* given_namespace) {
  PyRef namespace_ref = namespace_or_fresh(given_namespace);
  PyObject* namespace_dict = namespace_ref.get();
  static const std::string parent = package_parent();
  PyRef folder = PyRef::steal(PyUnicode_DecodeFSDefault(parent.c_str()));
  if (!folder || PyDict_SetItemString(namespace_dict, "__folder", folder.get()) < 0) {
    throw Error(take_exception_text());
  }
  run_snippet(FIND_THE_PACKAGE, namespace_dict);
  try {
    run_snippet(source, namespace_dict);
  } catch (...) {
    // A failing clean-up is swallowed here so that `throw;` passes on the snippet's own exception.
    try {
      run_snippet(FORGET_OWN_MODULES, namespace_dict);
    } catch (...) {
    }
    throw;
  }
  run_snippet(FORGET_OWN_MODULES, namespace_dict);
}

}  // namespace corvelant::python
