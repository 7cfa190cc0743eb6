/*
 * Gives the Python snippets of the embedded tests a window on the profiler: they read call stacks
 * and function ids, report invented allocations and run the sampler. Each function converts its
 * result into plain tuples, lists and dicts, with frames_to_list as the common form for stacks.
 * Two file-level objects carry state from one call to the next: the table of invented blocks,
 * shared by add_allocation and free_allocation, and the running sampler, which sampler_start makes
 * and sampler_stop consumes.
 */
#include "tests/embedded/probe_module.h"

#include <map>

#include "memtrack/memorytracking/memory_files.h"
#include "src/memory/api/send_to_state_thread.h"
#include "src/memory/api/tracker_state.h"
#include "src/memory/thread_state/held_bytes.h"
#include "src/python/cpython.h"
#include "src/python/line_cacher.h"
#include "src/performance/sampler.h"
#include "src/python/fingerprint.h"
#include "src/python/function_id.h"
#include "src/python/checked_memory.h"
#include "src/python/own_frames.h"
#include "src/python/thread_frames.h"

namespace {

using namespace corvelant;

// Returns a new reference. Each frame becomes (function id, line number variant, payload), in the
// order of `stack`.
PyObject* frames_to_list(const memtrack::Callstack& stack) {
  PyObject* list = PyList_New(0);
  for (const auto& call : stack.calls()) {
    PyObject* item = Py_BuildValue("(KIi)", static_cast<unsigned long long>(call.function.as_u64()),
                                   static_cast<unsigned>(call.line_number.kind()), call.line_number.bytecode_offset());
    // PyList_Append takes a reference of its own, so ours must be dropped or every frame would
    // leak.
    PyList_Append(list, item);
    Py_DECREF(item);
  }
  return list;
}

// [(function_id, variant, payload), ...] of the calling thread, outermost first.
PyObject* callstack(PyObject*, PyObject*) {
  // An uncaptured stack gives an empty list here, whereas registry shows it as None.
  auto calls = python::own_python_callstack();
  return calls ? frames_to_list(*calls) : PyList_New(0);
}

// How many frames the calling thread is in.
PyObject* depth(PyObject*, PyObject*) {
  // A thread without a Python thread state counts as depth 0.
  uintptr_t state = python::this_thread_state();
  return PyLong_FromSize_t(state ? python::own_frames(state).size() : 0);
}

// {thread_id: [(function_id, variant, payload), ...] or None when not
// captured} of every thread, as the sampler reads them.
PyObject* registry(PyObject*, PyObject*) {
  std::vector<python::PythonThreadStack> stacks;
  {
    // The read runs without the GIL, so its result stays in C++ values; Python objects are made
    // only after the GIL is taken back.
    PyThreadState* saved = PyEval_SaveThread();
    stacks = python::ThreadStackReader().read_all([](GlobalThreadId) { return true; });
    PyEval_RestoreThread(saved);
  }
  PyObject* dict = PyDict_New();
  for (const auto& [tid, stack, holds_gil] : stacks) {
    PyObject* key = PyLong_FromUnsignedLongLong(tid.value);
    // Both branches yield an owned reference, which keeps the Py_DECREF below balanced for None
    // too.
    PyObject* value = stack ? frames_to_list(*stack) : Py_NewRef(Py_None);
    PyDict_SetItem(dict, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
  }
  return dict;
}

// The id the profiler gives the code object.
PyObject* function_id(PyObject*, PyObject* code) {
  // The pointer is read as a raw code object below, so any other type has to be turned away first.
  if (!PyCode_Check(code)) return PyErr_Format(PyExc_TypeError, "a code object is needed");
  return PyLong_FromUnsignedLongLong(
      python::identify_code_object<python::DirectMemory>(reinterpret_cast<uintptr_t>(code)));
}

// The id the code object's slot holds, or None.
PyObject* cached_function_id(PyObject*, PyObject* code) {
  auto id = python::cached_code_object_function_id(code);
  if (!id) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*id);
}

// The calling thread's stack, captured where code objects may be labelled.
PyObject* callstack_labelling(PyObject* self, PyObject* args) {
  // Stays alive until callstack has returned, so the whole capture runs with labelling allowed.
  python::LabelCodeObjects labelling;
  return callstack(self, args);
}

// Computes the id from its ingredients (file, name, first line, line table) instead of from a code
// object, which lets a test check function_id independently. The line table travels with its
// length, as it may contain zero bytes.
PyObject* expected_function_id(PyObject*, PyObject* args) {
  const char* file;
  const char* name;
  int first_line;
  const char* locations;
  Py_ssize_t locations_length;
  if (!PyArg_ParseTuple(args, "ssiy#", &file, &name, &first_line, &locations, &locations_length)) return nullptr;
  return PyLong_FromUnsignedLongLong(python::calculate_function_id(
      file, name, static_cast<uint32_t>(first_line), std::string_view(locations, locations_length)));
}

// Both hashes are returned as one tuple, so a snippet compares fingerprints with a plain == or !=.
PyObject* fingerprint(PyObject*, PyObject*) {
  CallstackFingerprint f = python::get_current_thread_callstack_fingerprint();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(f.hash1), static_cast<unsigned long long>(f.hash2));
}

// The made-up blocks, counted as held as the interposer counts real ones.
std::map<uint64_t, int64_t> made_up_blocks;

// Reports an allocation at a made-up address from the calling Python frame,
// as the malloc interposer would.
PyObject* add_allocation(PyObject*, PyObject* args) {
  unsigned long long address, size;
  if (!PyArg_ParseTuple(args, "KK", &address, &size)) return nullptr;
  // The size is remembered because free_allocation gets only an address and must take the same
  // amount off the held count.
  made_up_blocks[address] = static_cast<int64_t>(size);
  memory::count_held(static_cast<int64_t>(size));
  memory::update_state().add_allocation(address, size);
  Py_RETURN_NONE;
}

PyObject* free_allocation(PyObject*, PyObject* args) {
  unsigned long long address;
  if (!PyArg_ParseTuple(args, "K", &address)) return nullptr;
  // Only a known address lowers the held count, and erasing it keeps a second free from
  // subtracting again. The removal is reported to the profiler in either case.
  if (auto it = made_up_blocks.find(address); it != made_up_blocks.end()) {
    memory::count_held(-it->second);
    made_up_blocks.erase(it);
  }
  memory::update_state().remove_allocation(address);
  Py_RETURN_NONE;
}

// Leaves made_up_blocks alone: a block added before the reset still lowers the held count when it
// is freed later.
PyObject* reset(PyObject*, PyObject*) {
  memory::update_state().reset();
  Py_RETURN_NONE;
}

// Gives (peak, current), or None when there is no figure to report.
PyObject* allocated_memory(PyObject*, PyObject*) {
  auto memory = memory::update_state().get_current_allocated_memory();
  if (!memory) Py_RETURN_NONE;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(memory->peak),
                       static_cast<unsigned long long>(memory->current));
}

// Collects written files in memory. The bytes arrive as a view, so they are copied; a path written
// twice keeps the later content.
struct MapSink : memtrack::OutputSink {
  std::map<std::string, std::string> files;
  void add_file(const std::string& path, std::string_view bytes) override { files[path] = std::string(bytes); }
};

// Writes the memory files on the state thread, as a finished job would.
struct MemoryFilesJob : memory::DumpTarget {
  MapSink sink;
  void upload_report(memory::TrackerState& state) override {
    python::PythonLineCacher lines;
    memtrack::write_memory_files(state.tracker, state.cleanup, sink, lines);
  }
};

// {file name: text} of the memory files written from the state thread.
PyObject* dump(PyObject*, PyObject*) {
  // Shared ownership keeps the job and its sink alive here after dump returns, since the files are
  // read from it below.
  auto job = std::make_shared<MemoryFilesJob>();
  memory::update_state().dump(job);
  PyObject* dict = PyDict_New();
  for (const auto& [name, text] : job->sink.files) {
    // Bytes that are not valid UTF-8 become replacement characters instead of failing the
    // conversion.
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    PyDict_SetItemString(dict, name.c_str(), value);
    Py_DECREF(value);
  }
  return dict;
}

// The one sampler in use. It must have been set by sampler_start before sampler_stop dereferences
// it.
std::unique_ptr<performance::PerformanceTracker> tracker;

PyObject* sampler_start(PyObject*, PyObject*) {
  tracker = std::make_unique<performance::PerformanceTracker>();
  Py_RETURN_NONE;
}

// Turns a timeline point into a tuple whose first item names its kind: ("unstarted",), ("dead",)
// or ("sampled", status text, frames). Returns a new reference.
PyObject* point_to_python(const performance::CallstackWithStatus& point) {
  if (std::holds_alternative<performance::Unstarted>(point)) return Py_BuildValue("(s)", "unstarted");
  if (std::holds_alternative<performance::Dead>(point)) return Py_BuildValue("(s)", "dead");
  const auto& sampled = std::get<performance::Sampled>(point);
  PyObject* frames = frames_to_list(*sampled.callstack);
  // "N" hands our reference to `frames` over to the tuple, so no Py_DECREF follows. "s" copies the
  // text while the temporary string is still alive.
  PyObject* value = Py_BuildValue("(ssN)", "sampled", std::string(performance::display_text(sampled.status)).c_str(), frames);
  return value;
}

// Stops the sampler; returns ({thread id: [point, ...]}, period, number of
// (call stack, status) counts).
PyObject* sampler_stop(PyObject*, PyObject*) {
  {
    // Waiting in join with the GIL held would stop every other Python thread, so it is released
    // meanwhile.
    PyThreadState* saved = PyEval_SaveThread();
    tracker->stop();
    tracker->join();
    PyEval_RestoreThread(saved);
  }
  auto& inner = tracker->inner();
  // finish() is called on an rvalue, so the samples are first swapped out of the tracker, which is
  // left with an empty set.
  performance::ThreadSamples fresh;
  std::swap(fresh, inner.thread_samples);
  auto timeline = std::move(fresh).finish();
  PyObject* threads = PyDict_New();
  for (const auto& [key, points] : timeline.data) {
    PyObject* list = PyList_New(0);
    for (const auto& point : points) {
      PyObject* item = point_to_python(point);
      PyList_Append(list, item);
      Py_DECREF(item);
    }
    // Only the second half of the key, the thread id, is used to name the entry.
    PyObject* tid = PyLong_FromUnsignedLongLong(key.second.value);
    PyDict_SetItem(threads, tid, list);
    Py_DECREF(tid);
    Py_DECREF(list);
  }
  // `inner` refers into the tracker, so the count has to be taken before reset destroys it.
  size_t counts = inner.callstack_counts.size();
  tracker.reset();
  // "N" gives the dict away to the result tuple without adding a reference.
  return Py_BuildValue("(NIn)", threads, timeline.period, static_cast<Py_ssize_t>(counts));
}

PyMethodDef methods[] = {
    {"sampler_start", sampler_start, METH_NOARGS, nullptr},
    {"sampler_stop", sampler_stop, METH_NOARGS, nullptr},
    {"add_allocation", add_allocation, METH_VARARGS, nullptr},
    {"free_allocation", free_allocation, METH_VARARGS, nullptr},
    {"reset", reset, METH_NOARGS, nullptr},
    {"allocated_memory", allocated_memory, METH_NOARGS, nullptr},
    {"dump", dump, METH_NOARGS, nullptr},
    {"callstack", callstack, METH_NOARGS, nullptr},
    {"callstack_labelling", callstack_labelling, METH_NOARGS, nullptr},
    {"cached_function_id", cached_function_id, METH_O, nullptr},
    {"depth", depth, METH_NOARGS, nullptr},
    {"registry", registry, METH_NOARGS, nullptr},
    {"function_id", function_id, METH_O, nullptr},
    {"expected_function_id", expected_function_id, METH_VARARGS, nullptr},
    {"fingerprint", fingerprint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 declares that the module keeps its state in globals, as `tracker` and `made_up_blocks`
// do, and so cannot be used in sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_probe", nullptr, -1, methods};

PyObject* init_probe() { return PyModule_Create(&module_def); }

}  // namespace

// Must be called before Py_InitializeEx, as main does: the table of built-in modules has to be
// complete when the interpreter starts.
void register_probe_module() { PyImport_AppendInittab("_probe", &init_probe); }
