// The _corvelant_jobs extension module: starting, finishing and inspecting
// jobs from Python.
#include "src/configuration/configuration.h"
#include "src/diagnostics/profiling_broken.h"
#include "src/job/current_job.h"
#include "src/job/process_end.h"
#include "src/lib/python_boundary.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/thread_state/thread_state.h"
#include "src/python/gil.h"
#include "src/python/py_ref.h"

namespace corvelant::lib {
namespace {

using python::PyRef;

// Accepts str, bytes or a path-like object. An empty result means either no value (null or None,
// no Python error set) or a failed conversion, which leaves the Python error set; callers must
// tell the two apart. Bytes are decoded with the filesystem encoding first, so b"out" gives "out",
// and text that cannot be written as UTF-8 fails.
std::optional<std::string> text_argument(PyObject* object) {
  if (!object || object == Py_None) return std::nullopt;
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) return std::nullopt;
  if (PyBytes_Check(path.get())) {
    PyRef decoded = PyRef::steal(PyUnicode_DecodeFSDefault(PyBytes_AsString(path.get())));
    path = std::move(decoded);
  }
  const char* text = path ? PyUnicode_AsUTF8(path.get()) : nullptr;
  if (!text) return std::nullopt;
  return std::string(text);
}

PyObject* py_set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", nullptr};
  const char* job_id;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:set_job_id", const_cast<char**>(keywords), &job_id)) return nullptr;
  return python_boundary([&] {
    auto& slot = job::job_session();
    std::lock_guard lock(slot.mutex);
    // Without a running job the new ID is dropped silently and Python still gets None.
    if (slot.job) slot.job->set_job_id(job_id);
    return none();
  });
}

PyObject* py_start_job(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", "output_path", nullptr};
  const char* job_id;
  PyObject* output_path = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:start_job", const_cast<char**>(keywords), &job_id,
                                   &output_path)) {
    return nullptr;
  }
  std::optional<std::string> path;
  // None is sorted out here, so an empty result from text_argument below can only mean a failure.
  if (output_path != Py_None) {
    path = text_argument(output_path);
    if (!path) {
      // Keeps the error the conversion raised, and sets one only if there is none: returning null
      // without an error set would itself be an error to the interpreter.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "argument 'output_path': expected a path");
      return nullptr;
    }
  }
  return python_boundary([&] {
    job::start_job(std::string(job_id), std::move(path), true);
    return none();
  });
}

PyObject* py_finish_job(PyObject*, PyObject*) {
  return python_boundary([]() -> PyObject* {
    if (ProfilingBroken::is_broken()) return none();
    bool upload_skipped;
    {
      // The GIL is released only around finish_job; the scope ends before the bool is made, which
      // needs the GIL again.
      python::GilRelease release;
      upload_skipped = job::finish_job();
    }
    // True when Ctrl-C skipped the upload: the caller decides what the
    // interrupt means.
    return PyBool_FromLong(upload_skipped ? 1 : 0);
  });
}

// Registered with atexit directly: a builtin, so no Python code of ours runs
// (and no KeyboardInterrupt can land) between the exit handlers and the
// report.
PyObject* py_finish_job_at_exit(PyObject*, PyObject*) {
  return python_boundary([] {
    job::finish_job_at_exit();
    return none();
  });
}

// Called with the GIL held and does not release it here: the function it calls needs the GIL for
// its own checks and releases it around the report itself.
PyObject* py_finish_open_job_at_exit(PyObject*, PyObject*) {
  return python_boundary([] {
    job::finish_open_job_at_exit();
    return none();
  });
}

PyObject* py_discard_job(PyObject*, PyObject*) {
  return python_boundary([] {
    {
      // As in py_finish_job, the GIL is given up for the call and held again before none(). Unlike
      // there, a broken profiler is not checked for first.
      python::GilRelease release;
      job::discard_job();
    }
    return none();
  });
}

PyObject* py_job_status(PyObject*, PyObject*) {
  return python_boundary([]() -> PyObject* {
    memory::NoTracking guard;
    auto& slot = job::job_session();
    // Held until the dictionary is complete, so the job referred to below cannot be replaced in
    // the session while its fields are read.
    std::lock_guard lock(slot.mutex);
    PyRef status = PyRef::steal(PyDict_New());
    if (!status) return nullptr;
    // Takes over the reference to `value`, whether or not the insertion works. A null value, from
    // a failed constructor, counts as a failure, so callers can pass a fresh object without
    // checking it.
    auto put = [&](const char* key, PyObject* value) {
      PyRef owned = PyRef::steal(value);
      return owned && PyDict_SetItemString(status.get(), key, owned.get()) == 0;
    };
    if (!slot.job) {
      if (!put("in_job", PyBool_FromLong(0))) return nullptr;
      return status.release();
    }
    const auto& job = *slot.job;
    auto memory = memory::update_state().get_current_allocated_memory();
    // Whole kibibytes, rounded down: a peak of 1,536 bytes is reported as 1. With no answer about
    // memory the peak is 0, not an error.
    uint64_t peak_kb = memory ? memory->peak >> 10 : 0;
    PyObject* download_key = Py_None;
    PyObject* decryption_key = Py_None;
    // These own the key strings, while the raw pointers above only borrow them or None. They are
    // declared outside the branch so that the strings live until they are in the dictionary.
    PyRef download, decryption;
    if (job.session()) {
      auto registration = job.session()->registration_status();
      // Both keys stay None until the session is registered. After that the decryption key is
      // given, and the download key only if the registration carries one.
      if (auto* registered = std::get_if<client::Registered>(&registration)) {
        if (registered->result.download_key) {
          download = PyRef::steal(PyUnicode_FromString(registered->result.download_key->c_str()));
          download_key = download.get();
        }
        decryption = PyRef::steal(PyUnicode_FromString(job.combo_key().c_str()));
        decryption_key = decryption.get();
      }
    }
    // The chain stops at the first failure, and later values are not even created. The two keys
    // get an extra reference because `put` consumes one, while the owners above, or None, keep
    // their own.
    if (!put("in_job", PyBool_FromLong(1)) ||
        !put("id", PyUnicode_FromString(job.job_id().value_or("Not set").c_str())) ||
        !put("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb)) ||
        !put("download_key", Py_NewRef(download_key)) || !put("decryption_key", Py_NewRef(decryption_key))) {
      return nullptr;
    }
    return status.release();
  });
}

// A worker's part of the running job, received from a cluster: its
// description (JSON) and its report files ({name: text}).
PyObject* py_add_cluster_part(PyObject*, PyObject* args) {
  const char* meta;
  PyObject* files;
  if (!PyArg_ParseTuple(args, "sO!:add_cluster_part", &meta, &PyDict_Type, &files)) return nullptr;
  std::map<std::string, std::string> contents;
  PyObject *key, *value;
  Py_ssize_t position = 0;
  // PyDict_Next lends its references, so the texts are copied into C++ strings here, while the
  // arguments are still held. One entry that is not text rejects the whole part before the job is
  // touched.
  while (PyDict_Next(files, &position, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "add_cluster_part: files must map names to texts");
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8(key);
    const char* text = name ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    if (!text) return nullptr;
    // Built with the explicit size, so a text with a zero character inside is kept whole.
    contents.emplace(name, std::string(text, static_cast<size_t>(size)));
  }
  return python_boundary([&] {
    memory::NoTracking guard;
    report::ClusterPart part;
    // The part is built before the session lock is taken, so parsing does not hold up other users
    // of the session, and a malformed description is reported even when no job runs. The exception
    // is rethrown as Error, the type this code uses for failures Python should see.
    try {
      part = report::cluster_part(meta, std::move(contents));
    } catch (const std::invalid_argument& e) {
      throw Error(e.what());
    }
    auto& slot = job::job_session();
    // The check for a job and the addition share one lock, so the job cannot be taken out of the
    // session between them.
    std::lock_guard lock(slot.mutex);
    if (!slot.job) throw Error("No job is running: a cluster's part has nothing to join");
    slot.job->add_cluster_part(std::move(part));
    return none();
  });
}

PyObject* py_abort_profiling(PyObject*, PyObject*) {
  return python_boundary([] {
    memory::update_state().abort_profiling();
    return none();
  });
}

PyObject* py_is_parent_process(PyObject*, PyObject*) {
  return python_boundary([] { return PyBool_FromLong(configuration().is_child() ? 0 : 1); });
}

// The functions that take keywords have three parameters, hence the cast through a plain function
// pointer. METH_KEYWORDS must stay with them: it is what makes the interpreter pass the third
// argument. The null entry ends the table.
PyMethodDef methods[] = {
    {"set_job_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_set_job_id)),
     METH_VARARGS | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from corvelant/api.py."},
    {"start_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_start_job)),
     METH_VARARGS | METH_KEYWORDS, "start_job(job_id, output_path=None)\n--\n\nStart a new job, the Python API."},
    {"finish_job", &py_finish_job, METH_NOARGS,
     "finish_job()\n--\n\nFinish the current job; True when Ctrl-C skipped the report's upload."},
    {"finish_job_at_exit", &py_finish_job_at_exit, METH_NOARGS,
     "finish_job_at_exit()\n--\n\nFinish the job as the interpreter exits; the report cannot be interrupted."},
    {"finish_open_job_at_exit", &py_finish_open_job_at_exit, METH_NOARGS,
     "finish_open_job_at_exit()\n--\n\nFinish a job the program left running, as the interpreter exits."},
    {"discard_job", &py_discard_job, METH_NOARGS,
     "discard_job()\n--\n\nEnd the current job without a report, for a program that never ran."},
    {"job_status", &py_job_status, METH_NOARGS, "job_status()\n--\n\nGet the job status."},
    {"add_cluster_part", &py_add_cluster_part, METH_VARARGS,
     "add_cluster_part(meta, files)\n--\n\nAdd a cluster worker's part to the running job."},
    {"abort_profiling", &py_abort_profiling, METH_NOARGS, "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", &py_is_parent_process, METH_NOARGS, "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_corvelant_jobs", nullptr, -1, methods};

}  // namespace
}  // namespace corvelant::lib

// The import system looks this symbol up by name, so it needs C linkage and default visibility,
// and the part after PyInit_ must match the module's name.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit__corvelant_jobs() {
  return PyModule_Create(&corvelant::lib::module_def);
}
