#include "src/python/line_cacher.h"

#include "src/python/gil.h"
#include "src/python/py_ref.h"

namespace corvelant::python {
namespace {

std::vector<std::string> read_lines(std::string_view filename) {
  std::vector<std::string> lines;
  GilGuard gil;
  PyRef linecache = PyRef::steal(PyImport_ImportModule("linecache"));
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "replace"));
  PyRef list;
  if (linecache && name) list = PyRef::steal(PyObject_CallMethod(linecache.get(), "getlines", "O", name.get()));
  if (list && PyList_Check(list.get())) {
    Py_ssize_t count = PyList_Size(list.get());
    lines.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GetItem(list.get(), i);  // borrowed
      const char* utf8 = item && PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
      lines.emplace_back(utf8 ? utf8 : "");
    }
  }
  PyErr_Clear();
  return lines;
}

}  // namespace

const std::vector<std::string>& PythonLineCacher::lines_of(std::string_view filename) const {
  auto it = files_.find(std::string(filename));
  if (it == files_.end()) it = files_.emplace(std::string(filename), read_lines(filename)).first;
  return it->second;
}

std::optional<std::string> PythonLineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (!python_is_running()) return std::nullopt;
  const auto& lines = lines_of(filename);
  // linecache.getline gives "" for a line it does not have.
  if (line == 0 || line > lines.size()) return std::string();
  return lines[line - 1];
}

}  // namespace corvelant::python
