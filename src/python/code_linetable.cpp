/*
 * Copies the table's bytes so the result outlives the code object; a missing or non-bytes table
 * gives empty bytes.
 */
#include "src/python/code_linetable.h"

namespace corvelant::python {

Linetable linetable_of(PyCodeObject* code) {
  PyObject* table = code->co_linetable;
  std::string bytes;
  if (table && PyBytes_Check(table)) bytes.assign(PyBytes_AsString(table), static_cast<size_t>(PyBytes_Size(table)));
  return Linetable(std::move(bytes), code->co_firstlineno);
}

}  // namespace corvelant::python
