#include "src/python/line_cacher.h"

#include "src/python/gil.h"
#include "src/python/py_ref.h"

namespace corvelant::python {

std::optional<std::string> PythonLineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (!python_is_running()) return std::nullopt;
  GilGuard gil;
  PyRef linecache = PyRef::steal(PyImport_ImportModule("linecache"));
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "replace"));
  PyRef text;
  if (linecache && name) {
    text = PyRef::steal(PyObject_CallMethod(linecache.get(), "getline", "OI", name.get(), line));
  }
  PyRef str = text ? PyRef::steal(PyObject_Str(text.get())) : PyRef();
  const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8);
}

}  // namespace corvelant::python
