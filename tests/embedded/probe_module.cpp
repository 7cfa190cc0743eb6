#include "tests/embedded/probe_module.h"

#include "src/python/cpython.h"
#include "src/python/current_python_frames.h"
#include "src/python/eval_hook.h"
#include "src/python/fingerprint.h"
#include "src/python/function_id.h"
#include "src/python/memory_reader.h"
#include "src/python/thread_stack_tls.h"

namespace {

using namespace corvelant;

PyObject* frames_to_list(const memtrack::Callstack& stack) {
  PyObject* list = PyList_New(0);
  for (const auto& call : stack.calls()) {
    PyObject* item = Py_BuildValue("(KIi)", static_cast<unsigned long long>(call.function.as_u64()),
                                   static_cast<unsigned>(call.line_number.kind()), call.line_number.bytecode_offset());
    PyList_Append(list, item);
    Py_DECREF(item);
  }
  return list;
}

// [(function_id, variant, payload), ...] of the calling thread, outermost first.
PyObject* callstack(PyObject*, PyObject*) {
  python::ThreadStack* stack = python::current_thread_stack();
  auto reader = python::MemoryReader::open();
  if (!stack || !reader) return PyList_New(0);
  auto calls = stack->get_callstack(*reader);
  return calls ? frames_to_list(*calls) : PyList_New(0);
}

PyObject* depth(PyObject*, PyObject*) {
  python::ThreadStack* stack = python::current_thread_stack();
  return PyLong_FromLong(stack ? stack->depth() : 0);
}

// {thread_id: [(function_id, variant, payload), ...]} of every registered thread.
PyObject* registry(PyObject*, PyObject*) {
  auto stacks = python::all_thread_frames().get_callstacks();
  PyObject* dict = PyDict_New();
  for (const auto& [tid, stack] : stacks) {
    PyObject* key = PyLong_FromUnsignedLongLong(tid.value);
    PyObject* value = frames_to_list(stack);
    PyDict_SetItem(dict, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
  }
  return dict;
}

PyObject* function_id(PyObject*, PyObject* code) {
  auto id = python::cached_code_object_function_id(code);
  if (!id) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*id);
}

PyObject* expected_function_id(PyObject*, PyObject* args) {
  const char* file;
  const char* name;
  int first_line;
  if (!PyArg_ParseTuple(args, "ssi", &file, &name, &first_line)) return nullptr;
  return PyLong_FromUnsignedLongLong(python::calculate_function_id(file, name, static_cast<uint32_t>(first_line)));
}

PyObject* fingerprint(PyObject*, PyObject*) {
  CallstackFingerprint f = python::get_current_thread_callstack_fingerprint();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(f.hash1), static_cast<unsigned long long>(f.hash2));
}

PyObject* reinstall_default_eval(PyObject*, PyObject*) {
  python::schedule_reinstall_default_eval_function();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"callstack", callstack, METH_NOARGS, nullptr},
    {"depth", depth, METH_NOARGS, nullptr},
    {"registry", registry, METH_NOARGS, nullptr},
    {"function_id", function_id, METH_O, nullptr},
    {"expected_function_id", expected_function_id, METH_VARARGS, nullptr},
    {"fingerprint", fingerprint, METH_NOARGS, nullptr},
    {"reinstall_default_eval", reinstall_default_eval, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_probe", nullptr, -1, methods};

PyObject* init_probe() { return PyModule_Create(&module_def); }

}  // namespace

void register_probe_module() { PyImport_AppendInittab("_probe", &init_probe); }
