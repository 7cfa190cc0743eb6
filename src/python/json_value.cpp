/*
 * Turns a parsed JSON tree into Python objects depth first: a container is created empty, then
 * filled with its converted children, and a null from any child ends the whole conversion.
 */
#include "src/python/json_value.h"

namespace corvelant::python {
namespace {

// Malformed bytes become U+FFFD instead of raising, and the explicit size keeps embedded NULs.
PyRef text(const std::string& value) {
  return PyRef::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

}  // namespace

PyRef python_value_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return PyRef::borrow(Py_None);
    case nlohmann::json::value_t::boolean:
      return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case nlohmann::json::value_t::number_integer:
      return PyRef::steal(PyLong_FromLongLong(value.get<int64_t>()));
    // Kept apart from the signed case: 18446744073709551615 read as int64_t would come out as -1.
    case nlohmann::json::value_t::number_unsigned:
      return PyRef::steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case nlohmann::json::value_t::string:
      return text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return list;
      for (const auto& item : value) {
        PyRef converted = python_value_of(item);
        // PyList_Append takes its own reference, unlike PyList_SetItem, so `converted` still owns
        // its own. The failed call has already set the exception.
        if (!converted || PyList_Append(list.get(), converted.get()) < 0) return PyRef();
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (const auto& [key, item] : value.items()) {
        PyRef name = text(key);
        PyRef converted = python_value_of(item);
        // Keys differing only in malformed bytes can decode alike; the later item then replaces
        // the earlier.
        if (!name || !converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) return PyRef();
      }
      return dict;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "a JSON value of no JSON type");
  return PyRef();
}

}  // namespace corvelant::python
