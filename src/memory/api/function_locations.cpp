/*
 * Keeps the file and name of each registered function and gives reports a frozen view of them,
 * with notebook cells under the names Jupyter shows. The map sits behind a shared pointer: a
 * snapshot copies only the pointer, and the next registration clones the map if a snapshot still
 * holds it. While taking a snapshot, the distinct files are passed to a small Python script run
 * under the GIL. If that script fails, the report goes on without display names.
 */
#include "src/memory/api/function_locations.h"

#include <set>

#include "src/diagnostics/logging.h"
#include "src/python/gil.h"
#include "src/python/py_ref.h"
#include "src/python/snippet.h"
#include "src/util/error.h"

namespace corvelant::memory {
namespace {

// Takes its input from the local name files and leaves its answer in result. Outside IPython the
// lookup of get_ipython raises NameError and result stays empty. With only the number map, a file
// numbered 3 becomes the pair ("Cell", "In[3]") and is joined to "Cell In[3]". Files without a
// display name are left out of result.
constexpr const char* JUPYTER_LOOKUP = R"(
result = {}
try:
    ishell = get_ipython()
except NameError:
    # Not in Jupyter
    ishell = None
if ishell is not None:
    compiler = ishell.compile
    name_of = getattr(compiler, "format_code_name", None)
    # Older IPython only keeps the cell numbers.
    numbers = getattr(compiler, "_filename_map", None) or {}
    for filename in files:
        if name_of is not None:
            updated = name_of(filename)
        elif filename in numbers:
            updated = ("Cell", f"In[{numbers[filename]}]")
        else:
            updated = None
        if updated is not None:
            result[filename] = " ".join(map(str, updated))
)";

// The caller must hold the GIL. Python failures come out as Error, which jupyter_display_names
// catches.
std::unordered_map<std::string, std::string> run_lookup(const std::vector<std::string>& files) {
  using python::PyRef;
  PyRef locals = PyRef::steal(PyDict_New());
  PyRef names = PyRef::steal(PySet_New(nullptr));
  if (!locals || !names) throw Error(python::take_exception_text());
  for (const auto& file : files) {
    // With "replace", bytes that are not valid UTF-8 become replacement characters, so one oddly
    // named file does not make the whole lookup fail.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "replace"));
    if (!text || PySet_Add(names.get(), text.get()) < 0) throw Error(python::take_exception_text());
  }
  if (PyDict_SetItemString(locals.get(), "files", names.get()) < 0) throw Error(python::take_exception_text());
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (!main_module) throw Error(python::take_exception_text());
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  // The globals of __main__ let the script see what the user's session defines, while the names it
  // assigns go into the separate locals dict and leave that session unchanged.
  PyRef done = PyRef::steal(PyRun_String(JUPYTER_LOOKUP, Py_file_input, globals, locals.get()));
  if (!done) throw Error(python::take_exception_text());
  PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
  if (!result) throw Error("not found");
  if (!PyDict_Check(result)) throw Error("result is not a dict of str to str");
  std::unordered_map<std::string, std::string> out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(result, &pos, &key, &value)) {
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    const char* v = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    // PyUnicode_AsUTF8 fails with a Python exception set, for instance on a lone surrogate. It is
    // cleared here so that it does not surface in unrelated Python code later.
    if (!k || !v) {
      PyErr_Clear();
      throw Error("result is not a dict of str to str");
    }
    // The key and value are borrowed and their text belongs to the Python strings, so both are
    // copied before the locals dict goes away.
    out.emplace(k, v);
  }
  return out;
}

}  // namespace

memtrack::FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(
    memtrack::FunctionId id) const {
  auto it = functions_->find(id);
  if (it == functions_->end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  // The stored pair has the file first and the function second; the result has the function first.
  const auto& [filename, function] = it->second;
  auto display = display_names_.find(filename);
  return {function, filename, display == display_names_.end() ? std::string_view(filename) : display->second};
}

std::set<std::string> FunctionLocationsReader::renamed_files() const {
  std::set<std::string> files;
  for (const auto& [file, shown] : display_names_) {
    // The lookup may hand back a file's own name, which does not count as a renaming.
    if (shown != file) files.insert(file);
  }
  return files;
}

const std::string* HashingFunctionLocations::filename_of(memtrack::FunctionId id) const {
  auto it = functions_->find(id);
  // The pointer looks into the current map, so use it before the next add_function, which may
  // replace the map or the string.
  return it == functions_->end() ? nullptr : &it->second.first;
}

std::string_view HashingFunctionLocations::function_of(memtrack::FunctionId id) const {
  auto it = functions_->find(id);
  return it == functions_->end() ? std::string_view() : std::string_view(it->second.second);
}

void HashingFunctionLocations::add_function(memtrack::FunctionId id, std::string filename, std::string function) {
  // Copy on write: after a snapshot the count is 2, so the next registration clones the map and
  // the reader keeps the old one. The clone has a count of 1, and later registrations write in
  // place until another snapshot is taken.
  if (functions_.use_count() > 1) functions_ = std::make_shared<FunctionMap>(*functions_);
  (*functions_)[id] = {std::move(filename), std::move(function)};
}

std::unique_ptr<FunctionLocationsReader> HashingFunctionLocations::snapshot() {
  std::shared_ptr<const FunctionMap> snapshot = functions_;
  std::set<std::string> distinct;
  // Many functions share a file, so the set asks about each file once.
  for (const auto& [id, entry] : *snapshot) distinct.insert(entry.first);
  std::vector<std::string> files(distinct.begin(), distinct.end());
  return std::make_unique<FunctionLocationsReader>(snapshot, jupyter_display_names(files));
}

std::unordered_map<std::string, std::string> jupyter_display_names(const std::vector<std::string>& files) {
  // Checked before the guard, because the GIL can only be taken while an interpreter exists.
  if (!python::python_is_running()) return {};
  python::GilGuard gil;
  try {
    return run_lookup(files);
  } catch (const Error& e) {
    logging::error("corvelant::memory::api", "=corvelant=: {}", e.chain());
    return {};
  }
}

}  // namespace corvelant::memory
