#include "src/python/snippet.h"

#include "src/python/py_ref.h"
#include "src/util/error.h"

namespace corvelant::python {

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  if (!v) return t ? "unknown Python error" : "no Python error set";
  std::string text;
  if (PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"))) {
    if (const char* n = PyUnicode_AsUTF8(name.get())) text = n;
  }
  PyErr_Clear();
  if (PyRef str = PyRef::steal(PyObject_Str(v.get()))) {
    if (const char* s = PyUnicode_AsUTF8(str.get())) {
      if (*s) text += text.empty() ? s : std::string(": ") + s;
    }
  }
  PyErr_Clear();
  return text;
}

void run_snippet(std::string_view source, PyObject* namespace_dict) {
  PyRef fresh;
  if (!namespace_dict) {
    fresh = PyRef::steal(PyDict_New());
    if (!fresh) throw Error(take_exception_text());
    namespace_dict = fresh.get();
  }
  if (!PyDict_GetItemString(namespace_dict, "__builtins__")) {
    PyDict_SetItemString(namespace_dict, "__builtins__", PyEval_GetBuiltins());
  }
  std::string text(source);
  PyRef code = PyRef::steal(Py_CompileString(text.c_str(), SNIPPET_FILE, Py_file_input));
  if (!code) throw Error(take_exception_text());
  PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), namespace_dict, namespace_dict));
  if (!result) throw Error(take_exception_text());
}

}  // namespace corvelant::python
