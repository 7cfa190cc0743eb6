#include "src/python/line_cacher.h"

#include <sys/stat.h>

#include "src/python/gil.h"
#include "src/python/py_ref.h"
#include "src/python/source_file.h"

namespace corvelant::python {
namespace {

// Through the interpreter's linecache: it decodes other encodings and holds
// the text of code that is in no file (notebook cells, code registered by a
// tool). `import_it` false asks only a linecache the program imported: one
// it never imported holds nothing, and importing it costs a megabyte.
SourceLines lines_through_linecache(std::string_view filename, bool import_it) {
  SourceLines lines;
  GilGuard gil;
  PyRef linecache;
  if (import_it) {
    linecache = PyRef::steal(PyImport_ImportModule("linecache"));
  } else if (PyRef module_name = PyRef::steal(PyUnicode_FromString("linecache"))) {
    linecache = PyRef::steal(PyImport_GetModule(module_name.get()));
  }
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "replace"));
  PyRef list;
  if (linecache && name) list = PyRef::steal(PyObject_CallMethod(linecache.get(), "getlines", "O", name.get()));
  if (list && PyList_Check(list.get())) {
    Py_ssize_t count = PyList_Size(list.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GetItem(list.get(), i);  // borrowed
      const char* utf8 = item && PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
      lines.append(utf8 ? utf8 : "");
    }
  }
  PyErr_Clear();
  return lines;
}

SourceLines read_lines(std::string_view filename) {
  if (filename.starts_with('/')) {
    const std::string path(filename);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      // A script read from a terminal or a pipe (python3 /dev/stdin) is not
      // read again: that could wait forever.
      if (!S_ISREG(info.st_mode)) return {};
      auto text = read_regular_file(path);
      if (!text) return {};
      if (auto lines = utf8_source_lines(std::move(*text))) return std::move(*lines);
      return lines_through_linecache(filename, true);
    }
  }
  return lines_through_linecache(filename, false);
}

}  // namespace

const SourceLines& PythonLineCacher::lines_of(std::string_view filename) const {
  auto it = files_.find(std::string(filename));
  if (it == files_.end()) it = files_.emplace(std::string(filename), read_lines(filename)).first;
  return it->second;
}

std::optional<std::string> PythonLineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (!python_is_running()) return std::nullopt;
  if (line == 0) return std::string();
  // linecache.getline gives "" for a line it does not have.
  const std::optional<std::string_view> text = lines_of(filename).line(line - 1);
  return text ? std::string(*text) : std::string();
}

}  // namespace corvelant::python
