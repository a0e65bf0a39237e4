// The standardized log line, rendered in one pass.
//
// The line is the JSON object of a log record ("level", "timestamp", "message",
// an optional "error", then the record's attributes in order), written the way
// json.dumps(entry, ensure_ascii=False, default=str) writes it, with every string
// value of a "message" member wrapped in the level colour and a reset. The whole
// line is wrapped in grey and a reset. Every string written (keys, values, the
// text forms of other objects) is masked on the way out (masking.h), unless the
// caller says the record was masked already (record_masking.cpp). A member
// whose value cannot be written (keys JSON refuses, a circular reference, nesting
// too deep, code that raises) is written with the value's text form, or a
// placeholder naming its type, so the record is never lost. The plain-Python
// rendering in the tests is the reference: any difference from it, byte for byte,
// is a bug here.
//
// Writing a value can run Python code (a __str__, a dict subclass's items()),
// and that code can change or free any object it reaches, including the
// containers being written. So every object is held by a strong reference for as
// long as it is used, and a container's size and items are read afresh after
// each item, as the json module reads them.

#include <nanobind/nanobind.h>

#include "log_text.h"
#include "masking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// Record attributes that never become keys of the line, in the order a name is
// checked against them.
constexpr const char* kExcluded[] = {
    "name",     "msg",        "args",     "levelname", "levelno",         "pathname", "filename",
    "module",   "lineno",     "funcName", "created",   "msecs",           "relativeCreated",
    "thread",   "threadName", "processName",           "process",         "getMessage",
    "exc_info", "exc_text",   "stack_info",
};
constexpr size_t kExcludedCount = sizeof kExcluded / sizeof kExcluded[0];

// Interned forms of the names the renderer looks for; attribute names are interned
// too, so most checks are a pointer comparison. Held for the life of the process.
struct Names {
    PyObject* excluded[kExcludedCount];
    PyObject* level;
    PyObject* timestamp;
    PyObject* message;
    PyObject* error;
    PyObject* task_name;
};

const Names& names() {
    static const Names interned = [] {
        Names result{};
        for (size_t i = 0; i < kExcludedCount; ++i) result.excluded[i] = PyUnicode_InternFromString(kExcluded[i]);
        result.level = PyUnicode_InternFromString("level");
        result.timestamp = PyUnicode_InternFromString("timestamp");
        result.message = PyUnicode_InternFromString("message");
        result.error = PyUnicode_InternFromString("error");
        result.task_name = PyUnicode_InternFromString("taskName");
        return result;
    }();
    return interned;
}

[[noreturn]] void raise_pending() { nb::raise_python_error(); }

// Equality of two str objects; runs no Python code. Two interned strings are
// equal only if they are the same object, which settles most checks at once.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

bool is_excluded_text(PyObject* name) {
    for (PyObject* excluded : names().excluded) {
        if (same_text(name, excluded)) return true;
    }
    return false;
}

// `name in exclusion_list` for a name that is not a str: its own __eq__ decides.
bool is_excluded_object(PyObject* name) {
    for (PyObject* excluded : names().excluded) {
        int equal = PyObject_RichCompareBool(excluded, name, Py_EQ);
        if (equal < 0) raise_pending();
        if (equal) return true;
    }
    return false;
}

// Whether a key that is not a str is the same dict key as `text` (hash, then __eq__).
bool same_key_object(PyObject* key, Py_hash_t key_hash, PyObject* text) {
    if (PyObject_Hash(text) != key_hash) return false;
    int equal = PyObject_RichCompareBool(text, key, Py_EQ);
    if (equal < 0) raise_pending();
    return equal != 0;
}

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

// str(obj), or when that raises an ordinary error, "<type name that cannot be shown>".
nb::object text_form(PyObject* obj) {
    PyObject* text = PyObject_Str(obj);
    if (text != nullptr) return nb::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
    PyErr_Clear();
    nb::object name = nb::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name.is_valid()) raise_pending();
    PyObject* shown = PyUnicode_FromFormat("<%U that cannot be shown>", name.ptr());
    if (shown == nullptr) raise_pending();
    return nb::steal(shown);
}

class LineWriter {
public:
    explicit LineWriter(std::string message_color, bool json = true, bool mask = true)
        : color_(std::move(message_color)), json_(json), mask_(mask) {
        out_.reserve(512);
    }

    std::string& out() { return out_; }

    void raw(std::string_view text) { out_.append(text); }

    // A str's text, masked (and escaped, when writing JSON).
    void text(PyObject* str) { escaped(str); }

    // Writes `obj`, which the caller holds, as a JSON value. `colored` wraps a
    // string's content in the message colour.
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
            const size_t start = out_.size();
            integer(obj);
            masked_number(start, colored);
        } else if (PyFloat_Check(obj)) {
            float_text(PyFloat_AS_DOUBLE(obj));  // a measure, not an identity: its digits are no one's number
        } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
            array(obj);
        } else if (PyDict_Check(obj)) {
            object(obj);
        } else {
            // No JSON form: written as its text form.
            Guard guard(*this, obj);
            nb::object text = nb::steal(PyObject_Str(obj));
            if (!text.is_valid()) raise_pending();
            value(text.ptr(), colored);
        }
    }

    // A JSON string of a str; `colored` wraps its content in the message colour.
    void string(PyObject* text, bool colored = false) {
        out_.push_back('"');
        if (colored) out_.append(color_);
        escaped(text);
        if (colored) out_.append(kReset);
        out_.push_back('"');
    }

    // An int just written from `start` whose text holds personal data (an identity number or a phone
    // kept as an int) is written as its masked text instead, a JSON string: what the masking filter
    // leaves on a record for such a number.
    void masked_number(size_t start, bool colored) {
        const auto* chars = reinterpret_cast<const Py_UCS1*>(out_.data() + start);
        const Py_ssize_t length = static_cast<Py_ssize_t>(out_.size() - start);
        bool url_possible, pii_possible;
        masking::quick_look(chars, length, url_possible, pii_possible);
        if (!pii_possible) return;
        const std::vector<masking::Replacement> found = masking::personal_data(chars, length);
        if (found.empty()) return;
        const std::string text = out_.substr(start);
        out_.resize(start);
        out_.push_back('"');
        if (colored) out_.append(color_);
        size_t copied = 0;
        for (const masking::Replacement& replaced : found) {
            out_.append(text, copied, static_cast<size_t>(replaced.start) - copied);
            out_.append(replaced.tag);
            copied = static_cast<size_t>(replaced.end);
        }
        out_.append(text, copied, std::string::npos);
        if (colored) out_.append(kReset);
        out_.push_back('"');
    }

    // One member of an object, key and value held by the caller. The string value
    // of a "message" member is coloured, as is that of any key whose written form
    // ends in a double quote and the word message (an escaped quote counts).
    void member(PyObject* key, PyObject* value_obj) {
        if (PyUnicode_Check(key)) {
            const size_t start = out_.size();
            string(key);
            constexpr std::string_view kMessageKey = "\"message\"";
            const bool colored = out_.size() - start >= kMessageKey.size() &&
                                 std::string_view(out_).substr(out_.size() - kMessageKey.size()) == kMessageKey;
            raw(": ");
            value(value_obj, colored);
            return;
        }
        key_text(key);
        raw(": ");
        value(value_obj);
    }

    // A member of the line itself, after the members written so far. When its
    // value cannot be written (keys JSON refuses, a circular reference, nesting
    // too deep, code that raises), the value's text form is written instead, and
    // a key JSON refuses is written as its own text form.
    void line_member(PyObject* key, PyObject* value_obj) {
        const size_t start = out_.size();
        try {
            line_separator();
            member(key, value_obj);
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
            out_.resize(start);
            nb::object text = text_form(value_obj);
            nb::object key_ref = nb::borrow(key);
            if (!PyUnicode_Check(key) && !PyLong_Check(key) && !PyFloat_Check(key) && key != Py_None) {
                key_ref = text_form(key);
            }
            line_separator();
            member(key_ref.ptr(), text.ptr());
        }
        line_started_ = true;
    }

    // A member of the line whose key and value text need no escaping.
    void line_member_text(std::string_view key, std::string_view text) {
        line_separator();
        out_.push_back('"');
        raw(key);
        raw("\": \"");
        raw(text);
        out_.push_back('"');
        line_started_ = true;
    }

private:
    void line_separator() {
        if (line_started_) raw(", ");
    }

    // Holds a container (or an object being converted to text) while it is written
    // and marks it as in progress, to refuse circular references like the json
    // module does.
    class Guard {
    public:
        Guard(LineWriter& writer, PyObject* obj) : writer_(writer), held_(nb::borrow(obj)) {
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_pending();
            for (PyObject* open : writer_.open_) {
                if (open == obj) {
                    Py_LeaveRecursiveCall();
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    raise_pending();
                }
            }
            writer_.open_.push_back(obj);
        }
        ~Guard() {
            writer_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        LineWriter& writer_;
        nb::object held_;
    };

    // The text of a str as UTF-8, masked and escaped as JSON. Encoded straight
    // from the string's code points: asking Python for UTF-8 would leave a cached
    // copy on the caller's string. Lone surrogates are written as three-byte
    // sequences (as "surrogatepass" writes them) and restored when the line is
    // decoded.
    void escaped(PyObject* text) {
        qorv_native::with_code_points(text, [this](const auto* chars, Py_ssize_t length) { masked(chars, length); });
    }

    template <typename Char>
    void masked(const Char* chars, Py_ssize_t length) {
        if (!mask_) {
            plain(chars, 0, length);
            return;
        }
        bool url_possible, pii_possible;
        masking::quick_look(chars, length, url_possible, pii_possible);
        if (url_possible && masking::mask_url_secrets(chars, length, scratch_)) {
            // Copied out: the personal-data step below may not write into what it reads.
            const std::u32string text = std::move(scratch_);
            with_personal_data_masked(text.data(), static_cast<Py_ssize_t>(text.size()));
        } else if (pii_possible) {
            with_personal_data_masked(chars, length);
        } else {
            plain(chars, 0, length);
        }
    }

    template <typename Char>
    void with_personal_data_masked(const Char* chars, Py_ssize_t length) {
        Py_ssize_t copied = 0;
        for (const masking::Replacement& found : masking::personal_data(chars, length)) {
            plain(chars, copied, found.start);
            raw(found.tag);
            copied = found.end;
        }
        plain(chars, copied, length);
    }

    template <typename Char>
    void plain(const Char* chars, Py_ssize_t start, Py_ssize_t end) {
        if constexpr (sizeof(Char) == 1) {
            bool ascii = true;
            for (Py_ssize_t i = start; i < end && ascii; ++i) ascii = chars[i] < 0x80;
            if (ascii) {
                escaped_ascii(std::string_view(reinterpret_cast<const char*>(chars) + start, static_cast<size_t>(end - start)));
                return;
            }
        }
        encode(chars + start, end - start);
    }

    template <typename Char>
    void encode(const Char* chars, Py_ssize_t length) {
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = chars[i];
            if (c < 0x80) {
                ascii_char(static_cast<unsigned char>(c));
            } else if (c < 0x800) {
                out_.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c < 0x10000) {
                out_.push_back(static_cast<char>(0xE0 | (c >> 12)));
                out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                out_.push_back(static_cast<char>(0xF0 | (c >> 18)));
                out_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
    }

    static bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

    void ascii_char(unsigned char c) {
        if (!json_ || !needs_escape(c)) {
            out_.push_back(static_cast<char>(c));
            return;
        }
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(buf, sizeof buf);
            }
        }
    }

    void escaped_ascii(std::string_view text) {
        if (!json_) {
            out_.append(text);
            return;
        }
        size_t run_start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!needs_escape(c)) continue;
            out_.append(text.substr(run_start, i - run_start));
            ascii_char(c);
            run_start = i + 1;
        }
        out_.append(text.substr(run_start));
    }

    void integer(PyObject* obj) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            if (number == -1 && PyErr_Occurred()) raise_pending();
            if (number < 0) {
                out_.push_back('-');
                // Negated as unsigned, so the most negative value keeps its magnitude.
                append_padded(out_, 0ULL - static_cast<unsigned long long>(number), 1);
            } else {
                append_padded(out_, static_cast<unsigned long long>(number), 1);
            }
            return;
        }
        // int's own repr, as json uses it (an int subclass's repr is not consulted).
        nb::object text = nb::steal(PyLong_Type.tp_repr(obj));
        if (!text.is_valid()) raise_pending();
        raw(std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))));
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

    void array(PyObject* seq) {
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
            // A subclass is read through its own __iter__, as json reads it.
            nb::object items = nb::steal(PySequence_List(seq));
            if (!items.is_valid()) raise_pending();
            if (PyList_GET_SIZE(items.ptr()) == 0) {
                raw("[]");
                return;
            }
            Guard guard(*this, seq);
            items_of(items.ptr());
            return;
        }
        if (Py_SIZE(seq) == 0) {
            raw("[]");
            return;
        }
        Guard guard(*this, seq);
        items_of(seq);
    }

    // Size and item are read afresh for every item: writing the previous one may
    // have run code that shrank or grew the list.
    void items_of(PyObject* seq) {
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
            nb::object item = nb::borrow(PyList_Check(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            if (i) raw(", ");
            value(item.ptr());
        }
        out_.push_back(']');
    }

    void object(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            raw("{}");
            return;
        }
        Guard guard(*this, dict);
        out_.push_back('{');
        bool first = true;
#if PY_VERSION_HEX >= 0x030C0000
        if (PyDict_CheckExact(dict)) {
            // Walked in place, as json walks a dict on this Python; each key and value
            // is held before anything else can run.
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* item;
            while (PyDict_Next(dict, &pos, &key, &item)) {
                nb::object key_ref = nb::borrow(key), item_ref = nb::borrow(item);
                if (!first) raw(", ");
                first = false;
                member(key_ref.ptr(), item_ref.ptr());
            }
            out_.push_back('}');
            return;
        }
#endif
        // A list of (key, value) pairs of our own, as json takes it here.
        nb::object items = nb::steal(PyMapping_Items(dict));
        if (!items.is_valid()) raise_pending();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                raise_pending();
            }
            if (!first) raw(", ");
            first = false;
            member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        }
        out_.push_back('}');
    }

    // Keys that are not text are converted as the json module converts them, then
    // masked like any text.
    void key_text(PyObject* key) {
        std::string text;
        // Number texts are written into `text` by the number writers, through a swap
        // that is undone however they end.
        struct Swapped {
            std::string& a;
            std::string& b;
            Swapped(std::string& x, std::string& y) : a(x), b(y) { std::swap(a, b); }
            ~Swapped() { std::swap(a, b); }
        };
        if (PyFloat_Check(key)) {
            Swapped into_text(out_, text);
            float_text(PyFloat_AS_DOUBLE(key));
        } else if (key == Py_True) {
            text = "true";
        } else if (key == Py_False) {
            text = "false";
        } else if (key == Py_None) {
            text = "null";
        } else if (PyLong_Check(key)) {
            Swapped into_text(out_, text);
            integer(key);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            raise_pending();
        }
        out_.push_back('"');
        masked(reinterpret_cast<const Py_UCS1*>(text.data()), static_cast<Py_ssize_t>(text.size()));
        out_.push_back('"');
    }

    std::string out_;
    std::u32string scratch_;
    std::string color_;
    bool json_;  // false: text masked but not escaped
    bool mask_;  // false: a record masked already, written as it is
    std::vector<PyObject*> open_;  // each held by its Guard
    bool line_started_ = false;
};

// The years the direct conversion covers, with a day to spare at either end;
// datetime itself converts (and refuses) everything else.
constexpr double kFirstDirectTime = -62135596800.0 + 86400.0;  // 0001-01-02
constexpr double kLastDirectTime = 253402300800.0 - 86400.0;   // 9999-12-31

// Seconds since the epoch to whole seconds and microseconds, rounded half to even
// as datetime.fromtimestamp rounds them.
void split_timestamp(double timestamp, long long& seconds, long& micros) {
    double int_part;
    const double frac = std::modf(timestamp, &int_part) * 1e6;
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

// ISO 8601 text of a UTC time within kFirstDirectTime..kLastDirectTime, as
// datetime.isoformat writes it for a UTC datetime.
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
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    append_padded(out, static_cast<unsigned long long>(year), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned long long>(month), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned long long>(day), 2);
    out.push_back('T');
    append_padded(out, static_cast<unsigned long long>(rest / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<unsigned long long>((rest / 60) % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<unsigned long long>(rest % 60), 2);
    if (micros != 0) {
        out.push_back('.');
        append_padded(out, static_cast<unsigned long long>(micros), 6);
    }
    out.append("+00:00");
}

// The "timestamp" text of a creation time: written directly into `direct` when
// it is a float in the direct range, else returned as datetime.fromtimestamp
// gives it, so that NaN, infinity or a year past 9999 raise what datetime raises.
nb::object timestamp_text(nb::handle created, std::string& direct) {
    if (PyFloat_CheckExact(created.ptr())) {
        const double time = PyFloat_AS_DOUBLE(created.ptr());
        if (time >= kFirstDirectTime && time <= kLastDirectTime) {
            write_utc_timestamp(direct, time);
            return nb::object();
        }
    }
    nb::module_ datetime = nb::module_::import_("datetime");
    nb::object utc = datetime.attr("timezone").attr("utc");
    return datetime.attr("datetime").attr("fromtimestamp")(created, nb::arg("tz") = utc).attr("isoformat")();
}

// A colour sequence is ASCII, whose UTF-8 form is the string's own data.
std::string ascii_text(nb::str text) {
    if (!PyUnicode_IS_ASCII(text.ptr())) throw nb::value_error("message_color must be ASCII");
    return std::string(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

nb::object render_standard_line(nb::handle levelname, nb::handle created, nb::handle message, nb::handle error,
                                nb::dict attributes, nb::str message_color, nb::handle fallback_task_name,
                                bool add_task_name, bool mask) {
    const Names& known = names();
    PyObject* dict = attributes.ptr();
    std::string direct_timestamp;
    nb::object timestamp;
    try {
        timestamp = timestamp_text(created, direct_timestamp);
    } catch (nb::python_error& refused) {
        // A time datetime cannot convert (NaN, infinity, a year past 9999) is written as its text form.
        if (!refused.matches(PyExc_Exception)) throw;
        direct_timestamp.clear();
        timestamp = text_form(created.ptr());
    }
    LineWriter writer(ascii_text(message_color), /*json=*/true, mask);

    // The four leading members; a record attribute of the same name replaces the
    // value in place. "error" leads only when error information was found. Each
    // value found is held at once: a key's __eq__ may change the dict during the
    // next lookup.
    auto lookup = [dict](PyObject* name, nb::object& slot) {
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found != nullptr) {
            slot = nb::borrow(found);
        } else if (PyErr_Occurred()) {
            raise_pending();
        }
    };
    nb::object level = nb::borrow(levelname), message_value = nb::borrow(message);
    nb::object error_value = error.is_none() ? nb::object() : nb::borrow(error);
    lookup(known.level, level);
    lookup(known.timestamp, timestamp);
    lookup(known.message, message_value);
    if (error_value.is_valid()) lookup(known.error, error_value);

    // The attributes as they are now, each held: writing one may run code that
    // changes the record's dict.
    std::vector<std::pair<nb::object, nb::object>> members;
    members.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
    {
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* item;
        while (PyDict_Next(dict, &pos, &name, &item)) members.emplace_back(nb::borrow(name), nb::borrow(item));
    }

    std::string& out = writer.out();
    out.append(kGrey);
    out.push_back('{');
    writer.line_member(known.level, level.ptr());
    if (timestamp.is_valid()) {
        writer.line_member(known.timestamp, timestamp.ptr());
    } else {
        writer.line_member_text("timestamp", direct_timestamp);
    }
    writer.line_member(known.message, message_value.ptr());
    if (error_value.is_valid()) writer.line_member(known.error, error_value.ptr());
    if (add_task_name) writer.line_member(known.task_name, fallback_task_name.ptr());

    PyObject* leading[] = {known.level, known.timestamp, known.message, error_value.is_valid() ? known.error : nullptr};
    for (auto& [name_ref, item_ref] : members) {
        PyObject* name = name_ref.ptr();
        bool replaces_leading = false;
        if (PyUnicode_Check(name)) {
            if (is_excluded_text(name)) continue;
            for (PyObject* lead : leading) replaces_leading = replaces_leading || (lead && same_text(name, lead));
        } else {
            try {
                if (is_excluded_object(name)) continue;
                const Py_hash_t hash = PyObject_Hash(name);
                if (hash == -1) raise_pending();
                for (PyObject* lead : leading) {
                    replaces_leading = replaces_leading || (lead && same_key_object(name, hash, lead));
                }
            } catch (nb::python_error& refused) {
                // A name that cannot be compared is an attribute of its own, written under its text form.
                if (!refused.matches(PyExc_Exception)) throw;
                replaces_leading = false;
            }
        }
        if (!replaces_leading) writer.line_member(name, item_ref.ptr());
    }
    out.push_back('}');
    out.append(kReset);

    PyObject* line = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (line == nullptr) raise_pending();
    return nb::steal(line);
}

// The text with its secrets and personal data masked, as the line writes it; the
// same object when there is nothing to mask. One scan per family, and the new str
// is made from the masked code points (lone surrogates kept as they are).
template <typename Char>
nb::object masked_chars(PyObject* str, const Char* chars, Py_ssize_t length, bool secrets_only = false) {
    std::u32string out;
    const bool found =
        secrets_only ? masking::mask_url_secrets(chars, length, out) : masking::mask_text(chars, length, out);
    if (!found) return nb::borrow(str);
    if (static_cast<Py_ssize_t>(out.size()) == length && std::equal(out.begin(), out.end(), chars)) return nb::borrow(str);
    PyObject* masked = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (masked == nullptr) raise_pending();
    return nb::steal(masked);
}

nb::object masked_str(PyObject* str, bool secrets_only = false) {
    return qorv_native::with_code_points(
        str, [&](const auto* chars, Py_ssize_t length) { return masked_chars(str, chars, length, secrets_only); });
}

nb::object mask_text(nb::str text) { return masked_str(text.ptr()); }

nb::object mask_secrets(nb::str text) { return masked_str(text.ptr(), true); }

bool is_credential_name(nb::str name) {
    return qorv_native::with_code_points(
        name.ptr(), [](const auto* chars, Py_ssize_t length) { return masking::is_credential_name(chars, 0, length); });
}

bool small_number_of_a_key(nb::str name, nb::str shown) {
    // One text, the name then the value, as the masker reads the pair; the concatenation is held until the end.
    const nb::object pair = nb::steal(PyUnicode_Concat(name.ptr(), shown.ptr()));
    if (!pair.is_valid()) nb::raise_python_error();
    const Py_ssize_t name_end = PyUnicode_GET_LENGTH(name.ptr());
    return qorv_native::with_code_points(pair.ptr(), [name_end](const auto* chars, Py_ssize_t length) {
        return masking::small_number_of_a_key(chars, 0, name_end, name_end, length);
    });
}

// ---- the standardized formatter's usual record -------------------------------------
//
// StandardizedFormatter.format (qorv_agents/utils/logger_manager.py) for the record it
// meets most: one the masking filter has just masked (so written as it is), below ERROR
// (no error member), whose message needs no cut, and that carries taskName (3.12) or
// needs none added. Every other record goes to the Python method, `_format`. Same steps,
// same line: this only skips the Python body.
struct Formatter {
    PyObject* colors = nullptr;         // LOG_COLORS, held
    PyObject* default_color = nullptr;  // the colour of a level LOG_COLORS lacks
    PyObject* without_attributes = nullptr;  // the line of a record whose attributes defeat writing
    Py_ssize_t max_length = 0;
    bool task_names = false;            // records carry taskName
    PyTypeObject* cls = nullptr;        // StandardizedFormatter, held
};

Formatter& formatter_state() {
    static Formatter* made = new Formatter();
    return *made;
}

nb::object usual_line(PyObject* record) {
    const Formatter& f = formatter_state();
    static PyObject* levelno_name = PyUnicode_InternFromString("levelno");
    static PyObject* levelname_name = PyUnicode_InternFromString("levelname");
    static PyObject* created_name = PyUnicode_InternFromString("created");
    static PyObject* dict_name = PyUnicode_InternFromString("__dict__");
    nb::object message = qorv_native::record_masked_message(record);
    if (message.is_none() || !PyUnicode_Check(message.ptr()) || PyUnicode_GET_LENGTH(message.ptr()) > f.max_length) {
        return nb::object();
    }
    nb::object level = nb::steal(PyObject_GetAttr(record, levelno_name));
    if (!level.is_valid()) raise_pending();
    if (!PyLong_CheckExact(level.ptr())) return nb::object();
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
    if (overflow != 0 || number >= 40) return nb::object();  // ERROR and above carry the error member
    nb::object dict = nb::steal(PyObject_GetAttr(record, dict_name));
    if (!dict.is_valid()) raise_pending();
    if (!PyDict_Check(dict.ptr())) return nb::object();
    if (!f.task_names) {
        const int has = PyDict_Contains(dict.ptr(), names().task_name);
        if (has < 0) raise_pending();
        if (!has) return nb::object();
    }
    PyObject* found = PyDict_GetItemWithError(f.colors, level.ptr());
    if (found == nullptr && PyErr_Occurred()) raise_pending();
    nb::object color = nb::borrow(found != nullptr ? found : f.default_color);
    if (!PyUnicode_Check(color.ptr())) return nb::object();
    nb::object levelname = nb::steal(PyObject_GetAttr(record, levelname_name));
    if (!levelname.is_valid()) raise_pending();
    nb::object created = nb::steal(PyObject_GetAttr(record, created_name));
    if (!created.is_valid()) raise_pending();
    try {
        return render_standard_line(levelname, created, message, nb::none(), nb::borrow<nb::dict>(dict), nb::borrow<nb::str>(color),
                                    nb::none(), false, false);
    } catch (nb::python_error& refused) {
        if (!refused.matches(PyExc_Exception)) throw;
    }
    nb::object line = nb::steal(PyObject_CallFunctionObjArgs(f.without_attributes, record, message.ptr(), color.ptr(), nullptr));
    if (!line.is_valid()) raise_pending();
    return line;
}

PyObject* formatter_format(PyObject* self, PyObject* record) {
    try {
        nb::object held_self = nb::borrow(self), held_record = nb::borrow(record);
        nb::object line = usual_line(record);
        if (line.is_valid()) return line.release().ptr();
        static PyObject* python_format = PyUnicode_InternFromString("_format");
        return PyObject_CallMethodOneArg(self, python_format, record);
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

PyMethodDef formatter_method = {"format", formatter_format, METH_O,
                                "The standardized line of the record (the usual record written in the core)."};

void set_up_standardized_formatter(nb::handle cls, nb::dict colors, nb::str default_color, nb::handle without_attributes,
                                   Py_ssize_t max_length) {
    if (!PyType_Check(cls.ptr())) throw nb::type_error("a class is needed");
    Formatter& f = formatter_state();
    f.colors = colors.inc_ref().ptr();  // held for the life of the process
    f.default_color = default_color.inc_ref().ptr();
    f.without_attributes = without_attributes.inc_ref().ptr();
    f.max_length = max_length;
    f.task_names = PY_VERSION_HEX >= 0x030C0000;
    f.cls = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
    nb::object method = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &formatter_method));
    if (!method.is_valid()) raise_pending();
    if (PyObject_SetAttrString(cls.ptr(), "format", method.ptr()) < 0) raise_pending();
}

}  // namespace

namespace qorv_native {

nb::object masked_text(PyObject* str) { return masked_str(str); }

bool writes_standard_line(PyObject* formatter) {
    const Formatter& f = formatter_state();
    if (f.cls == nullptr || Py_TYPE(formatter) != f.cls) return false;
    // The class's own format, not one put on the formatter itself.
    PyObject* dict = PyObject_GenericGetDict(formatter, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(dict);
    static PyObject* format_name = PyUnicode_InternFromString("format");
    const int shadowed = PyDict_Check(dict) ? PyDict_Contains(dict, format_name) : 1;
    if (shadowed < 0) raise_pending();
    return shadowed == 0;
}

bool ascii_holds_secrets(const char* text, Py_ssize_t length) {
    const Py_UCS1* chars = reinterpret_cast<const Py_UCS1*>(text);
    std::u32string out;
    if (!masking::mask_text(chars, length, out)) return false;
    return !(static_cast<Py_ssize_t>(out.size()) == length && std::equal(out.begin(), out.end(), chars));
}

}  // namespace qorv_native

NB_MODULE(_native, m) {
    m.doc() = "Hot-path helpers of qorv_agents, kept byte-identical to their plain-Python forms.";
    m.def("render_standard_line", &render_standard_line, nb::arg("levelname").none(), nb::arg("created").none(),
          nb::arg("message").none(), nb::arg("error").none(), nb::arg("attributes"), nb::arg("message_color"),
          nb::arg("fallback_task_name").none(), nb::arg("add_task_name"), nb::arg("mask") = true,
          "Render the standardized JSON log line of one record.");
    m.def("mask_text", &mask_text, nb::arg("text"), "The text with its secrets and personal data masked.");
    m.def("mask_secrets", &mask_secrets, nb::arg("text"),
          "The text with its secrets masked (URLs' user parts and credential query values, credentials' values "
          "after their names, cookies' values, tokens after Bearer/Basic); personal data kept.");
    m.def("is_credential_name", &is_credential_name, nb::arg("name"),
          "Whether a name (a header's, a field's, a mapping's key) says that its value is a credential.");
    m.def("small_number_of_a_key", &small_number_of_a_key, nb::arg("name"), nb::arg("shown"),
          "Whether `shown` is a number of at most four digits under a name of a key of data (\"sort_key\"): an index "
          "or a count, kept readable under that credential-like name.");
    m.def("set_up_standardized_formatter", &set_up_standardized_formatter, nb::arg("cls"), nb::arg("colors"),
          nb::arg("default_color"), nb::arg("without_attributes"), nb::arg("max_length"),
          "Give the standardized formatter the core's format for the usual record; others go to its _format.");
    qorv_native::add_record_masking(m);
    qorv_native::add_package_logger(m);
}
