// The standardized log line, rendered in one pass.
//
// The line is the JSON object of a log record ("level", "timestamp", "message",
// an optional "error", then the record's attributes in order), written the way
// json.dumps(entry, ensure_ascii=False, default=str) writes it, with every string
// value of a "message" member wrapped in the level colour and a reset. The whole
// line is wrapped in grey and a reset. The plain-Python rendering in the tests is
// the reference: any difference from it, byte for byte, is a bug here.

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// Record attributes that never become keys of the line.
constexpr const char* kExcluded[] = {
    "name",     "msg",        "args",     "levelname", "levelno",         "pathname", "filename",
    "module",   "lineno",     "funcName", "created",   "msecs",           "relativeCreated",
    "thread",   "threadName", "processName",           "process",         "getMessage",
    "exc_info", "exc_text",   "stack_info",
};
constexpr size_t kExcludedCount = sizeof kExcluded / sizeof kExcluded[0];

// Interned forms of the names the renderer looks for; attribute names are interned
// too, so most checks are a pointer comparison.
struct Names {
    PyObject* excluded[kExcludedCount];
    PyObject* level;
    PyObject* timestamp;
    PyObject* message;
    PyObject* error;
};

const Names& names() {
    static const Names interned = [] {
        Names result{};
        for (size_t i = 0; i < kExcludedCount; ++i) result.excluded[i] = PyUnicode_InternFromString(kExcluded[i]);
        result.level = PyUnicode_InternFromString("level");
        result.timestamp = PyUnicode_InternFromString("timestamp");
        result.message = PyUnicode_InternFromString("message");
        result.error = PyUnicode_InternFromString("error");
        return result;
    }();
    return interned;
}

bool is_excluded(PyObject* name) {
    const Names& known = names();
    for (PyObject* excluded : known.excluded) {
        if (excluded == name) return true;
    }
    for (PyObject* excluded : known.excluded) {
        if (PyUnicode_Compare(excluded, name) == 0) return true;
    }
    return false;
}

bool same_name(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

[[noreturn]] void raise_pending() { nb::raise_python_error(); }

// Decimal digits of a non-negative number, zero-padded to at least `width`.
void append_padded(std::string& out, unsigned long long value, int width) {
    char buf[24];
    int len = 0;
    do {
        buf[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (len < width) buf[len++] = '0';
    while (len > 0) out.push_back(buf[--len]);
}


// UTF-8 view of a str. Lone surrogates (which a str may hold) are carried through
// with "surrogatepass" and restored the same way when the line is decoded.
class Utf8 {
public:
    explicit Utf8(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data != nullptr) {
            view_ = std::string_view(data, static_cast<size_t>(size));
            return;
        }
        PyErr_Clear();
        owned_ = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
        if (owned_ == nullptr) raise_pending();
        view_ = std::string_view(PyBytes_AS_STRING(owned_), static_cast<size_t>(PyBytes_GET_SIZE(owned_)));
    }
    ~Utf8() { Py_XDECREF(owned_); }
    Utf8(const Utf8&) = delete;
    Utf8& operator=(const Utf8&) = delete;
    std::string_view view() const { return view_; }

private:
    PyObject* owned_ = nullptr;
    std::string_view view_;
};

class LineWriter {
public:
    LineWriter(std::string_view message_color) : color_(message_color) { out_.reserve(512); }

    std::string& out() { return out_; }

    void raw(std::string_view text) { out_.append(text); }

    // A JSON string; `colored` wraps its content in the message colour.
    void string(std::string_view text, bool colored = false) {
        out_.push_back('"');
        if (colored) out_.append(color_);
        escaped(text);
        if (colored) out_.append(kReset);
        out_.push_back('"');
    }

    void string(PyObject* text, bool colored = false) {
        Utf8 utf8(text);
        string(utf8.view(), colored);
    }

    void value(PyObject* obj, bool colored = false) {
        if (obj == Py_None) {
            raw("null");
        } else if (obj == Py_True) {
            raw("true");
        } else if (obj == Py_False) {
            raw("false");
        } else if (PyUnicode_Check(obj)) {
            string(obj, colored);
        } else if (PyLong_Check(obj)) {
            integer(obj);
        } else if (PyFloat_Check(obj)) {
            floating(obj);
        } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
            array(obj);
        } else if (PyDict_Check(obj)) {
            object(obj);
        } else {
            // No JSON form: written as its text form.
            Guard guard(*this, obj);
            PyObject* text = PyObject_Str(obj);
            if (text == nullptr) raise_pending();
            nb::object owned = nb::steal(text);
            value(text, colored);
        }
    }

    // One member of an object. A string value of a "message" member is coloured,
    // as is that of any key ending in a double quote and the word message, whose
    // escaped form ends in the same text.
    void member(PyObject* key, PyObject* value_obj) {
        if (PyUnicode_Check(key)) {
            Utf8 utf8(key);
            std::string_view name = utf8.view();
            string(name);
            raw(": ");
            value(value_obj, colors_member(name));
            return;
        }
        key_text(key);
        raw(": ");
        value(value_obj);
    }

    static bool colors_member(std::string_view key) {
        constexpr std::string_view kMessage = "message";
        if (key.size() < kMessage.size() || key.substr(key.size() - kMessage.size()) != kMessage) return false;
        return key.size() == kMessage.size() || key[key.size() - kMessage.size() - 1] == '"';
    }

private:
    // Marks a container (or an object being converted to text) as in progress,
    // to refuse circular references like the json module does.
    class Guard {
    public:
        Guard(LineWriter& writer, PyObject* obj) : writer_(writer) {
            for (PyObject* open : writer_.open_) {
                if (open == obj) {
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    raise_pending();
                }
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_pending();
            writer_.open_.push_back(obj);
        }
        ~Guard() {
            writer_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }

    private:
        LineWriter& writer_;
    };

    void escaped(std::string_view text) {
        static const char kHex[] = "0123456789abcdef";
        size_t run_start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.substr(run_start, i - run_start));
            run_start = i + 1;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                default: {
                    char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out_.append(buf, sizeof buf);
                }
            }
        }
        out_.append(text.substr(run_start));
    }

    void integer(PyObject* obj) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            if (number == -1 && PyErr_Occurred()) raise_pending();
            if (number < 0) {
                out_.push_back('-');
                // Negated as unsigned, so the most negative value keeps its magnitude.
                append_padded(out_, 0ULL - static_cast<unsigned long long>(number), 1);
            } else {
                append_padded(out_, number, 1);
            }
            return;
        }
        nb::object text = nb::steal(PyLong_Type.tp_repr(obj));
        if (!text.is_valid()) raise_pending();
        raw(Utf8(text.ptr()).view());
    }

    void float_text(double number) {
        if (std::isnan(number)) {
            raw("NaN");
        } else if (std::isinf(number)) {
            raw(number > 0 ? "Infinity" : "-Infinity");
        } else {
            char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) raise_pending();
            raw(text);
            PyMem_Free(text);
        }
    }

    void floating(PyObject* obj) { float_text(PyFloat_AS_DOUBLE(obj)); }

    void array(PyObject* seq) {
        Guard guard(*this, seq);
        Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i) raw(", ");
            value(items[i]);
        }
        out_.push_back(']');
    }

    void object(PyObject* dict) {
        Guard guard(*this, dict);
        out_.push_back('{');
        if (PyDict_CheckExact(dict)) {
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* item;
            bool first = true;
            while (PyDict_Next(dict, &pos, &key, &item)) {
                if (!first) raw(", ");
                first = false;
                // Hold both while writing: converting a value to text may run code.
                nb::object key_ref = nb::borrow(key), item_ref = nb::borrow(item);
                member(key, item);
            }
        } else {
            nb::object items = nb::steal(PyMapping_Items(dict));
            if (!items.is_valid()) raise_pending();
            Py_ssize_t size = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                    raise_pending();
                }
                if (i) raw(", ");
                member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
        }
        out_.push_back('}');
    }

    // Keys that are not text are converted as the json module converts them.
    void key_text(PyObject* key) {
        out_.push_back('"');
        if (PyFloat_Check(key)) {
            floating(key);
        } else if (key == Py_True) {
            raw("true");
        } else if (key == Py_False) {
            raw("false");
        } else if (key == Py_None) {
            raw("null");
        } else if (PyLong_Check(key)) {
            integer(key);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            raise_pending();
        }
        out_.push_back('"');
    }

    std::string out_;
    std::string_view color_;
    std::vector<PyObject*> open_;
};

// Seconds since the epoch to whole seconds and microseconds, rounded half to even
// as datetime.fromtimestamp rounds them.
void split_timestamp(double timestamp, long long& seconds, long& micros) {
    double int_part;
    double frac = std::modf(timestamp, &int_part) * 1e6;
    double rounded = std::round(frac);
    if (std::fabs(frac - rounded) == 0.5) rounded = 2.0 * std::round(frac / 2.0);
    if (rounded >= 1e6) {
        rounded -= 1e6;
        int_part += 1.0;
    } else if (rounded < 0) {
        rounded += 1e6;
        int_part -= 1.0;
    }
    seconds = static_cast<long long>(int_part);
    micros = static_cast<long>(rounded);
}

// ISO 8601 text of a UTC time, as datetime.isoformat writes it for a UTC datetime.
void write_utc_timestamp(std::string& out, double created) {
    long long seconds;
    long micros;
    split_timestamp(created, seconds, micros);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    append_padded(out, static_cast<unsigned long long>(year), 4);
    out.push_back('-');
    append_padded(out, month, 2);
    out.push_back('-');
    append_padded(out, day, 2);
    out.push_back('T');
    append_padded(out, rest / 3600, 2);
    out.push_back(':');
    append_padded(out, (rest / 60) % 60, 2);
    out.push_back(':');
    append_padded(out, rest % 60, 2);
    if (micros != 0) {
        out.push_back('.');
        append_padded(out, micros, 6);
    }
    out.append("+00:00");
}

nb::object render_standard_line(nb::str levelname, double created, nb::handle message, nb::handle error,
                                nb::dict attributes, nb::str message_color, nb::handle fallback_task_name,
                                bool add_task_name) {
    Utf8 color(message_color.ptr());
    LineWriter writer(color.view());

    // The four leading members; a record attribute of the same name replaces the
    // value in place. "error" leads only when error information was found.
    PyObject* level = levelname.ptr();
    PyObject* message_value = message.ptr();
    PyObject* error_value = error.is_none() ? nullptr : error.ptr();
    PyObject* timestamp_override = nullptr;
    PyObject* dict = attributes.ptr();

    const Names& known = names();
    auto lookup = [dict](PyObject* name) {
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found == nullptr && PyErr_Occurred()) raise_pending();
        return found;
    };
    if (PyObject* found = lookup(known.level)) level = found;
    if (PyObject* found = lookup(known.timestamp)) timestamp_override = found;
    if (PyObject* found = lookup(known.message)) message_value = found;
    if (error_value != nullptr) {
        if (PyObject* found = lookup(known.error)) error_value = found;
    }
    // Hold what the lookups borrowed: converting a value to text may run code.
    nb::object hold_level = nb::borrow(level), hold_message = nb::borrow(message_value);
    nb::object hold_error = nb::borrow(error_value), hold_timestamp = nb::borrow(timestamp_override);

    std::string& out = writer.out();
    out.append(kGrey);
    out.append("{\"level\": ");
    writer.value(level);
    out.append(", \"timestamp\": ");
    if (timestamp_override != nullptr) {
        writer.value(timestamp_override);
    } else {
        out.push_back('"');
        write_utc_timestamp(out, created);
        out.push_back('"');
    }
    out.append(", \"message\": ");
    writer.value(message_value, true);
    if (error_value != nullptr) {
        out.append(", \"error\": ");
        writer.value(error_value);
    }
    if (add_task_name) {
        out.append(", \"taskName\": ");
        writer.value(fallback_task_name.ptr());
    }

    PyObject* name;
    PyObject* item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &name, &item)) {
        if (PyUnicode_Check(name)) {
            if (is_excluded(name) || same_name(name, known.level) || same_name(name, known.timestamp) ||
                same_name(name, known.message))
                continue;
            if (error_value != nullptr && same_name(name, known.error)) continue;
        }
        nb::object name_ref = nb::borrow(name), item_ref = nb::borrow(item);
        out.append(", ");
        writer.member(name, item);
    }
    out.push_back('}');
    out.append(kReset);

    PyObject* line = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (line == nullptr) raise_pending();
    return nb::steal(line);
}

}  // namespace

NB_MODULE(_native, m) {
    m.doc() = "Hot-path helpers of qorv_agents, kept byte-identical to their plain-Python forms.";
    m.def("render_standard_line", &render_standard_line, nb::arg("levelname"), nb::arg("created"),
          nb::arg("message"), nb::arg("error").none(), nb::arg("attributes"), nb::arg("message_color"),
          nb::arg("fallback_task_name").none(), nb::arg("add_task_name"),
          "Render the standardized JSON log line of one record.");
}
