// The _corvelant_setup extension module: InitializationMode and
// corvelant_initialize.
#include <cstdlib>

#include "src/diagnostics/messages.h"
#include "src/job/limit_exit_status.h"
#include "src/lib/initialization.h"
#include "src/lib/initialization_mode.h"
#include "src/lib/python_boundary.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/performance/thread_names.h"
#include "src/python/held_interrupt.h"
#include "src/python/import_hook.h"
#include "src/python/interpreter_exit.h"
#include "src/python/termination_hooks.h"

namespace corvelant::lib {
namespace {

PyObject* py_corvelant_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mode", nullptr};
  PyObject* mode_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:corvelant_initialize", const_cast<char**>(keywords),
                                   &mode_object)) {
    return nullptr;
  }
  auto mode = initialization_mode_of(mode_object);
  if (!mode) {
    PyErr_Format(PyExc_TypeError, "argument 'mode': '%s' object cannot be converted to 'InitializationMode'",
                 Py_TYPE(mode_object)->tp_name);
    return nullptr;
  }
  return python_boundary([&] {
    python::HeldInterrupt held;
    corvelant_initialize(*mode);
    return none();
  });
}

// The launcher's own work between initialisation and the program's first
// line is not the program's memory.
PyObject* py_suspend_tracking(PyObject*, PyObject*) {
  memory::increment_prevent_tracking_counter();
  return none();
}

PyObject* py_resume_tracking(PyObject*, PyObject*) {
  memory::decrement_prevent_tracking_counter();
  return none();
}

// The C environment's value of a variable (which the library edits; the
// interpreter's os.environ is a copy taken at start-up).
PyObject* py_getenv(PyObject*, PyObject* name) {
  const char* key = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (!key) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "getenv(name): name must be a str");
    return nullptr;
  }
  const char* value = std::getenv(key);
  if (!value) return none();
  return PyUnicode_DecodeFSDefault(value);
}

// Calls `use` with the text of a str argument, inside the no-tracking
// guard; a TypeError naming `what` for anything else.
template <typename F>
PyObject* with_text_argument(PyObject* argument, const char* what, F&& use) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(argument) ? PyUnicode_AsUTF8AndSize(argument, &size) : nullptr;
  if (!text) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    return nullptr;
  }
  return python_boundary([&] {
    memory::NoTracking guard;
    use(std::string_view(text, static_cast<size_t>(size)));
    return none();
  });
}

// Threads tell their Python name when they start (the name goes when the
// thread ends), so the timelines can say which thread is which.
PyObject* py_name_this_thread(PyObject*, PyObject* name) {
  return with_text_argument(name, "name_this_thread(name): name",
                            [](std::string_view text) { performance::name_thread(current_thread_id(), text); });
}

PyObject* py_set_process_command(PyObject*, PyObject* command) {
  return with_text_argument(command, "set_process_command(command): command",
                            [](std::string_view text) { performance::set_process_command(text); });
}

// The program ended by an uncaught KeyboardInterrupt, whose traceback the
// launcher has shown: the interpreter ends by SIGINT once it has finished
// exiting (exit handlers, the report, flushing), as python3 does.
PyObject* py_exit_by_sigint_when_done(PyObject*, PyObject*) {
  return PyBool_FromLong(python::end_by_sigint_when_done() ? 1 : 0);
}

// The job broke the limits `corvelant run` was given: a run that would
// otherwise succeed ends with `status`, after the report and every exit
// handler.
PyObject* py_fail_a_successful_exit(PyObject*, PyObject* status) {
  long value = PyLong_AsLong(status);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  if (value < 1 || value > 255) {
    PyErr_SetString(PyExc_ValueError, "fail_a_successful_exit(status): status must be 1 to 255");
    return nullptr;
  }
  job::fail_a_successful_exit(static_cast<int>(value));
  Py_RETURN_NONE;
}

// One of the launcher's lines for the user, where the profiler's own go.
PyObject* py_write_message(PyObject*, PyObject* text) {
  return with_text_argument(text, "write_message(text): text", [](std::string_view line) { messages::say(line); });
}

// Runs the program's code as python3 runs a script: its module frame has no
// caller, so nothing the program can ask of its frames (sys._getframe,
// warnings' stacklevel, logging's stack_info, tracebacks, faulthandler)
// shows the launcher's.
// The program's memory counts from `start_tracking()` on, which is called
// once the function that runs the module's code exists: the program's first
// frame is then the only one to charge.
PyObject* py_run_program(PyObject*, PyObject* args) {
  PyObject* code = nullptr;
  PyObject* globals = nullptr;
  PyObject* start_tracking = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!O:run_program", &PyCode_Type, &code, &PyDict_Type, &globals, &start_tracking)) {
    return nullptr;
  }
  // Module code run as a function gets its globals as its locals, as under exec.
  PyObject* program = PyFunction_New(code, globals);
  if (!program) return nullptr;
  PyObject* started = PyObject_CallNoArgs(start_tracking);
  if (!started) {
    Py_DECREF(program);
    return nullptr;
  }
  Py_DECREF(started);
  PyThreadState* thread = PyThreadState_Get();
  _PyInterpreterFrame* launcher = thread->cframe->current_frame;
  thread->cframe->current_frame = nullptr;
  PyObject* result = PyObject_CallNoArgs(program);
  thread->cframe->current_frame = launcher;
  Py_DECREF(program);
  return result;
}

PyObject* py_before_termination_report(PyObject*, PyObject* hook) {
  return python::add_before_termination_hook(hook);
}

PyObject* py_await_import(PyObject*, PyObject* args) {
  PyObject* name = nullptr;
  PyObject* callback = nullptr;
  if (!PyArg_ParseTuple(args, "UO:await_import", &name, &callback)) return nullptr;
  return python::await_import(name, callback);
}

PyMethodDef methods[] = {
    {"corvelant_initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_corvelant_initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "corvelant_initialize(mode)\n--\n\n"
     "Minimal initialization, just enough that we can get some logging going in\n"
     "case things go wrong, and to do some other initialization. Call from Python\n"
     "on startup."},
    {"await_import", &py_await_import, METH_VARARGS,
     "await_import(name, callback)\n--\n\ncallback(module) once `name` is first imported, unseen by tracers."},
    {"before_termination_report", &py_before_termination_report, METH_O,
     "before_termination_report(hook)\n--\n\nhook() runs, once, before the report of a terminated job."},
    {"getenv", &py_getenv, METH_O, "getenv(name)\n--\n\nThe C environment's value of a variable, or None."},
    {"suspend_tracking_on_this_thread", &py_suspend_tracking, METH_NOARGS,
     "suspend_tracking_on_this_thread()\n--\n\nStop counting this thread's memory until resumed."},
    {"resume_tracking_on_this_thread", &py_resume_tracking, METH_NOARGS,
     "resume_tracking_on_this_thread()\n--\n\nCount this thread's memory again."},
    {"name_this_thread", &py_name_this_thread, METH_O,
     "name_this_thread(name)\n--\n\nThe name this thread's timeline is shown under."},
    {"set_process_command", &py_set_process_command, METH_O,
     "set_process_command(command)\n--\n\nWhat this process runs, as its timelines' heading shows it."},
    {"exit_by_sigint_when_done", &py_exit_by_sigint_when_done, METH_NOARGS,
     "exit_by_sigint_when_done()\n--\n\nEnd by SIGINT after the interpreter has exited; False when unavailable."},
    {"fail_a_successful_exit", &py_fail_a_successful_exit, METH_O,
     "fail_a_successful_exit(status)\n--\n\nExit with status instead of 0 when the process ends."},
    {"run_program", &py_run_program, METH_VARARGS,
     "run_program(code, globals, start_tracking)\n--\n\n"
     "Run the program's code in a module frame with no caller, counting its memory from its start."},
    {"write_message", &py_write_message, METH_O,
     "write_message(text)\n--\n\nWrite a line where the profiler's messages go."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvelant_setup", nullptr, -1, methods};

}  // namespace
}  // namespace corvelant::lib

extern "C" [[gnu::visibility("default")]] PyObject* PyInit__corvelant_setup() {
  using namespace corvelant::lib;
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  PyObject* mode_type = initialization_mode_type();
  PyObject* error_type = internal_error_type();
  if (!mode_type || !error_type || PyModule_AddObjectRef(module, "InitializationMode", mode_type) < 0 ||
      PyModule_AddObjectRef(module, "CorvelantInternalError", error_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
