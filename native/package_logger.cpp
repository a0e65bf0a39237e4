// The records of the package's loggers, made in the core.
//
// A logger of the package is a PackageLogger (qorv_agents/utils/package_logger.py), a
// logging.Logger whose _log is `package_log` here: it finds the caller, makes the
// record and hands it to the logger's handle, as logging.Logger._log does, and the
// record is the one logging makes, attribute for attribute and in the same order
// (the tests compare them). It does this only while logging is as this file knows it:
// the Python version's LogRecord.__init__, findCaller and makeRecord are logging's own
// (no class, subclass or instance replaced them), so is logging.Logger._log, the record
// factory is logging.LogRecord itself, no stack is asked for, and a Python
// frame is calling. Else the logger's record is made by logging.Logger._log as it
// stands, a host's replacement included. Likewise debug, info, warning, error, critical
// and log: a host's replacement of one on logging.Logger runs in the core's place. The flags logThreads, logProcesses, logMultiprocessing and
// logAsyncioTasks, _srcfile and _startTime are read from logging for every record, and
// the threading, multiprocessing and asyncio functions the record is made with are
// looked up and called as logging calls them (a library that patches them is seen).
//
// Every object is held by a strong reference while it is used: the functions called
// here may run Python code.

#include <nanobind/nanobind.h>

#include "log_text.h"

#include <frameobject.h>

#include <cmath>
#include <initializer_list>
#include <vector>
#include <ctime>
#include <unistd.h>

namespace nb = nanobind;

namespace {

[[noreturn]] void raise_pending() { nb::raise_python_error(); }

[[noreturn]] void fail(const char* text) {
    PyErr_SetString(PyExc_AttributeError, text);
    raise_pending();
}

nb::object steal_or_raise(PyObject* obj) {
    if (obj == nullptr) raise_pending();
    return nb::steal(obj);
}

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

// What is looked up, interned once and held for the life of the process.
struct Names {
    PyObject* srcfile = intern("_srcfile");
    PyObject* start_time = intern("_startTime");
    PyObject* log_threads = intern("logThreads");
    PyObject* log_processes = intern("logProcesses");
    PyObject* log_multiprocessing = intern("logMultiprocessing");
    PyObject* log_asyncio_tasks = intern("logAsyncioTasks");
    PyObject* level_to_name = intern("_levelToName");
    PyObject* get_level_name = intern("getLevelName");
    PyObject* is_internal_frame = intern("_is_internal_frame");
    PyObject* currentframe = intern("currentframe");
    PyObject* record_factory = intern("_logRecordFactory");
    PyObject* threading = intern("threading");
    PyObject* get_ident = intern("get_ident");
    PyObject* current_thread = intern("current_thread");
    PyObject* name = intern("name");
    PyObject* sys = intern("sys");
    PyObject* modules = intern("modules");
    PyObject* multiprocessing = intern("multiprocessing");
    PyObject* current_process = intern("current_process");
    PyObject* asyncio = intern("asyncio");
    PyObject* current_task = intern("current_task");
    PyObject* get_name = intern("get_name");
    PyObject* exc_info = intern("exc_info");
    PyObject* find_caller = intern("findCaller");
    PyObject* make_record = intern("makeRecord");
    PyObject* log = intern("_log");
    PyObject* init = intern("__init__");
    PyObject* handle = intern("handle");
    PyObject* call_handlers = intern("callHandlers");
    PyObject* filter = intern("filter");
    PyObject* filters = intern("filters");
    PyObject* disabled = intern("disabled");
    PyObject* handlers = intern("handlers");
    PyObject* levelno = intern("levelno");
    PyObject* level = intern("level");
    PyObject* propagate = intern("propagate");
    PyObject* parent = intern("parent");
    PyObject* last_resort = intern("lastResort");
    PyObject* raise_exceptions = intern("raiseExceptions");
    PyObject* manager = intern("manager");
    PyObject* emitted_warning = intern("emittedNoHandlerWarning");
    PyObject* stderr_name = intern("stderr");
    PyObject* write = intern("write");
    PyObject* flush = intern("flush");
    PyObject* lock = intern("lock");
    PyObject* acquire = intern("acquire");
    PyObject* release = intern("release");
    PyObject* format = intern("format");
    PyObject* formatter = intern("formatter");
    PyObject* default_formatter = intern("_defaultFormatter");
    PyObject* stream = intern("stream");
    PyObject* terminator = intern("terminator");
    PyObject* emit = intern("emit");
    PyObject* handle_error = intern("handleError");
    PyObject* is_enabled_for = intern("isEnabledFor");
    PyObject* time = intern("time");
    PyObject* cache = intern("_cache");
    PyObject* message = intern("message");
    PyObject* asctime = intern("asctime");
    PyObject* main_process = intern("MainProcess");
    PyObject* unknown_file = intern("(unknown file)");
    PyObject* unknown_function = intern("(unknown function)");
    PyObject* importlib = intern("importlib");
    PyObject* bootstrap = intern("_bootstrap");
    // Logger's methods the core stands in for, in the order of `level_methods`.
    PyObject* level_methods[6] = {intern("debug"), intern("info"), intern("warning"), intern("error"), intern("critical"),
                                  intern("log")};
    // The record's attributes, in the order LogRecord.__init__ sets them.
    PyObject* a_name = intern("name");
    PyObject* a_msg = intern("msg");
    PyObject* a_args = intern("args");
    PyObject* a_levelname = intern("levelname");
    PyObject* a_levelno = intern("levelno");
    PyObject* a_pathname = intern("pathname");
    PyObject* a_filename = intern("filename");
    PyObject* a_module = intern("module");
    PyObject* a_exc_info = intern("exc_info");
    PyObject* a_exc_text = intern("exc_text");
    PyObject* a_stack_info = intern("stack_info");
    PyObject* a_lineno = intern("lineno");
    PyObject* a_func_name = intern("funcName");
    PyObject* a_created = intern("created");
    PyObject* a_msecs = intern("msecs");
    PyObject* a_relative_created = intern("relativeCreated");
    PyObject* a_thread = intern("thread");
    PyObject* a_thread_name = intern("threadName");
    PyObject* a_process_name = intern("processName");
    PyObject* a_process = intern("process");
    PyObject* a_task_name = intern("taskName");
};

const Names& names() {
    static const Names* made = new Names();
    return *made;
}

// logging as the package found it, taken when PackageLogger is set up.
struct Logging {
    PyObject* globals = nullptr;         // logging's module dict
    PyTypeObject* logger = nullptr;      // logging.Logger
    PyTypeObject* record = nullptr;      // logging.LogRecord
    PyObject* log = nullptr;             // logging's own Logger._log, findCaller, makeRecord
    PyObject* find_caller = nullptr;
    PyObject* make_record = nullptr;
    PyObject* record_init = nullptr;     // logging's own LogRecord.__init__
    PyObject* get_level_name = nullptr;  // logging's own module functions
    PyObject* is_internal_frame = nullptr;
    PyObject* currentframe = nullptr;
    PyObject* get_ident = nullptr;       // _thread.get_ident
    PyObject* time_time = nullptr;       // time.time
    PyObject* mapping = nullptr;         // collections.abc.Mapping
    // logging's own handing of a record to the handlers: Logger.handle and callHandlers,
    // Filterer.filter, Handler.handle, format, acquire and release, StreamHandler.emit and flush.
    PyTypeObject* stream_handler = nullptr;
    PyObject* logger_handle = nullptr;
    PyObject* call_handlers = nullptr;
    PyObject* filterer_filter = nullptr;
    PyObject* handler_handle = nullptr;
    PyObject* handler_format = nullptr;
    PyObject* handler_acquire = nullptr;
    PyObject* handler_release = nullptr;
    PyObject* stream_emit = nullptr;
    PyObject* stream_flush = nullptr;
    PyObject* is_enabled_for = nullptr;  // logging's own Logger.isEnabledFor
    PyObject* package_log = nullptr;     // PackageLogger._log, this file's
    // logging's own Logger.debug, info, warning, error, critical and log (none where a host had
    // replaced one before the package was set up), in the order of `level_methods`.
    PyObject* level_functions[6] = {};
    bool task_names = false;             // records carry taskName (3.12)
    bool usable = false;                 // false: every record goes through logging.Logger._log
    bool handing = false;                // false: records go to the logger's handle
};

Logging& state() {
    static Logging* made = new Logging();
    return *made;
}

PyObject* global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state().globals, name);
    if (value == nullptr && PyErr_Occurred()) raise_pending();
    return value;  // borrowed: the caller holds it before running code
}

bool truth(PyObject* value) {
    if (value == nullptr) return false;
    const int result = PyObject_IsTrue(value);
    if (result < 0) raise_pending();
    return result != 0;
}

// The truth of one of logging's switches, held while its __bool__ runs.
bool switch_on(PyObject* name) {
    nb::object value = nb::borrow(global(name));
    return truth(value.ptr());
}

// What a class leaves as logging has it, told by the methods it finds (on itself or a
// base): each bit says a group of them are logging's own (or, for _log, this file's).
enum : unsigned {
    kMakesRecords = 1,    // findCaller, makeRecord
    kHandsRecords = 2,    // handle, filter, callHandlers
    kEnabledFor = 4,      // isEnabledFor
    kOwnLog = 8,          // _log is this file's
    kStreamHandler = 16,  // a StreamHandler with logging's handle, filter, emit, format, flush, acquire, release
    kRecordClass = 32,    // LogRecord's own __init__ and object's __new__
};

unsigned verdict_of(PyTypeObject* type) {
    const Names& n = names();
    Logging& s = state();
    auto own = [type](PyObject* name, PyObject* logging_own) {
        return logging_own != nullptr && _PyType_Lookup(type, name) == logging_own;
    };
    unsigned bits = 0;
    if (own(n.find_caller, s.find_caller) && own(n.make_record, s.make_record)) bits |= kMakesRecords;
    if (own(n.handle, s.logger_handle) && own(n.filter, s.filterer_filter) && own(n.call_handlers, s.call_handlers)) {
        bits |= kHandsRecords;
    }
    if (own(n.is_enabled_for, s.is_enabled_for)) bits |= kEnabledFor;
    if (own(n.log, s.package_log)) bits |= kOwnLog;
    if (s.stream_handler != nullptr && PyType_IsSubtype(type, s.stream_handler) && own(n.handle, s.handler_handle) &&
        own(n.filter, s.filterer_filter) && own(n.emit, s.stream_emit) && own(n.format, s.handler_format) &&
        own(n.flush, s.stream_flush) && own(n.acquire, s.handler_acquire) && own(n.release, s.handler_release)) {
        bits |= kStreamHandler;
    }
    if (own(n.init, s.record_init) && type->tp_new == PyBaseObject_Type.tp_new) bits |= kRecordClass;
    return bits;
}

// The verdicts of the last few classes seen, each under the class's version tag: a tag
// is never given twice, and changing a class (or one of its bases) takes its tag away.
struct Verdict {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    unsigned bits = 0;
};
constexpr size_t kVerdicts = 8;
Verdict verdicts[kVerdicts];
size_t next_verdict = 0;

bool tagged(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
}

unsigned class_verdict(PyTypeObject* type) {
    if (tagged(type)) {
        for (const Verdict& verdict : verdicts) {
            if (verdict.type == type && verdict.tag == type->tp_version_tag) return verdict.bits;
        }
    }
    const unsigned bits = verdict_of(type);
    if (tagged(type)) verdicts[next_verdict++ % kVerdicts] = {type, type->tp_version_tag, bits};
    return bits;
}

// Whether the object itself holds none of these names (a method replaced on the object).
bool none_shadowed(PyObject* instance_dict, std::initializer_list<PyObject*> method_names) {
    if (instance_dict == nullptr) return true;
    for (PyObject* name : method_names) {
        const int shadowed = PyDict_Contains(instance_dict, name);
        if (shadowed < 0) raise_pending();
        if (shadowed) return false;
    }
    return true;
}

nb::object instance_dict_of(PyObject* obj) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return nb::object();
    }
    nb::object held = nb::steal(dict);
    return PyDict_Check(dict) ? held : nb::object();
}

// Whether this logger's record can be made here (see the top of the file).
bool fast_path(PyObject* self, PyObject* instance_dict, PyObject* stack_info, PyObject* stacklevel, PyObject* extra) {
    Logging& s = state();
    if (!s.usable || PyEval_GetFrame() == nullptr) return false;
    if (_PyType_Lookup(s.logger, names().log) != s.log) return false;  // a host's Logger._log
    if (truth(stack_info) || !PyLong_CheckExact(stacklevel)) return false;
    if (extra != Py_None && !PyDict_CheckExact(extra)) return false;
    const Names& n = names();
    if (!(class_verdict(Py_TYPE(self)) & kMakesRecords) || !(class_verdict(s.record) & kRecordClass) ||
        !none_shadowed(instance_dict, {n.find_caller, n.make_record})) {
        return false;
    }
    if (global(n.get_level_name) != s.get_level_name || global(n.is_internal_frame) != s.is_internal_frame ||
        global(n.currentframe) != s.currentframe) {
        return false;
    }
    // A clock a host replaced (as a test freezing time does) is logging's clock too.
    nb::object time = nb::borrow(global(n.time));
    if (!time.is_valid()) return false;
    PyObject* clock = PyObject_GetAttr(time.ptr(), n.time);
    if (clock == nullptr) raise_pending();
    Py_DECREF(clock);  // compared only
    if (clock != s.time_time) return false;
    return global(n.record_factory) == reinterpret_cast<PyObject*>(s.record);
}

// ---- the caller --------------------------------------------------------------

// logging._is_internal_frame: the frame of logging's own source, or of the import machinery.
bool internal_frame(PyObject* filename, PyObject* srcfile) {
    if (filename == srcfile) return true;
    if (PyUnicode_Check(srcfile) && PyUnicode_Check(filename)) {
        if (PyUnicode_GET_LENGTH(filename) == PyUnicode_GET_LENGTH(srcfile) && PyUnicode_Compare(filename, srcfile) == 0) {
            return true;
        }
    } else {
        const int equal = PyObject_RichCompareBool(filename, srcfile, Py_EQ);
        if (equal < 0) raise_pending();
        if (equal) return true;
    }
    if (!PyUnicode_Check(filename)) return false;
    const Names& n = names();
    for (PyObject* part : {n.importlib, n.bootstrap}) {
        const Py_ssize_t found = PyUnicode_Find(filename, part, 0, PY_SSIZE_T_MAX, 1);
        if (found == -2) raise_pending();
        if (found < 0) return false;
    }
    return true;
}

struct Caller {
    nb::object filename, lineno, function;
};

// logging.Logger.findCaller without a stack. The frames of _log and findCaller, which
// findCaller would step over as logging's own, do not exist here: the walk starts at
// the frame that called this logger.
Caller find_caller(long stacklevel) {
    const Names& n = names();
    nb::object srcfile = nb::borrow(global(n.srcfile));
    if (!truth(srcfile.ptr())) {
        return {nb::borrow(n.unknown_file), steal_or_raise(PyLong_FromLong(0)), nb::borrow(n.unknown_function)};
    }
    nb::object frame = nb::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    nb::object code = steal_or_raise(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    auto internal = [&]() {
        return internal_frame(reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename, srcfile.ptr());
    };
    if (!internal()) --stacklevel;
    while (stacklevel > 0) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        if (back == nullptr) break;
        frame = nb::steal(reinterpret_cast<PyObject*>(back));
        code = steal_or_raise(reinterpret_cast<PyObject*>(PyFrame_GetCode(back)));
        if (!internal()) --stacklevel;
    }
    PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    const int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    return {nb::borrow(co->co_filename), steal_or_raise(PyLong_FromLong(line)), nb::borrow(co->co_name)};
}

// ---- the record -----------------------------------------------------------------

// os.path.basename and os.path.splitext(...)[0] of a path, as posixpath gives them.
void file_and_module(PyObject* pathname, nb::object& filename, nb::object& module) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(pathname);
    const Py_ssize_t slash = PyUnicode_FindChar(pathname, '/', 0, length, -1);
    if (slash == -2) raise_pending();
    filename = slash < 0 ? nb::borrow(pathname) : steal_or_raise(PyUnicode_Substring(pathname, slash + 1, length));
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(filename.ptr());
    const Py_ssize_t dot = PyUnicode_FindChar(filename.ptr(), '.', 0, name_length, -1);
    if (dot == -2) raise_pending();
    // Leading dots do not start an extension (".bashrc" has none).
    Py_ssize_t first = 0;
    while (first < dot && PyUnicode_READ_CHAR(filename.ptr(), first) == '.') ++first;
    module = dot > 0 && first < dot ? steal_or_raise(PyUnicode_Substring(filename.ptr(), 0, dot)) : filename;
}

// Seconds since the epoch as time.time() gives them.
double time_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    if (ns % 1000000000LL == 0) return static_cast<double>(ns / 1000000000LL);
    return static_cast<double>(ns) / 1e9;
}

// `call()` of an attribute, None when it raises an ordinary error (as logging's `except Exception: pass`).
nb::object call_or_none(PyObject* owner, PyObject* function_name, PyObject* then_attribute, PyObject* then_method) {
    PyObject* result = PyObject_CallMethodNoArgs(owner, function_name);
    nb::object held = nb::steal(result);
    if (result != nullptr) {
        if (then_attribute != nullptr) {
            held = nb::steal(PyObject_GetAttr(held.ptr(), then_attribute));
        } else {
            held = nb::steal(PyObject_CallMethodNoArgs(held.ptr(), then_method));
        }
        if (held.is_valid()) return held;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
    PyErr_Clear();
    return nb::object();
}

void put(PyObject* dict, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(dict, name, value) < 0) raise_pending();
}

// ---- thread, process and task names ----------------------------------------------
//
// threading.current_thread().name, multiprocessing.current_process().name and
// asyncio.current_task().get_name(), as logging calls them. Where the function called is
// the library's own, what it returns is read here without running it: the thread
// registered under the ident, the process object the module keeps, no task without a
// running loop; and a `name` property of the library's own is read as the `_name` it returns.

// `obj.name`; `_name` read straight when type(obj)'s `name` is `property` (the library's own).
nb::object name_of(PyObject* obj, PyObject* property, PyObject* initialized_name) {
    const Names& n = names();
    if (property != nullptr && _PyType_Lookup(Py_TYPE(obj), n.name) == property) {
        static PyObject* underscore_name = intern("_name");
        // Thread.name asserts that Thread.__init__ ran: the property itself runs when it did not.
        if (initialized_name == nullptr || truth(nb::steal(PyObject_GetAttr(obj, initialized_name)).ptr())) {
            PyObject* value = PyObject_GetAttr(obj, underscore_name);
            if (value != nullptr) return nb::steal(value);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
        } else if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
        }
    }
    return steal_or_raise(PyObject_GetAttr(obj, n.name));
}

// threading's own current_thread and Thread.name, taken when PackageLogger is set up.
PyObject* threading_current_thread = nullptr;
PyObject* thread_name_property = nullptr;

nb::object thread_name(PyObject* threading, PyObject* ident) {
    const Names& n = names();
    static PyObject* active_name = intern("_active");
    static PyObject* initialized = intern("_initialized");
    nb::object current_thread = steal_or_raise(PyObject_GetAttr(threading, n.current_thread));
    nb::object thread;
    if (current_thread.ptr() == threading_current_thread) {
        // current_thread(): _active[get_ident()], else a dummy thread it makes.
        nb::object active = steal_or_raise(PyObject_GetAttr(threading, active_name));
        if (PyDict_CheckExact(active.ptr())) {
            PyObject* found = PyDict_GetItemWithError(active.ptr(), ident);
            if (found != nullptr) thread = nb::borrow(found);
            if (PyErr_Occurred()) raise_pending();
        }
    }
    if (!thread.is_valid()) thread = steal_or_raise(PyObject_CallNoArgs(current_thread.ptr()));
    return name_of(thread.ptr(), thread_name_property, initialized);
}

// multiprocessing's own current_process and BaseProcess.name, taken when first seen.
template <typename Loaded>
nb::object process_name_of(PyObject* mp, Loaded& loaded) {
    const Names& n = names();
    static PyObject* process_module_name = intern("multiprocessing.process");
    static PyObject* own_function = nullptr;
    static PyObject* name_property = nullptr;
    nb::object function = nb::steal(PyObject_GetAttr(mp, n.current_process));
    if (function.is_valid()) {
        nb::object process_module = loaded(process_module_name);
        if (own_function == nullptr && process_module.is_valid() && !process_module.is_none()) {
            // The module's function as the library defines it, and the property of its process class.
            PyObject* defined = PyObject_GetAttrString(process_module.ptr(), "current_process");
            PyObject* base = PyObject_GetAttrString(process_module.ptr(), "BaseProcess");
            if (defined != nullptr && base != nullptr && PyFunction_Check(defined) && PyType_Check(base)) {
                PyObject* module_name = PyFunction_GET_MODULE(defined);
                PyObject* property = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(base)->tp_dict, n.name);
                if (module_name != nullptr && PyUnicode_Check(module_name) &&
                    PyUnicode_Compare(module_name, process_module_name) == 0 && property != nullptr &&
                    Py_IS_TYPE(property, &PyProperty_Type)) {
                    own_function = Py_NewRef(defined);  // held for the life of the process
                    name_property = Py_NewRef(property);
                }
            }
            Py_XDECREF(defined);
            Py_XDECREF(base);
            if (PyErr_Occurred()) raise_pending();
        }
        if (own_function != nullptr && function.ptr() == own_function && process_module.is_valid() &&
            !process_module.is_none()) {
            static PyObject* current_name = intern("_current_process");
            PyObject* process = PyObject_GetAttr(process_module.ptr(), current_name);
            if (process != nullptr) {
                nb::object held = nb::steal(process);
                try {
                    return name_of(process, name_property, nullptr);
                } catch (nb::python_error& error) {
                    // logging's `except Exception: pass`: the name stays "MainProcess".
                    if (!error.matches(PyExc_Exception)) throw;
                    return nb::object();
                }
            }
        }
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
    }
    return call_or_none(mp, n.current_process, n.name, nullptr);
}

// asyncio's own current_task (the C one) and _get_running_loop, taken when first seen.
template <typename Loaded>
nb::object task_name_of(PyObject* asyncio, Loaded& loaded) {
    const Names& n = names();
    static PyObject* own_current_task = nullptr;
    static PyObject* get_running_loop = nullptr;
    if (own_current_task == nullptr) {
        static PyObject* c_module_name = intern("_asyncio");
        nb::object c_module = loaded(c_module_name);
        if (c_module.is_valid() && !c_module.is_none()) {
            PyObject* current = PyObject_GetAttrString(c_module.ptr(), "current_task");
            PyObject* running = PyObject_GetAttrString(c_module.ptr(), "_get_running_loop");
            if (current != nullptr && running != nullptr && PyCFunction_Check(current) && PyCFunction_Check(running)) {
                own_current_task = current;  // held for the life of the process
                get_running_loop = running;
            } else {
                Py_XDECREF(current);
                Py_XDECREF(running);
                PyErr_Clear();
            }
        }
    }
    nb::object current_task = nb::steal(PyObject_GetAttr(asyncio, n.current_task));
    if (current_task.is_valid() && own_current_task != nullptr && current_task.ptr() == own_current_task) {
        // current_task() raises without a running loop: logging then leaves the task name None.
        nb::object loop = steal_or_raise(PyObject_CallNoArgs(get_running_loop));
        if (loop.is_none()) return nb::object();
    }
    if (!current_task.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
        return nb::object();
    }
    nb::object task = nb::steal(PyObject_CallNoArgs(current_task.ptr()));
    if (task.is_valid()) {
        nb::object name = nb::steal(PyObject_CallMethodNoArgs(task.ptr(), n.get_name));
        if (name.is_valid()) return name;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
    PyErr_Clear();
    return nb::object();
}

// What logging.LogRecord(name, level, fn, lno, msg, args, exc_info, func, None) sets, in
// its order, into `dict`.
void record_attributes(PyObject* dict, PyObject* name, PyObject* level, const Caller& caller, PyObject* msg,
                       PyObject* args, PyObject* exc_info) {
    const Names& n = names();
    Logging& s = state();
    const double created = time_now();
    put(dict, n.a_name, name);
    put(dict, n.a_msg, msg);
    // A sole non-empty mapping argument is the arguments ("%(key)s" templates).
    nb::object kept_args = nb::borrow(args);
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1) {
        nb::object first = nb::borrow(PyTuple_GET_ITEM(args, 0));
        const int mapping = PyDict_CheckExact(first.ptr()) ? 1 : PyObject_IsInstance(first.ptr(), s.mapping);
        if (mapping < 0) raise_pending();
        if (mapping && truth(first.ptr())) kept_args = first;
    }
    put(dict, n.a_args, kept_args.ptr());
    nb::object levelname;
    if (PyObject* table = global(n.level_to_name); table != nullptr && PyDict_Check(table)) {
        nb::object held = nb::borrow(table);
        PyObject* found = PyDict_GetItemWithError(table, level);
        if (found == nullptr && PyErr_Occurred()) raise_pending();
        if (found != nullptr && found != Py_None) levelname = nb::borrow(found);
    }
    if (!levelname.is_valid()) levelname = steal_or_raise(PyObject_CallOneArg(s.get_level_name, level));
    put(dict, n.a_levelname, levelname.ptr());
    put(dict, n.a_levelno, level);
    put(dict, n.a_pathname, caller.filename.ptr());
    nb::object filename, module;
    file_and_module(caller.filename.ptr(), filename, module);
    put(dict, n.a_filename, filename.ptr());
    put(dict, n.a_module, module.ptr());
    put(dict, n.a_exc_info, exc_info);
    put(dict, n.a_exc_text, Py_None);
    put(dict, n.a_stack_info, Py_None);
    put(dict, n.a_lineno, caller.lineno.ptr());
    put(dict, n.a_func_name, caller.function.ptr());
    put(dict, n.a_created, steal_or_raise(PyFloat_FromDouble(created)).ptr());
    put(dict, n.a_msecs, steal_or_raise(PyFloat_FromDouble(static_cast<double>(static_cast<long long>((created - std::trunc(created)) * 1000)))).ptr());
    nb::object start = nb::borrow(global(n.start_time));
    if (!start.is_valid()) fail("logging has no _startTime");
    nb::object relative;
    if (PyFloat_CheckExact(start.ptr())) {
        relative = steal_or_raise(PyFloat_FromDouble((created - PyFloat_AS_DOUBLE(start.ptr())) * 1000));
    } else {
        nb::object now = steal_or_raise(PyFloat_FromDouble(created));
        nb::object since = steal_or_raise(PyNumber_Subtract(now.ptr(), start.ptr()));
        nb::object thousand = steal_or_raise(PyLong_FromLong(1000));
        relative = steal_or_raise(PyNumber_Multiply(since.ptr(), thousand.ptr()));
    }
    put(dict, n.a_relative_created, relative.ptr());

    if (switch_on(n.log_threads)) {
        nb::object threading = nb::borrow(global(n.threading));
        if (!threading.is_valid()) fail("logging has no threading");
        nb::object get_ident = steal_or_raise(PyObject_GetAttr(threading.ptr(), n.get_ident));
        nb::object ident = get_ident.ptr() == s.get_ident ? steal_or_raise(PyLong_FromUnsignedLong(PyThread_get_thread_ident()))
                                                          : steal_or_raise(PyObject_CallNoArgs(get_ident.ptr()));
        put(dict, n.a_thread, ident.ptr());
        put(dict, n.a_thread_name, thread_name(threading.ptr(), ident.ptr()).ptr());
    } else {
        put(dict, n.a_thread, Py_None);
        put(dict, n.a_thread_name, Py_None);
    }

    nb::object modules;
    auto loaded = [&](PyObject* module_name) {
        if (!modules.is_valid()) {
            nb::object sys = nb::borrow(global(n.sys));
            if (!sys.is_valid()) fail("logging has no sys");
            modules = steal_or_raise(PyObject_GetAttr(sys.ptr(), n.modules));
        }
        // sys.modules.get(name)
        if (PyDict_Check(modules.ptr())) {
            PyObject* found = PyDict_GetItemWithError(modules.ptr(), module_name);
            if (found == nullptr && PyErr_Occurred()) raise_pending();
            return found == nullptr ? nb::object() : nb::borrow(found);
        }
        static PyObject* get = intern("get");
        return steal_or_raise(PyObject_CallMethodOneArg(modules.ptr(), get, module_name));
    };
    if (!switch_on(n.log_multiprocessing)) {
        put(dict, n.a_process_name, Py_None);
    } else {
        nb::object process_name = nb::borrow(n.main_process);
        nb::object mp = loaded(n.multiprocessing);
        if (mp.is_valid() && !mp.is_none()) {
            nb::object current = process_name_of(mp.ptr(), loaded);
            if (current.is_valid()) process_name = current;
        }
        put(dict, n.a_process_name, process_name.ptr());
    }
    if (switch_on(n.log_processes)) {
        put(dict, n.a_process, steal_or_raise(PyLong_FromLong(static_cast<long>(getpid()))).ptr());
    } else {
        put(dict, n.a_process, Py_None);
    }
    if (s.task_names) {
        nb::object task_name = nb::none();
        if (switch_on(n.log_asyncio_tasks)) {
            nb::object asyncio = loaded(n.asyncio);
            if (asyncio.is_valid() && truth(asyncio.ptr())) {
                nb::object current = task_name_of(asyncio.ptr(), loaded);
                if (current.is_valid()) task_name = current;
            }
        }
        put(dict, n.a_task_name, task_name.ptr());
    }
}

// makeRecord's extra attributes: none may be one the record has, nor "message" or "asctime".
void add_extra(PyObject* dict, PyObject* extra) {
    const Names& n = names();
    // A snapshot: a key's __eq__ may change the caller's dict.
    nb::object items = steal_or_raise(PyDict_Items(extra));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
        bool refused = false;
        for (PyObject* reserved : {n.message, n.asctime}) {
            const int equal = PyObject_RichCompareBool(key, reserved, Py_EQ);
            if (equal < 0) raise_pending();
            refused = refused || equal;
        }
        if (!refused) {
            const int present = PyDict_Contains(dict, key);
            if (present < 0) raise_pending();
            refused = present;
        }
        if (refused) {
            nb::object text = steal_or_raise(PyUnicode_FromFormat("Attempt to overwrite %R in LogRecord", key));
            PyErr_SetObject(PyExc_KeyError, text.ptr());
            raise_pending();
        }
        put(dict, key, value);
    }
}

// ---- handing the record to the handlers ----------------------------------------
//
// What Logger.handle, Filterer.filter, Logger.callHandlers and, for a stream handler
// with logging's own methods, Handler.handle do, in their order: each attribute is read
// and each method called where logging reads and calls it. The emit is logging's own
// StreamHandler.emit, run in Python (see stream_emit).

nb::object attribute(PyObject* obj, PyObject* name) { return steal_or_raise(PyObject_GetAttr(obj, name)); }

// Filterer.filter: the record once every filter let it through (on 3.12 a filter may
// give another record in its place); none when one refused it.
nb::object filtered(PyObject* owner, nb::object record) {
    const Names& n = names();
    Logging& s = state();
    nb::object filters = attribute(owner, n.filters);
    nb::object items = steal_or_raise(PyObject_GetIter(filters.ptr()));
    // The masking filter, when another filter ran after it: that one may have changed the record (a host's
    // filter filling an attribute), which the masking filter then looks at again, as every handler gets it.
    nb::object masking;
    bool ran_after = false;
    while (PyObject* item = PyIter_Next(items.ptr())) {
        nb::object held = nb::steal(item);
        if (qorv_native::is_record_filter(item)) {
            masking = held;
            ran_after = false;
        } else {
            ran_after = ran_after || masking.is_valid();
        }
        nb::object result;
        PyObject* method = PyObject_GetAttr(item, n.filter);
        if (method != nullptr) {
            nb::object bound = nb::steal(method);
            result = steal_or_raise(PyObject_CallOneArg(method, record.ptr()));
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
            result = steal_or_raise(PyObject_CallOneArg(item, record.ptr()));
        }
        if (!truth(result.ptr())) return nb::object();
        if (s.task_names) {
            const int is_record = PyObject_IsInstance(result.ptr(), reinterpret_cast<PyObject*>(s.record));
            if (is_record < 0) raise_pending();
            if (is_record) record = result;
        }
    }
    if (PyErr_Occurred()) raise_pending();
    if (ran_after) steal_or_raise(PyObject_CallMethodOneArg(masking.ptr(), n.filter, record.ptr()));
    return record;
}

void call_method(PyObject* obj, PyObject* name) { steal_or_raise(PyObject_CallMethodNoArgs(obj, name)); }

// Handler.acquire / release: the handler's lock, when it has one.
void lock_step(PyObject* handler, PyObject* step) {
    nb::object lock = attribute(handler, names().lock);
    if (truth(lock.ptr())) call_method(lock.ptr(), step);
}

// StreamHandler.emit, logging's own, run as it is: an error it meets (a closed stream, a
// message its arguments do not fit, a stream that fails) goes to handleError from inside
// emit, so that the report (its traceback, the caller's stack) is the one logging writes.
void stream_emit(PyObject* handler, PyObject* record) {
    PyObject* call[] = {handler, record};
    steal_or_raise(PyObject_Vectorcall(state().stream_emit, call, 2, nullptr));
}

// Whether a handler is a stream handler whose handing logging's own methods do.
bool plain_stream_handler(PyObject* handler) {
    if (!(class_verdict(Py_TYPE(handler)) & kStreamHandler)) return false;
    const Names& n = names();
    nb::object dict = instance_dict_of(handler);
    return none_shadowed(dict.is_valid() ? dict.ptr() : nullptr,
                         {n.handle, n.filter, n.emit, n.format, n.flush, n.acquire, n.release});
}

// Handler.handle of such a handler.
void stream_handle(PyObject* handler, nb::object record) {
    const Names& n = names();
    record = filtered(handler, record);
    if (!record.is_valid()) return;
    lock_step(handler, n.acquire);
    try {
        stream_emit(handler, record.ptr());
    } catch (nb::python_error&) {
        lock_step(handler, n.release);
        throw;
    }
    lock_step(handler, n.release);
}

// Logger.callHandlers.
void call_handlers(PyObject* self, PyObject* record) {
    const Names& n = names();
    nb::object logger = nb::borrow(self);
    long found = 0;
    while (truth(logger.ptr())) {
        nb::object handlers = attribute(logger.ptr(), n.handlers);
        nb::object items = steal_or_raise(PyObject_GetIter(handlers.ptr()));
        while (PyObject* item = PyIter_Next(items.ptr())) {
            nb::object handler = nb::steal(item);
            ++found;
            nb::object levelno = attribute(record, n.levelno);
            nb::object level = attribute(item, n.level);
            const int enabled = PyObject_RichCompareBool(levelno.ptr(), level.ptr(), Py_GE);
            if (enabled < 0) raise_pending();
            if (!enabled) continue;
            if (plain_stream_handler(item)) {
                stream_handle(item, nb::borrow(record));
            } else {
                steal_or_raise(PyObject_CallMethodOneArg(item, n.handle, record));
            }
        }
        if (PyErr_Occurred()) raise_pending();
        if (!truth(attribute(logger.ptr(), n.propagate).ptr())) break;
        logger = attribute(logger.ptr(), n.parent);
    }
    if (found != 0) return;
    nb::object last_resort = nb::borrow(global(n.last_resort));
    if (last_resort.is_valid() && truth(last_resort.ptr())) {
        nb::object levelno = attribute(record, n.levelno);
        nb::object level = attribute(last_resort.ptr(), n.level);
        const int enabled = PyObject_RichCompareBool(levelno.ptr(), level.ptr(), Py_GE);
        if (enabled < 0) raise_pending();
        if (enabled) steal_or_raise(PyObject_CallMethodOneArg(last_resort.ptr(), n.handle, record));
        return;
    }
    if (!switch_on(n.raise_exceptions)) return;
    nb::object manager = attribute(self, n.manager);
    if (truth(attribute(manager.ptr(), n.emitted_warning).ptr())) return;
    nb::object sys = nb::borrow(global(n.sys));
    if (!sys.is_valid()) fail("logging has no sys");
    nb::object stderr_stream = attribute(sys.ptr(), n.stderr_name);
    nb::object name = attribute(self, n.a_name);
    nb::object text = steal_or_raise(PyUnicode_FromFormat("No handlers could be found for logger \"%S\"\n", name.ptr()));
    steal_or_raise(PyObject_CallMethodOneArg(stderr_stream.ptr(), n.write, text.ptr()));
    if (PyObject_SetAttr(manager.ptr(), n.emitted_warning, Py_True) < 0) raise_pending();
}

// Whether the record of this logger reaches only the masking filter and stream handlers of
// logging's own kind, without filters of their own, writing the standardized line: nothing
// then reads its template or its arguments. Read as callHandlers will read it.
bool only_standard_lines(PyObject* self) {
    const Names& n = names();
    nb::object filters = attribute(self, n.filters);
    if (!PyList_CheckExact(filters.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters.ptr()); ++i) {
        if (!qorv_native::is_record_filter(PyList_GET_ITEM(filters.ptr(), i))) return false;
    }
    nb::object logger = nb::borrow(self);
    long found = 0;
    while (truth(logger.ptr())) {
        nb::object handlers = attribute(logger.ptr(), n.handlers);
        if (!PyList_CheckExact(handlers.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
            nb::object handler = nb::borrow(PyList_GET_ITEM(handlers.ptr(), i));
            if (!plain_stream_handler(handler.ptr())) return false;
            nb::object handler_filters = attribute(handler.ptr(), n.filters);
            if (!PyList_CheckExact(handler_filters.ptr()) || PyList_GET_SIZE(handler_filters.ptr()) != 0) return false;
            nb::object formatter = attribute(handler.ptr(), n.formatter);
            if (!qorv_native::writes_standard_line(formatter.ptr())) return false;
            ++found;
        }
        if (!truth(attribute(logger.ptr(), n.propagate).ptr())) break;
        logger = attribute(logger.ptr(), n.parent);
    }
    return found > 0;
}

// Logger.handle, when the logger's handle, filter and callHandlers are logging's own;
// else the logger's handle is called.
void hand(PyObject* self, PyObject* instance_dict, nb::object record) {
    const Names& n = names();
    Logging& s = state();
    if (!s.handing || !(class_verdict(Py_TYPE(self)) & kHandsRecords) ||
        !none_shadowed(instance_dict, {n.handle, n.filter, n.call_handlers})) {
        steal_or_raise(PyObject_CallMethodOneArg(self, n.handle, record.ptr()));
        return;
    }
    if (truth(attribute(self, n.disabled).ptr())) return;
    // Where nothing reads the record's template and arguments, the masking filter keeps its masked message alone.
    struct Told {
        explicit Told(const PyObject* record) { qorv_native::arguments_unread(record); }
        ~Told() { qorv_native::arguments_unread(nullptr); }
        Told(const Told&) = delete;
        Told& operator=(const Told&) = delete;
    };
    {
        Told told(only_standard_lines(self) ? record.ptr() : nullptr);
        record = filtered(self, record);
    }
    if (!record.is_valid()) return;
    call_handlers(self, record.ptr());
}

// self.<name> as a plain logging.Logger has it: logging.Logger's attribute, bound to self as
// attribute lookup binds it (a host's function is bound; a mock, not a descriptor, is not).
nb::object logger_method(PyObject* self, PyObject* name) {
    PyObject* found = _PyType_Lookup(state().logger, name);
    if (found == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
        raise_pending();
    }
    nb::object held = nb::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return held;
    return steal_or_raise(get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
}

// logging.Logger._log: the record is made here when it can be, else by logging.
PyObject* package_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"level", "msg", "args", "exc_info", "extra", "stack_info", "stacklevel"};
    PyObject* values[7] = {nullptr, nullptr, nullptr, Py_None, Py_None, Py_False, nullptr};
    nb::object one;
    if (nargs > 7) {
        PyErr_Format(PyExc_TypeError, "Logger._log() takes from 4 to 8 positional arguments but %zd were given", nargs + 1);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int j = 0; j < 7 && slot < 0; ++j) {
            if (PyUnicode_CompareWithASCIIString(key, keywords[j]) == 0) slot = j;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "Logger._log() got an unexpected keyword argument '%U'", key);
            return nullptr;
        }
        if (slot < nargs) {
            PyErr_Format(PyExc_TypeError, "Logger._log() got multiple values for argument '%s'", keywords[slot]);
            return nullptr;
        }
        values[slot] = args[nargs + k];
    }
    for (int j = 0; j < 3; ++j) {
        if (values[j] == nullptr) {
            PyErr_Format(PyExc_TypeError, "Logger._log() missing required argument: '%s'", keywords[j]);
            return nullptr;
        }
    }
    PyObject*& stacklevel = values[6];
    if (stacklevel == nullptr) {
        one = nb::steal(PyLong_FromLong(1));
        if (!one.is_valid()) return nullptr;
        stacklevel = one.ptr();
    }
    try {
        const Names& n = names();
        Logging& s = state();
        nb::object held_self = nb::borrow(self);
        nb::object instance_dict = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        long level_count = 0;
        bool fast = false;
        if (PyDict_Check(instance_dict.ptr()) &&
            fast_path(self, instance_dict.ptr(), values[5], stacklevel, values[4])) {
            int overflow = 0;
            level_count = PyLong_AsLongAndOverflow(stacklevel, &overflow);
            if (level_count == -1 && PyErr_Occurred()) raise_pending();
            fast = overflow == 0 && level_count >= 1;
        }
        if (!fast) {
            // logging's own _log as it stands now (a host may have replaced it).
            // Called with what this call was given, as the level methods call it.
            nb::object log = logger_method(self, n.log);
            return PyObject_Vectorcall(log.ptr(), args, nargs, kwnames);
        }
        nb::object held[7];
        for (int j = 0; j < 7; ++j) held[j] = nb::borrow(values[j]);
        const Caller caller = find_caller(level_count);
        nb::object exc_info = held[3];
        if (truth(exc_info.ptr())) {
            if (PyExceptionInstance_Check(exc_info.ptr())) {
                PyObject* traceback = PyException_GetTraceback(exc_info.ptr());
                nb::object tb = traceback == nullptr ? nb::none() : nb::steal(traceback);
                exc_info = steal_or_raise(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(exc_info.ptr())), exc_info.ptr(), tb.ptr()));
            } else if (!PyTuple_Check(exc_info.ptr())) {
                nb::object sys = nb::borrow(global(n.sys));
                if (!sys.is_valid()) fail("logging has no sys");
                exc_info = steal_or_raise(PyObject_CallMethodNoArgs(sys.ptr(), n.exc_info));
            }
        }
        nb::object name = steal_or_raise(PyObject_GetAttr(self, names().a_name));
        nb::object no_args = steal_or_raise(PyTuple_New(0));
        nb::object record = steal_or_raise(s.record->tp_new(s.record, no_args.ptr(), nullptr));
        nb::object dict = steal_or_raise(PyDict_New());
        record_attributes(dict.ptr(), name.ptr(), held[0].ptr(), caller, held[1].ptr(), held[2].ptr(), exc_info.ptr());
        if (!held[4].is_none()) add_extra(dict.ptr(), held[4].ptr());
        if (PyObject_GenericSetDict(record.ptr(), dict.ptr(), nullptr) < 0) raise_pending();
        hand(self, instance_dict.ptr(), record);
        Py_RETURN_NONE;
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

PyMethodDef log_method = {"_log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(package_log)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "Make the record as logging.Logger._log does (in the core when logging is as the package "
                          "knows it) and hand it to the logger's handle."};

// Logger.isEnabledFor: the logger's cache of levels read here when the method is logging's own.
bool enabled_for(PyObject* self, PyObject* level) {
    const Names& n = names();
    Logging& s = state();
    nb::object dict = instance_dict_of(self);
    if (s.usable && (class_verdict(Py_TYPE(self)) & kEnabledFor) &&
        none_shadowed(dict.is_valid() ? dict.ptr() : nullptr, {n.is_enabled_for})) {
        if (truth(attribute(self, n.disabled).ptr())) return false;
        nb::object cache = attribute(self, n.cache);
        if (PyDict_CheckExact(cache.ptr())) {
            PyObject* found = PyDict_GetItemWithError(cache.ptr(), level);
            if (found != nullptr) return truth(nb::borrow(found).ptr());
            if (PyErr_Occurred()) raise_pending();
        }
    }
    return truth(steal_or_raise(PyObject_CallMethodOneArg(self, n.is_enabled_for, level)).ptr());
}

// self._log(level, msg, args, **kwargs): this file's _log called straight when it is the logger's.
PyObject* log_at(PyObject* self, PyObject* level, PyObject* msg, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    const Names& n = names();
    Logging& s = state();
    nb::object arguments = steal_or_raise(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(arguments.ptr(), i, Py_NewRef(args[i]));
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    std::vector<PyObject*> call(static_cast<size_t>(4 + nkw));
    call[1] = level;
    call[2] = msg;
    call[3] = arguments.ptr();
    for (Py_ssize_t k = 0; k < nkw; ++k) call[static_cast<size_t>(4 + k)] = args[nargs + k];
    nb::object dict = instance_dict_of(self);
    if ((class_verdict(Py_TYPE(self)) & kOwnLog) && none_shadowed(dict.is_valid() ? dict.ptr() : nullptr, {n.log})) {
        return package_log(self, call.data() + 1, 3, kwnames);
    }
    nb::object log = attribute(self, n.log);
    return PyObject_Vectorcall(log.ptr(), call.data() + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// The level method at `index` of logging.Logger when a host replaced it there (as a test's
// mock does): then it runs in the core's place, as it would for a plain logger.
PyObject* replaced_level_method(int index) {
    Logging& s = state();
    PyObject* current = _PyType_Lookup(s.logger, names().level_methods[index]);
    return current == s.level_functions[index] ? nullptr : current;
}

// logging.Logger's method at `index` (logging's own or a host's), called as a plain logger calls it.
PyObject* call_logging(int index, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        nb::object method = logger_method(self, names().level_methods[index]);
        return PyObject_Vectorcall(method.ptr(), args, nargs, kwnames);
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

// Logger.debug, info, warning, error and critical.
template <int Level, int Index>
PyObject* log_at_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The message given by keyword, or none given: logging's own method takes or refuses it. No
    // Python frame calling (a thread started on this method): the caller logging finds is its method.
    if (nargs < 1 || PyEval_GetFrame() == nullptr || replaced_level_method(Index) != nullptr) {
        return call_logging(Index, self, args, nargs, kwnames);
    }
    try {
        nb::object held = nb::borrow(self);
        static PyObject* level = PyLong_FromLong(Level);
        if (!enabled_for(self, level)) Py_RETURN_NONE;
        return log_at(self, level, args[0], args + 1, nargs - 1, kwnames);
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

// Logger.log.
PyObject* log_with_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 2 || PyEval_GetFrame() == nullptr || replaced_level_method(5) != nullptr) {
        return call_logging(5, self, args, nargs, kwnames);
    }
    try {
        nb::object held = nb::borrow(self);
        if (!PyLong_Check(args[0])) {
            if (switch_on(names().raise_exceptions)) {
                PyErr_SetString(PyExc_TypeError, "level must be an integer");
                return nullptr;
            }
            Py_RETURN_NONE;
        }
        if (!enabled_for(self, args[0])) Py_RETURN_NONE;
        return log_at(self, args[0], args[1], args + 2, nargs - 2, kwnames);
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

template <int Level, int Index>
PyCFunction level_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_at_level<Level, Index>));
}

// In the order of Names::level_methods.
PyMethodDef level_methods[] = {
    {"debug", level_method<10, 0>(), METH_FASTCALL | METH_KEYWORDS, "Log 'msg % args' with severity 'DEBUG'."},
    {"info", level_method<20, 1>(), METH_FASTCALL | METH_KEYWORDS, "Log 'msg % args' with severity 'INFO'."},
    {"warning", level_method<30, 2>(), METH_FASTCALL | METH_KEYWORDS, "Log 'msg % args' with severity 'WARNING'."},
    {"error", level_method<40, 3>(), METH_FASTCALL | METH_KEYWORDS, "Log 'msg % args' with severity 'ERROR'."},
    {"critical", level_method<50, 4>(), METH_FASTCALL | METH_KEYWORDS, "Log 'msg % args' with severity 'CRITICAL'."},
    {"log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_with_level)), METH_FASTCALL | METH_KEYWORDS,
     "Log 'msg % args' with the integer severity 'level'."},
};

PyObject* function_of(PyObject* owner, const char* name) {
    PyObject* found = PyObject_GetAttrString(owner, name);
    if (found == nullptr) raise_pending();
    return found;  // held for the life of the process
}

// logging's own function: defined in logging's source.
bool from_logging(PyObject* function, PyObject* srcfile) {
    if (!PyFunction_Check(function)) return false;
    PyObject* code = PyFunction_GET_CODE(function);
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code)->co_filename;
    return PyUnicode_Check(filename) && PyUnicode_Check(srcfile) && PyUnicode_Compare(filename, srcfile) == 0;
}

PyObject* own(PyTypeObject* type, const char* name) {
    // Held for the life of the process: a host that replaces the method must not free it,
    // or another object made at its address would pass for logging's own.
    return Py_XNewRef(PyDict_GetItemString(type->tp_dict, name));
}

// Set up PackageLogger: its _log, and logging as found now.
void set_up(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) throw nb::type_error("a class is needed");
    Logging& s = state();
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) raise_pending();
    s.globals = PyModule_GetDict(logging);  // held with the module, for the life of the process
    s.logger = reinterpret_cast<PyTypeObject*>(function_of(logging, "Logger"));
    s.record = reinterpret_cast<PyTypeObject*>(function_of(logging, "LogRecord"));
    s.log = function_of(reinterpret_cast<PyObject*>(s.logger), "_log");
    s.find_caller = own(s.logger, "findCaller");
    s.make_record = own(s.logger, "makeRecord");
    s.record_init = own(s.record, "__init__");
    s.get_level_name = function_of(logging, "getLevelName");
    // A logging without it (another release) walks the stack otherwise: its records are left to it.
    s.is_internal_frame = PyObject_GetAttrString(logging, "_is_internal_frame");
    if (s.is_internal_frame == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
    }
    s.currentframe = function_of(logging, "currentframe");
    PyObject* thread_module = PyImport_ImportModule("_thread");
    if (thread_module == nullptr) raise_pending();
    s.get_ident = function_of(thread_module, "get_ident");
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) raise_pending();
    threading_current_thread = function_of(threading, "current_thread");
    PyObject* thread_class = function_of(threading, "Thread");
    thread_name_property = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(thread_class)->tp_dict, "name");
    if (thread_name_property == nullptr || !Py_IS_TYPE(thread_name_property, &PyProperty_Type)) thread_name_property = nullptr;
    PyObject* time_module = PyImport_ImportModule("time");
    if (time_module == nullptr) raise_pending();
    s.time_time = function_of(time_module, "time");
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (abc == nullptr) raise_pending();
    s.mapping = function_of(abc, "Mapping");
    PyObject* os_path = PyImport_ImportModule("os.path");
    if (os_path == nullptr) raise_pending();
    nb::object os_path_name = steal_or_raise(PyObject_GetAttrString(os_path, "__name__"));
    PyObject* srcfile = global(names().srcfile);
    const long version = PY_VERSION_HEX >> 16;
    nb::object init_code = steal_or_raise(PyObject_GetAttrString(s.record_init, "__code__"));
    nb::object init_names = steal_or_raise(PyObject_GetAttrString(init_code.ptr(), "co_names"));
    nb::object time_ns = steal_or_raise(PyUnicode_FromString("time_ns"));
    const int uses_ns = PySequence_Contains(init_names.ptr(), time_ns.ptr());
    if (uses_ns < 0) raise_pending();
    s.task_names = version >= 0x030C;
    // Only the versions whose LogRecord.__init__ this file follows, with logging's own functions.
    s.usable = (version == 0x030B || version == 0x030C) && !uses_ns && srcfile != nullptr &&
               PyUnicode_CompareWithASCIIString(os_path_name.ptr(), "posixpath") == 0 && s.find_caller && s.make_record &&
               s.record_init && from_logging(s.find_caller, srcfile) && from_logging(s.make_record, srcfile) &&
               from_logging(s.record_init, srcfile) && from_logging(s.log, srcfile) &&
               from_logging(s.get_level_name, srcfile) && s.is_internal_frame != nullptr &&
               from_logging(s.is_internal_frame, srcfile);
    PyTypeObject* filterer = reinterpret_cast<PyTypeObject*>(function_of(logging, "Filterer"));
    PyTypeObject* handler = reinterpret_cast<PyTypeObject*>(function_of(logging, "Handler"));
    s.stream_handler = reinterpret_cast<PyTypeObject*>(function_of(logging, "StreamHandler"));
    s.logger_handle = own(s.logger, "handle");
    s.call_handlers = own(s.logger, "callHandlers");
    s.filterer_filter = own(filterer, "filter");
    s.handler_handle = own(handler, "handle");
    s.handler_format = own(handler, "format");
    s.handler_acquire = own(handler, "acquire");
    s.handler_release = own(handler, "release");
    s.stream_emit = own(s.stream_handler, "emit");
    s.stream_flush = own(s.stream_handler, "flush");
    s.handing = s.usable;
    for (PyObject* function : {s.logger_handle, s.call_handlers, s.filterer_filter, s.handler_handle, s.handler_format,
                               s.handler_acquire, s.handler_release, s.stream_emit, s.stream_flush}) {
        s.handing = s.handing && function != nullptr && from_logging(function, srcfile);
    }
    s.is_enabled_for = own(s.logger, "isEnabledFor");
    s.usable = s.usable && s.is_enabled_for != nullptr && from_logging(s.is_enabled_for, srcfile);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::object log = steal_or_raise(PyDescr_NewMethod(type, &log_method));
    if (PyObject_SetAttrString(cls.ptr(), "_log", log.ptr()) < 0) raise_pending();
    s.package_log = log.release().ptr();  // held for the life of the process
    if (!s.usable) return;  // logging's own debug, info...: each call goes to _log, which hands it to logging
    for (int i = 0; i < 6; ++i) {
        PyObject* function = own(s.logger, level_methods[i].ml_name);
        if (function != nullptr && !from_logging(function, srcfile)) Py_CLEAR(function);
        s.level_functions[i] = function;
    }
    for (PyMethodDef& def : level_methods) {
        nb::object method = steal_or_raise(PyDescr_NewMethod(type, &def));
        if (PyObject_SetAttrString(cls.ptr(), def.ml_name, method.ptr()) < 0) raise_pending();
    }
}

bool records_made_here() { return state().usable; }


}  // namespace

namespace qorv_native {

void add_package_logger(nb::module_& m) {
    m.def("set_up_package_logger", &set_up, nb::arg("cls"),
          "Give a logging.Logger subclass the core's _log, which makes logging's own record in the core.");
    m.def("package_records_made_here", &records_made_here,
          "Whether this Python's logging is one whose records the core makes (else logging makes them).");
}

}  // namespace qorv_native
