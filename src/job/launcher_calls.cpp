/*
 * Carries a job's outcome from C++ into the launcher's Python code and registers the callbacks
 * that end a job at exit. Each call takes the GIL and runs a short Python snippet; the two
 * reporting calls first fill a dict whose keys are the variable names the snippet reads. A Python
 * failure while that dict is filled becomes an Error, which the reporting calls log instead of
 * passing on, so a summary that cannot be shown does not disturb their caller.
 */
#include "src/job/launcher_calls.h"

#include "src/diagnostics/logging.h"
#include "src/python/gil.h"
#include "src/python/json_value.h"
#include "src/python/py_ref.h"
#include "src/python/snippet.h"
#include "src/util/error.h"
#include "src/util/untrusted_json.h"

namespace corvelant::job {
namespace {

constexpr const char* LOG_TARGET = "corvelant::job";

// Each argument is looked up by name in the dict log_success fills, so a key renamed on one side
// alone ends in a NameError.
constexpr const char* LOG_RESULT = R"(
from corvelant.api import _log_result
_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,
            summary_inputs)
)";

constexpr const char* LOG_ERROR = R"(
from corvelant.api import _LOGGER
_LOGGER.error(message)
)";

// The callbacks are the library's own builtins: no Python frame of ours runs
// at exit, where a KeyboardInterrupt would cost the report.
constexpr const char* FINISH_AT_EXIT = R"(
import atexit
from corvelant._library import load_module
atexit.register(load_module("_corvelant_jobs").finish_job_at_exit)
)";

constexpr const char* FINISH_OPEN_JOB_AT_EXIT = R"(
import atexit
from corvelant._library import load_module
atexit.register(load_module("_corvelant_jobs").finish_open_job_at_exit)
)";

using python::PyRef;

// An absent text becomes None, while an empty one stays an empty str. Bytes that are not valid
// UTF-8 turn into U+FFFD rather than failing the call.
PyRef optional_text(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return PyRef::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
}

// Accepts a null value so callers can pass a constructor's result unchecked: its pending Python
// exception becomes the Error here. The dict takes its own reference, and `value` drops its one on
// return.
void set(PyObject* dict, const char* name, PyRef value) {
  if (!value || PyDict_SetItemString(dict, name, value.get()) < 0) throw Error(python::take_exception_text());
}

}  // namespace

void log_success(const JobResult& result) {
  if (!python::python_is_running()) return;
  // Outlives every PyRef in the try block, so their references are dropped with the GIL held, even
  // when an Error unwinds.
  python::GilGuard gil;
  try {
    PyRef ns = PyRef::steal(PyDict_New());
    if (!ns) throw Error(python::take_exception_text());
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(result.start_time.time_since_epoch()).count();
    set(ns.get(), "job_secs_since_epoch", PyRef::steal(PyLong_FromLongLong(since_epoch < 0 ? 0 : since_epoch)));
    set(ns.get(), "job_id", optional_text(result.job_id));
    set(ns.get(), "download_key", optional_text(result.download_key));
    set(ns.get(), "decryption_key", optional_text(result.decryption_key));
    set(ns.get(), "report_path", optional_text(result.report_path));
    set(ns.get(), "peak_memory_kb", PyRef::steal(PyLong_FromUnsignedLongLong(result.peak_memory_kb)));
    PyRef inputs = PyRef::steal(PyDict_New());
    if (!inputs) throw Error(python::take_exception_text());
    for (const auto& [name, text] : result.summary_inputs) {
      // JSON goes over parsed, so that the summary needs no json module (and
      // its regular expressions) in a program that never imported them; a
      // damaged file goes as its text, for the summary to say so.
      PyRef value;
      if (name.ends_with(".json")) {
        if (auto document = untrusted_json::parse(text, text.size())) value = python::python_value_of(*document);
        // A failed conversion may leave an exception set, which must not be pending when the text
        // is converted instead.
        if (!value) PyErr_Clear();
      }
      if (!value) value = optional_text(text);
      if (!value || PyDict_SetItemString(inputs.get(), name.c_str(), value.get()) < 0) {
        throw Error(python::take_exception_text());
      }
    }
    set(ns.get(), "summary_inputs", std::move(inputs));
    python::run_launcher_snippet(LOG_RESULT, ns.get());
  } catch (const Error& e) {
    logging::error(LOG_TARGET, "Error logging result: {}", e.chain());
  }
}

void log_error(const std::string& message) {
  if (!python::python_is_running()) return;
  python::GilGuard gil;
  try {
    PyRef ns = PyRef::steal(PyDict_New());
    if (!ns) throw Error(python::take_exception_text());
    set(ns.get(), "message", optional_text(message));
    python::run_launcher_snippet(LOG_ERROR, ns.get());
  } catch (const Error& e) {
    logging::error(LOG_TARGET, "Error logging result: {}", e.chain());
  }
}

// Python runs atexit callbacks last registered first, so those the program adds later run before
// this one. Unlike the reporting calls, nothing is caught here.
void register_shutdown_hook_for_process_mode() {
  python::GilGuard gil;
  python::run_launcher_snippet(FINISH_AT_EXIT);
}

void register_shutdown_hook_for_multiple_jobs() {
  python::GilGuard gil;
  python::run_launcher_snippet(FINISH_OPEN_JOB_AT_EXIT);
}

}  // namespace corvelant::job
