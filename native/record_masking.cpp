// Masking of a log record's attributes in place, before any handler sees the record.
//
// Every attribute that is not one a record is made with (the caller's extra
// attributes, taskName, an error object, the message a formatter left) is walked:
// texts are masked as the log line masks them; dicts, lists and tuples are copied
// with keys and items masked (a masked key meeting another key's text gets a
// number, "[EMAIL]#2", so that no entry is lost); any other value is kept unless
// its text form holds a secret or personal data, in which case that masked text
// replaces it. The value
// under a name that names a credential (an attribute's name, a mapping's key, a
// named tuple's field), or the second item of a pair whose first does
// ([["x-api-key", K]], (b"cookie", b"sid=S")), is masked as that credential, the
// items of a list or tuple there each; so is the value of a name/value record
// whose name field names one ({"name": "DB_PASSWORD", "value": K}, a named tuple,
// a dataclass or model holding name= and value=), and, in a list read as a command
// line, the item after an option naming one (["serve", "--api-key", K]); a cookie
// object is replaced by its masked text form. The same walk shows the values of
// the package's configuration records in their reprs (masked_structure).
// Arguments given as a mapping, or holding containers, are walked too,
// and the message merged from them. Dicts and lists are always
// copied, so that a handler that writes the record later (a queue's listener) writes
// them as they were when logged, not as the caller changed them since; the caller's
// own objects are never touched. A text, number or tuple with nothing to mask stays
// the same object. An attribute name holding personal data is replaced where it
// stands, numbered as a mapping's key is. A value that cannot be walked (a
// container that holds itself, nesting past the interpreter's depth, code that
// raises) is replaced by its masked text form.

#include <nanobind/nanobind.h>

#include "log_text.h"
#include "masking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

// The attributes every record is made with, as interned texts.
constexpr const char* kRecordAttributes[] = {
    "name",     "msg",    "args",    "levelname", "levelno",         "pathname", "filename",
    "module",   "exc_info", "exc_text", "stack_info", "lineno",       "funcName", "created",
    "msecs",    "relativeCreated", "thread", "threadName", "processName", "process",
};
constexpr size_t kRecordAttributeCount = sizeof kRecordAttributes / sizeof kRecordAttributes[0];

PyObject* const* record_attributes() {
    static PyObject* interned[kRecordAttributeCount] = {};
    static const bool made = [] {
        for (size_t i = 0; i < kRecordAttributeCount; ++i) interned[i] = PyUnicode_InternFromString(kRecordAttributes[i]);
        return true;
    }();
    (void)made;
    return interned;
}

// `expected` is where a name is looked for first: a record's attributes come in the order above.
bool is_record_attribute(PyObject* name, size_t& expected) {
    if (!PyUnicode_Check(name)) return false;
    PyObject* const* names = record_attributes();
    if (expected < kRecordAttributeCount && names[expected] == name) {
        ++expected;
        return true;
    }
    for (size_t i = 0; i < kRecordAttributeCount; ++i) {
        if (names[i] == name) return true;
    }
    if (PyUnicode_CHECK_INTERNED(name)) return false;
    for (size_t i = 0; i < kRecordAttributeCount; ++i) {
        if (PyUnicode_Compare(names[i], name) == 0) return true;
    }
    return false;
}

[[noreturn]] void raise_pending() { nb::raise_python_error(); }

// collections.abc.Mapping and the plain rules for a map not a dict's text (qorv_core.json_text's shown_text and
// holds_unread_map), looked up as the module is imported; held for the life of the process.
PyObject* mapping_type = nullptr;
PyObject* map_shown_text = nullptr;
PyObject* map_holds_unread = nullptr;

bool plain_scalar(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) ||
           obj == Py_None;
}

// Whether the object is or holds a map not a dict the plain rule does not read (holds_unread_map: past the bounds
// one reading takes, or unreadable, in a set, a deque, a dataclass, a key or a small map's entries too); -1 with an
// error set.
int holds_unread(PyObject* obj) {
    if (map_holds_unread == nullptr || plain_scalar(obj)) return 0;
    nb::object held = nb::borrow(obj);  // kept alive across the code the rule runs
    nb::object found = nb::steal(PyObject_CallOneArg(map_holds_unread, obj));
    return found.is_valid() ? PyObject_IsTrue(found.ptr()) : -1;
}

// The object's own text (its repr when `as_repr`), a new reference, or null with an error set. A map not a dict, or
// an object holding one the plain rule does not read, is shown as the plain rule shows it (within the bounds one
// reading takes, past them a placeholder naming its type): its own text may list a cursor's rows without end.
PyObject* own_text(PyObject* obj, bool as_repr = false) {
    if (mapping_type != nullptr && map_shown_text != nullptr && !plain_scalar(obj)) {
        nb::object held = nb::borrow(obj);  // kept alive across the code the checks and the rule run
        if (!as_repr && !PyDict_Check(obj)) {
            const int is_map = PyObject_IsInstance(obj, mapping_type);
            if (is_map < 0) return nullptr;
            if (is_map) return PyObject_CallOneArg(map_shown_text, obj);
        }
        const int unread = holds_unread(obj);
        if (unread < 0) return nullptr;
        if (unread) return PyObject_CallOneArg(map_shown_text, obj);
    }
    return as_repr ? PyObject_Repr(obj) : PyObject_Str(obj);
}

// The masked text form of any object (its repr when `as_repr`); "<type that cannot be shown>" when it has none.
nb::object masked_text_form(PyObject* obj, bool as_repr = false) {
    PyObject* text = own_text(obj, as_repr);
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
        nb::object name = nb::steal(PyType_GetName(Py_TYPE(obj)));
        if (!name.is_valid()) raise_pending();
        text = PyUnicode_FromFormat("<%U that cannot be shown>", name.ptr());
        if (text == nullptr) raise_pending();
        return nb::steal(text);
    }
    nb::object held = nb::steal(text);
    return qorv_native::masked_text(held.ptr());
}

// Whether a mapping key, or the first item of a pair, names a credential: the text masker's rule for
// a name before its value.
bool names_credential(PyObject* name) {
    if (PyBytes_Check(name)) {
        return masking::is_credential_name(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name)), 0, PyBytes_GET_SIZE(name));
    }
    if (!PyUnicode_Check(name)) return false;
    return qorv_native::with_code_points(
        name, [](const auto* chars, Py_ssize_t length) { return masking::is_credential_name(chars, 0, length); });
}

// The text masker's rule for the name of a list (masking::list_name), of a mapping key or a pair's first item.
masking::ListName list_name(PyObject* name) {
    if (PyBytes_Check(name)) {
        return masking::list_name(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name)), 0, PyBytes_GET_SIZE(name));
    }
    if (!PyUnicode_Check(name)) return masking::ListName::kNone;
    return qorv_native::with_code_points(
        name, [](const auto* chars, Py_ssize_t length) { return masking::list_name(chars, 0, length); });
}

// Where the credential starts in a text that opens with an authorization scheme and ':' ("Basic: T"), a field's
// value whole (masking::scheme_field_value_start); -1 for any other text.
Py_ssize_t scheme_field_value_start(PyObject* text) {
    return qorv_native::with_code_points(
        text, [](const auto* chars, Py_ssize_t length) { return masking::scheme_field_value_start(chars, length); });
}

// A text under a name opening with an authorization scheme and ':' ("Basic: T") with the credential after its ':'
// hidden ("Basic: ***"), as such a text quoted after a field's name is; null for any other value.
nb::object scheme_field_masked(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return nb::object();
    const Py_ssize_t credential = scheme_field_value_start(obj);
    if (credential < 0) return nb::object();
    nb::object head = nb::steal(PyUnicode_Substring(obj, 0, credential));
    if (!head.is_valid()) raise_pending();
    nb::object masked = nb::steal(PyUnicode_FromFormat("%U***", head.ptr()));
    if (!masked.is_valid()) raise_pending();
    return masked;
}

// Whether the value under a name is masked as a credential's: under a credential's name, or anything but a text or
// a number under "tokens" (list_name): a list, a tuple, a set, a deque read as a list ({"tokens": ["T1", "T2"]},
// {"tokens": {"T"}}), a mapping hidden whole ({"tokens": {"access": "T"}}), any other collection hidden unless it
// holds token ids alone (token_ids_text).
bool names_credential(PyObject* name, PyObject* value) {
    const masking::ListName listed = list_name(name);
    return listed == masking::ListName::kCredentials ||
           (listed == masking::ListName::kTokens &&
            !(PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) || value == Py_None));
}

// The text of a set, a deque or a dict's keys or values holding a model's token ids alone ("deque([464])"), shown
// as a list of them is; an invalid object otherwise. A deque is told by its type's name: nothing is imported (a
// static set up by an import let go of the GIL under its set-up guard, and two threads meeting it waited for good).
nb::object token_ids_text(PyObject* obj) {
    if (!(PySet_CheckExact(obj) || PyFrozenSet_CheckExact(obj) || PyDictKeys_Check(obj) || PyDictValues_Check(obj) ||
          std::strcmp(Py_TYPE(obj)->tp_name, "collections.deque") == 0)) {
        return nb::object();
    }
    nb::object items = nb::steal(PySequence_List(obj));  // a snapshot: another thread may be changing it
    if (!items.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
        return nb::object();
    }
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(items.ptr()); ++index) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(items.ptr(), index))) return nb::object();
    }
    nb::object text = nb::steal(PyObject_Str(obj));
    if (!text.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
    }
    return text;
}

// Whether a value is a cookie object (http.cookies' BaseCookie or Morsel): a dict whose items do not
// hold the cookies' values, which its text form does.
bool cookie_object(PyObject* obj) {
    static PyObject* kinds = [] {
        PyObject* module = PyImport_ImportModule("http.cookies");
        if (module == nullptr) raise_pending();
        PyObject* found = Py_BuildValue("(NN)", PyObject_GetAttrString(module, "BaseCookie"), PyObject_GetAttrString(module, "Morsel"));
        Py_DECREF(module);
        if (found == nullptr) raise_pending();
        return found;  // held for the life of the process
    }();
    const int is_cookie = PyObject_IsInstance(obj, kinds);
    if (is_cookie < 0) raise_pending();
    return is_cookie != 0;
}

// Whether a value is of a kind whose text form cannot change once made: a number, bytes, a frozenset, a
// date, time or duration, a decimal, a fraction, a UUID, an enum's member, a path. Told from its type alone,
// without running any Python code.
bool immutable_value(PyObject* obj) {
    static PyObject* kinds = [] {
        const char* const names[][2] = {
            {"decimal", "Decimal"},   {"fractions", "Fraction"}, {"uuid", "UUID"},   {"datetime", "date"},
            {"datetime", "time"},     {"datetime", "timedelta"}, {"datetime", "tzinfo"}, {"enum", "Enum"},
            {"pathlib", "PurePath"},
        };
        constexpr Py_ssize_t count = sizeof names / sizeof names[0];
        PyObject* found = PyTuple_New(count);
        if (found == nullptr) raise_pending();
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* module = PyImport_ImportModule(names[i][0]);
            if (module == nullptr) raise_pending();
            PyObject* kind = PyObject_GetAttrString(module, names[i][1]);
            Py_DECREF(module);
            if (kind == nullptr || !PyType_Check(kind)) raise_pending();
            PyTuple_SET_ITEM(found, i, kind);
        }
        return found;  // held for the life of the process
    }();
    if (PyLong_Check(obj) || PyFloat_Check(obj) || PyComplex_Check(obj) || PyBytes_Check(obj) || PyFrozenSet_Check(obj)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kinds); ++i) {
        if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(kinds, i)))) return true;
    }
    return false;
}

// Whether `name` is a str spelling one of `words`, ASCII letters compared without case, "_" and "-" aside.
template <size_t N>
bool ascii_name_among(PyObject* name, const char* const (&words)[N]) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
    const char* text = static_cast<const char*>(PyUnicode_DATA(name));
    const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    for (const char* word : words) {
        size_t i = 0;
        const char* k = word;
        for (; i < length; ++i) {
            if (text[i] == '_' || text[i] == '-') continue;  // "_" and "-" aside: "parameter_key"
            if (*k == '\0' || (text[i] | 0x20) != *k) break;
            ++k;
        }
        if (i == length && *k == '\0') return true;
    }
    return false;
}

// A name/value record ({"name": "x-api-key", "value": K}, Header(name=..., value=...), an environment list's
// items): the field that says which setting it is, and the fields that hold its value; the text rule's table.
constexpr const auto& kNameFields = masking::kRecordNameFields;
constexpr const auto& kValueFields = masking::kRecordValueFields;

// The item under a record's name field when it names a credential (nullptr otherwise): `fields` and `items`
// are the record's field names and items, `count` of each.
PyObject* record_credential(PyObject* const* fields, PyObject* const* items, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (ascii_name_among(fields[i], kNameFields) && (PyUnicode_Check(items[i]) || PyBytes_Check(items[i])) &&
            names_credential(items[i])) {
            return items[i];
        }
    }
    return nullptr;
}

// An object holding a name/value record in its attributes (a dataclass's, a model's: name="x-api-key", value=K):
// its attributes as (name, value) pairs, which hold the credential its name field names.
struct HeldRecord {
    nb::object items;
    PyObject* credential = nullptr;
};

HeldRecord held_record(PyObject* obj) {
    static PyObject* dict_name = PyUnicode_InternFromString("__dict__");
    HeldRecord found;
    if (PyUnicode_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyBytes_Check(obj) || obj == Py_None) return found;
    nb::object attributes = nb::steal(PyObject_GetAttr(obj, dict_name));
    if (!attributes.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
        PyErr_Clear();
        return found;
    }
    if (!PyDict_Check(attributes.ptr()) || PyDict_GET_SIZE(attributes.ptr()) == 0) return found;
    nb::object items = nb::steal(PyDict_Items(attributes.ptr()));
    if (!items.is_valid()) raise_pending();
    std::vector<PyObject*> names, values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        names.push_back(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0));
        values.push_back(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1));
    }
    found.credential = record_credential(names.data(), values.data(), static_cast<Py_ssize_t>(names.size()));
    if (found.credential != nullptr) found.items = std::move(items);
    return found;
}

// A JSON schema describing a property (its keys all schema keywords, a type or a combinator among them, the type a
// JSON type or a list of them):
// under a credential's name it describes the credential and holds none, but for its literals.
constexpr const auto& kSchemaKeywords = masking::kSchemaKeywords;
constexpr const auto& kSchemaMarks = masking::kSchemaMarks;
constexpr const auto& kJsonTypes = masking::kJsonTypes;
constexpr const auto& kSchemaLiterals = masking::kSchemaValueKeywords;

template <size_t N>
bool text_among(PyObject* name, const char* const (&words)[N]) {
    if (!PyUnicode_Check(name)) return false;
    for (const char* word : words) {
        if (PyUnicode_CompareWithASCIIString(name, word) == 0) return true;
    }
    return false;
}

bool is_schema(PyObject* obj) {
    if (!PyDict_CheckExact(obj)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    bool marked = false;
    while (PyDict_Next(obj, &pos, &key, &item)) {
        if (!text_among(key, kSchemaKeywords)) return false;
        marked = marked || text_among(key, kSchemaMarks);
        // The type names a JSON type, or lists them: {"type": "bearer", "description": K} is a token.
        if (PyUnicode_CompareWithASCIIString(key, "type") == 0 && !PyList_Check(item) && !text_among(item, kJsonTypes)) {
            return false;
        }
    }
    return marked;
}

// Whether a mapping is a security scheme's descriptor (masking::SecuritySchemeVerdict).
bool is_security_scheme(PyObject* obj) {
    if (!PyDict_CheckExact(obj)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    masking::SecuritySchemeVerdict verdict;
    while (PyDict_Next(obj, &pos, &key, &item)) {
        const bool is_type = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "type") == 0;
        const bool type_known = is_type && text_among(item, masking::kSecuritySchemeTypes);
        if (!verdict.field(text_among(key, masking::kSecuritySchemeKeys), is_type, type_known)) return false;
    }
    return verdict.descriptor();
}

// Whether a plain int under a name is a small number of that key ("sort_key=3"), not a credential.
bool small_number_of_key(PyObject* name, PyObject* number) {
    if (!PyUnicode_Check(name) || !PyLong_CheckExact(number)) return false;
    nb::object shown = nb::steal(PyObject_Str(number));
    if (!shown.is_valid()) raise_pending();
    nb::object pair = nb::steal(PyUnicode_Concat(name, shown.ptr()));
    if (!pair.is_valid()) raise_pending();
    const Py_ssize_t name_end = PyUnicode_GET_LENGTH(name);
    return qorv_native::with_code_points(pair.ptr(), [name_end](const auto* chars, Py_ssize_t length) {
        return masking::small_number_of_a_key(chars, 0, name_end, name_end, length);
    });
}

// Whether an item of a command line is an option naming a credential whose value is the next item ("--api-key").
bool is_credential_option(PyObject* item) {
    if (!PyUnicode_Check(item) || PyUnicode_GET_LENGTH(item) < 2 || PyUnicode_READ_CHAR(item, 0) != '-') return false;
    if (PyUnicode_FindChar(item, '=', 0, PyUnicode_GET_LENGTH(item), 1) != -1) return false;
    return names_credential(item);
}

// Whether an item of a command line is an option named "tokens" ("--tokens") whose value is the next item.
bool is_tokens_option(PyObject* item) {
    if (!PyUnicode_Check(item) || PyUnicode_GET_LENGTH(item) < 2 || PyUnicode_READ_CHAR(item, 0) != '-') return false;
    if (PyUnicode_FindChar(item, '=', 0, PyUnicode_GET_LENGTH(item), 1) != -1) return false;
    return list_name(item) == masking::ListName::kTokens;
}

// `text` masked as the text `head` + `text` is, `head` left out: the text masked alone first, so that what it
// hides alone stays hidden; an invalid object where the masker changed `head` itself.
nb::object masked_after(PyObject* head, PyObject* text) {
    nb::object alone = qorv_native::masked_text(text);
    nb::object line = nb::steal(PyUnicode_Concat(head, alone.ptr()));
    if (!line.is_valid()) raise_pending();
    nb::object masked = qorv_native::masked_text(line.ptr());
    const Py_ssize_t prefix = PyUnicode_GET_LENGTH(head);
    if (PyUnicode_Tailmatch(masked.ptr(), head, 0, prefix, -1) != 1) {
        if (PyErr_Occurred()) raise_pending();
        return nb::object();
    }
    nb::object rest = nb::steal(PyUnicode_Substring(masked.ptr(), prefix, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) raise_pending();
    return rest;
}

// The lines of `text` and the breaks between them ("\r\n", "\r", "\n"): `line(start, end)` for each line, then
// `line_break(start, end)` after each but the last.
template <typename Char, typename Line, typename Break>
void for_each_line(const Char* chars, Py_ssize_t length, Line&& line, Break&& line_break) {
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (chars[i] != '\r' && chars[i] != '\n') continue;
        line(start, i);
        const Py_ssize_t end = chars[i] == '\r' && i + 1 < length && chars[i + 1] == '\n' ? i + 2 : i + 1;
        line_break(i, end);
        start = end;
        i = end - 1;
    }
    line(start, length);
}

// Whether the first line of `text` neither blank nor a comment is a YAML mapping's entry ("access: T", "access:")
// or a list's item ("- T"), not a JSON or Python mapping or list ("{", "[": read as 'tokens=<text>').
bool opens_yaml_block(PyObject* text) {
    return qorv_native::with_code_points(text, [](const auto* chars, Py_ssize_t length) {
        int verdict = -1;  // -1 while only blank and comment lines were read
        for_each_line(
            chars, length,
            [&](Py_ssize_t start, Py_ssize_t end) {
                if (verdict != -1) return;
                while (start < end && (chars[start] == ' ' || chars[start] == '\t')) ++start;
                while (end > start && (chars[end - 1] == ' ' || chars[end - 1] == '\t')) --end;
                if (start == end || chars[start] == '#') return;
                if (chars[start] == '{' || chars[start] == '[') {
                    verdict = 0;
                    return;
                }
                const bool item = chars[start] == '-' && (start + 1 == end || chars[start + 1] == ' ' || chars[start + 1] == '\t');
                bool entry = chars[end - 1] == ':';
                for (Py_ssize_t i = start; !entry && i + 1 < end; ++i)
                    entry = chars[i] == ':' && (chars[i + 1] == ' ' || chars[i + 1] == '\t');
                verdict = item || entry ? 1 : 0;
            },
            [](Py_ssize_t, Py_ssize_t) {});
        return verdict == 1;
    });
}

// `text` masked as the YAML block under the option's name ("tokens:\n" and its lines indented) is, its lines given
// back unindented; "***" where the masker changed the name or a line's indent.
nb::object yaml_block_masked(PyObject* option, PyObject* text) {
    std::vector<Py_UCS4> block;
    const Py_ssize_t option_length = PyUnicode_GET_LENGTH(option);
    Py_ssize_t name = 0;
    while (name < option_length && PyUnicode_READ_CHAR(option, name) == '-') ++name;
    for (Py_ssize_t i = name; i < option_length; ++i) block.push_back(PyUnicode_READ_CHAR(option, i));
    block.push_back(':');
    block.push_back('\n');
    const std::size_t head = block.size();
    qorv_native::with_code_points(text, [&](const auto* chars, Py_ssize_t length) {
        const auto copy = [&](Py_ssize_t start, Py_ssize_t end) { block.insert(block.end(), chars + start, chars + end); };
        for_each_line(
            chars, length,
            [&](Py_ssize_t start, Py_ssize_t end) {
                if (start < end) block.insert(block.end(), 2, ' ');
                copy(start, end);
            },
            copy);
    });
    nb::object indented = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, block.data(), static_cast<Py_ssize_t>(block.size())));
    if (!indented.is_valid()) raise_pending();
    nb::object masked = qorv_native::masked_text(indented.ptr());
    std::vector<Py_UCS4> shown;
    const bool kept = qorv_native::with_code_points(masked.ptr(), [&](const auto* chars, Py_ssize_t length) {
        if (static_cast<std::size_t>(length) < head || !std::equal(block.begin(), block.begin() + head, chars)) return false;
        bool indents = true;
        for_each_line(
            chars + head, length - static_cast<Py_ssize_t>(head),
            [&](Py_ssize_t start, Py_ssize_t end) {
                if (start == end) return;
                if (end - start < 2 || chars[head + start] != ' ' || chars[head + start + 1] != ' ') indents = false;
                else shown.insert(shown.end(), chars + head + start + 2, chars + head + end);
            },
            [&](Py_ssize_t start, Py_ssize_t end) { shown.insert(shown.end(), chars + head + start, chars + head + end); });
        return indents;
    });
    if (!kept) return nb::steal(PyUnicode_FromString("***"));
    nb::object result = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), static_cast<Py_ssize_t>(shown.size())));
    if (!result.is_valid()) raise_pending();
    return result;
}

// The item after an option ("--tokens") masked as the text '<option>=<item>' is; "***" where the masker changed
// the option. A YAML mapping or list written there (yaml.dump's "access: T\ninput: 4641\n") is then masked as the
// block under the option's name is ("tokens:\n  access: T\n  input: 4641\n"): its texts hidden, its counts kept.
nb::object option_value_masked(PyObject* option, PyObject* text) {
    nb::object head = nb::steal(PyUnicode_FromFormat("%U=", option));
    if (!head.is_valid()) raise_pending();
    nb::object rest = masked_after(head.ptr(), text);
    nb::object shown = rest.is_valid() ? rest : nb::steal(PyUnicode_FromString("***"));
    if (opens_yaml_block(text)) return yaml_block_masked(option, shown.ptr());
    const bool yaml = qorv_native::with_code_points(text, [](const auto* chars, Py_ssize_t length) {
        return masking::reads_as_yaml(chars, 0, length);
    });
    if (!yaml) return shown;
    // Another style of YAML ("{access: T, input: 4641}\n", "---\naccess: T\n", canonical's '!!str "T"'): its plain
    // words hidden.
    std::vector<Py_UCS4> hidden;
    qorv_native::with_code_points(shown.ptr(), [&](const auto* chars, Py_ssize_t length) {
        std::vector<masking::Span> words;
        masking::yaml_words(chars, 0, length, length, words);
        Py_ssize_t kept = 0;
        for (const masking::Span& word : words) {
            hidden.insert(hidden.end(), chars + kept, chars + word.start);
            hidden.insert(hidden.end(), 3, '*');
            kept = word.end;
        }
        hidden.insert(hidden.end(), chars + kept, chars + length);
        return true;
    });
    nb::object result = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, hidden.data(), static_cast<Py_ssize_t>(hidden.size())));
    if (!result.is_valid()) raise_pending();
    return result;
}

// Whether a value standing right under a name (an attribute's, a mapping's key, a pair's first item) is a text under
// "tokens": masked as the text 'tokens=<text>' is (tokens_text).
bool text_under_tokens(PyObject* name, PyObject* obj) {
    return PyUnicode_Check(obj) && list_name(name) == masking::ListName::kTokens;
}

// A text under "tokens" masked as 'tokens=<text>' is: a JSON or Python mapping or list written there has its texts
// hidden, its counts and token ids kept; a plain text stays.
nb::object tokens_text(PyObject* text) {
    static PyObject* tokens = PyUnicode_InternFromString("tokens");
    return option_value_masked(tokens, text);
}

// Replaces, in `text`, every `found` by `shown`; `text` unchanged when `found` is empty.
// Whether a mapping, list or tuple, or an object holding a name/value record: its names say which values are
// credentials. (A cookie object's own text form is masked as the message's text: it is no mapping of names to
// values.)
bool holds_names(PyObject* item) {
    if (PyList_Check(item) || PyTuple_Check(item)) return true;
    if (PyDict_Check(item)) return PyDict_CheckExact(item) || !cookie_object(item);
    return held_record(item).credential != nullptr;
}

// How many exceptions (chained ones and a group's members, at any depth) are read of one exception.
constexpr size_t kMostExceptions = 100;

// The exception and those its traceback shows with it (the one it is chained to, a group's members), at any
// depth, each once, up to kMostExceptions; each held.
std::vector<nb::object> exceptions_shown(PyObject* exception) {
    static PyObject* exceptions_name = PyUnicode_InternFromString("exceptions");
    std::vector<nb::object> shown, pending{nb::borrow(exception)};
    while (!pending.empty() && shown.size() < kMostExceptions) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        bool seen = false;
        for (const nb::object& earlier : shown) seen = seen || earlier.ptr() == current.ptr();
        if (seen) continue;
        shown.push_back(current);
        const bool group = PyObject_TypeCheck(current.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup));
        if (group) {
            nb::object members = nb::steal(PyObject_GetAttr(current.ptr(), exceptions_name));
            if (!members.is_valid()) raise_pending();
            if (PyTuple_Check(members.ptr())) {
                for (Py_ssize_t i = PyTuple_GET_SIZE(members.ptr()) - 1; i >= 0; --i) {
                    PyObject* member = PyTuple_GET_ITEM(members.ptr(), i);
                    if (PyExceptionInstance_Check(member)) pending.push_back(nb::borrow(member));
                }
            }
        }
        nb::object chained = nb::steal(PyException_GetCause(current.ptr()));
        if (!chained.is_valid()) chained = nb::steal(PyException_GetContext(current.ptr()));
        if (chained.is_valid() && PyExceptionInstance_Check(chained.ptr())) pending.push_back(std::move(chained));
    }
    return shown;
}

// The arguments the exception and those shown with it were made with that hold names (holds_names), a group's
// members left out (they are exceptions of their own); each held.
std::vector<nb::object> arguments_with_names(PyObject* exception) {
    std::vector<nb::object> found;
    for (const nb::object& current : exceptions_shown(exception)) {
        nb::object args = nb::steal(PyObject_GetAttrString(current.ptr(), "args"));
        if (!args.is_valid()) raise_pending();
        if (!PyTuple_Check(args.ptr())) continue;
        const bool group = PyObject_TypeCheck(current.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup));
        const Py_ssize_t count = group ? std::min<Py_ssize_t>(1, PyTuple_GET_SIZE(args.ptr())) : PyTuple_GET_SIZE(args.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args.ptr(), i);
            if (!PyExceptionInstance_Check(item) && holds_names(item)) found.push_back(nb::borrow(item));
        }
    }
    return found;
}

nb::object replaced(nb::object text, PyObject* found, PyObject* shown) {
    if (!PyUnicode_Check(found) || PyUnicode_GET_LENGTH(found) == 0) return text;
    nb::object result = nb::steal(PyUnicode_Replace(text.ptr(), found, shown, -1));
    if (!result.is_valid()) raise_pending();
    return result;
}

// Whether a walk left a mapping's key as it was (the same object, or a text equal to it).
bool kept_key(PyObject* original, PyObject* masked) {
    return masked == original || (PyUnicode_Check(original) && PyUnicode_CheckExact(masked) && PyUnicode_Compare(original, masked) == 0);
}

// The masked keys of one mapping (or one record's attribute names), none of them lost to another: two keys that
// mask to the same text (two e-mails, two identity numbers) or a masked key meeting a key already written as
// that text would keep one entry of the two. A key the walk left as it was keeps its text; each masked key that
// meets a key taken before it gets the first free "#2", "#3", ... after its text, in the mapping's order. Linear
// in the number of keys: the next number of each text is remembered, and each taken key is met at most once.
void distinct_keys(const std::vector<PyObject*>& originals, std::vector<nb::object>& masked) {
    const size_t count = masked.size();
    size_t first_masked = 0;
    while (first_masked < count && kept_key(originals[first_masked], masked[first_masked].ptr())) ++first_masked;
    if (first_masked == count) return;
    nb::object taken = nb::steal(PySet_New(nullptr));
    nb::object next = nb::steal(PyDict_New());
    if (!taken.is_valid() || !next.is_valid()) raise_pending();
    for (size_t i = 0; i < count; ++i) {
        if (kept_key(originals[i], masked[i].ptr()) && PySet_Add(taken.ptr(), originals[i]) < 0) raise_pending();
    }
    for (size_t i = first_masked; i < count; ++i) {
        PyObject* text = masked[i].ptr();
        // A masked key that is no text (an object showing one, for a repr) is a key of its own.
        if (kept_key(originals[i], text) || !PyUnicode_CheckExact(text)) continue;
        const int met = PySet_Contains(taken.ptr(), text);
        if (met < 0) raise_pending();
        if (met) {
            PyObject* known = PyDict_GetItemWithError(next.ptr(), text);
            if (known == nullptr && PyErr_Occurred()) raise_pending();
            Py_ssize_t number = known != nullptr ? PyLong_AsSsize_t(known) : 2;
            nb::object numbered;
            for (;; ++number) {
                numbered = nb::steal(PyUnicode_FromFormat("%U#%zd", text, number));
                if (!numbered.is_valid()) raise_pending();
                const int again = PySet_Contains(taken.ptr(), numbered.ptr());
                if (again < 0) raise_pending();
                if (!again) break;
            }
            nb::object following = nb::steal(PyLong_FromSsize_t(number + 1));
            if (!following.is_valid() || PyDict_SetItem(next.ptr(), text, following.ptr()) < 0) raise_pending();
            masked[i] = std::move(numbered);
        }
        if (PySet_Add(taken.ptr(), masked[i].ptr()) < 0) raise_pending();
    }
}

class Walker {
public:
    Walker() = default;
    // A walk for a repr: any other object is shown by its masked repr, made into an object by `shown` (a
    // callable of one text whose repr is that text), and nesting deeper than kShownDepth as Python shows a
    // container met again inside itself.
    explicit Walker(PyObject* shown) : shown_(shown) {}

    static constexpr size_t kShownDepth = 100;

    // A key: a text masked; any other key kept unless its text form holds personal data.
    nb::object key(PyObject* obj) {
        if (PyUnicode_Check(obj)) return qorv_native::masked_text(obj);
        return text_replaced(obj);
    }

    nb::object value(PyObject* obj) {
        if (PyUnicode_Check(obj)) return qorv_native::masked_text(obj);
        if (obj == Py_None || obj == Py_True || obj == Py_False) return nb::borrow(obj);
        if (PyDict_Check(obj) && !PyDict_CheckExact(obj) && cookie_object(obj)) return form(obj);
        if (PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj)) {
            for (PyObject* open : open_) {
                if (open == obj) return shown_ != nullptr ? met_again(obj) : form(obj);
            }
            if (shown_ != nullptr && open_.size() >= kShownDepth) return met_again(obj);
            try {
                Open guard(*this, obj);
                return PyDict_Check(obj) ? dict(obj) : sequence(obj);
            } catch (nb::python_error& refused) {
                // A walk that failed (nesting too deep, an items() that raises) keeps the text form.
                if (!refused.matches(PyExc_Exception)) throw;
                return form(obj);
            }
        }
        if (immutable_value(obj)) return text_replaced(obj);
        // Any other object (a set, a deque, a bytearray, a caller's own object) may change after it was
        // logged: its masked text form, as it is now, takes its place.
        return record_form(obj);
    }

    // A value under a name: masked as that credential's value when the name names one, else as any value.
    nb::object named(PyObject* name, PyObject* obj) {
        if (name != nullptr && text_under_tokens(name, obj)) return tokens_text(obj);
        if (name != nullptr && names_credential(name, obj)) return credential_value(name, obj);
        if (name != nullptr) {
            nb::object scheme_field = scheme_field_masked(obj);
            if (scheme_field.is_valid()) return scheme_field;
        }
        return value(obj);
    }

    // named(), where code the value runs (its text form, its items) cannot make it fail: what cannot be walked
    // shows as its masked text form, or as a type that cannot be shown.
    nb::object whole(PyObject* name, PyObject* obj) {
        try {
            return named(name, obj);
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
        }
        try {
            return form(obj);
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
        }
        nb::object text = nb::steal(PyUnicode_FromFormat("<%s that cannot be shown>", Py_TYPE(obj)->tp_name));
        if (!text.is_valid()) raise_pending();
        return shown(text);
    }

    // The value under a name that names a credential (a mapping's key, a pair's first item, an attribute's
    // name): a text is "***" whole; another object's text is masked as a header's value of that name ("Bearer ***"),
    // and is "***" whole where that rule leaves it; a number is "***"; the items of a list or tuple are each
    // masked as that credential; None, bools and a small number of a key ("sort_key=3") stay; a mapping is "***"
    // whole unless it is a schema describing the credential (shown, its literals "***") or a security scheme's
    // descriptor (walked as any mapping).
    nb::object credential_value(PyObject* name, PyObject* obj) {
        static PyObject* stars = PyUnicode_InternFromString("***");
        if (obj == Py_None || PyBool_Check(obj) || is_security_scheme(obj)) return value(obj);
        if (PyDict_Check(obj)) {
            const bool schema = is_schema(obj);
            // Under "tokens": its counts ({"prompt": 57}) kept as token ids are, its other values hidden.
            const bool counts = !schema && list_name(name) == masking::ListName::kTokens;
            if (!schema && !counts) return nb::borrow(stars);
            for (PyObject* open : open_) {
                if (open == obj) return nb::borrow(stars);  // a schema that is its own items' schema
            }
            try {
                Open guard(*this, obj);
                return counts ? dict(obj, false, name) : dict(obj, true);
            } catch (nb::python_error& refused) {
                if (!refused.matches(PyExc_Exception)) throw;
                return nb::borrow(stars);
            }
        }
        if (small_number_of_key(name, obj)) return nb::borrow(obj);
        // A model's token ids in a list under "tokens" stay.
        if (PyLong_CheckExact(obj) && list_name(name) == masking::ListName::kTokens) return nb::borrow(obj);
        if (PyLong_Check(obj) || PyFloat_Check(obj)) return nb::borrow(stars);
        if (PyList_Check(obj) || PyTuple_Check(obj)) {
            for (PyObject* open : open_) {
                if (open == obj) return nb::borrow(stars);
            }
            try {
                Open guard(*this, obj);
                return sequence(obj, name);
            } catch (nb::python_error& refused) {
                if (!refused.matches(PyExc_Exception)) throw;
                return nb::borrow(stars);
            }
        }
        nb::object text;
        if (PyUnicode_Check(obj)) {
            // A text under a credential's name is the credential itself, blanks and punctuation included.
            return PyUnicode_GET_LENGTH(obj) == 0 ? nb::borrow(obj) : nb::borrow(stars);
        } else if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
            return PyObject_Size(obj) == 0 ? nb::borrow(obj) : nb::borrow(stars);
        } else if (list_name(name) == masking::ListName::kTokens && (text = token_ids_text(obj)).is_valid()) {
            return text;
        } else {
            text = nb::steal(own_text(obj));
            if (!text.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
                PyErr_Clear();
                return nb::borrow(stars);
            }
        }
        if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return text;
        nb::object label = nb::steal(PyBytes_Check(name) ? PyUnicode_DecodeLatin1(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name), nullptr)
                                                         : PyObject_Str(name));
        if (!label.is_valid()) raise_pending();
        nb::object head = nb::steal(PyUnicode_FromFormat("%U: ", label.ptr()));
        if (!head.is_valid()) raise_pending();
        // Masked alone first (masked_after): read as the name's value its first word is hidden ("password: token:
        // T" hides "token:"), and what the text alone hides after it ("T") must stay hidden.
        nb::object rest = masked_after(head.ptr(), text.ptr());
        if (rest.is_valid() && PyUnicode_Compare(rest.ptr(), text.ptr()) != 0) return rest;
        if (PyErr_Occurred()) raise_pending();
        return nb::borrow(stars);
    }

private:
    class Open {
    public:
        Open(Walker& walker, PyObject* obj) : walker_(walker), held_(nb::borrow(obj)) {
            if (Py_EnterRecursiveCall(" while masking a log record")) raise_pending();
            walker_.open_.push_back(obj);
        }
        ~Open() {
            walker_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        Walker& walker_;
        nb::object held_;
    };

    nb::object text_replaced(PyObject* obj) {
        // A float is a measure, not an identity: kept as it is (its digits are no one's number).
        if (PyFloat_CheckExact(obj)) return nb::borrow(obj);
        // The text form of a plain int is looked at without making it into an object.
        if (PyLong_CheckExact(obj)) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (number == -1 && PyErr_Occurred()) raise_pending();
            if (overflow == 0) {
                char text[24];
                const int length = std::snprintf(text, sizeof text, "%lld", number);
                if (!qorv_native::ascii_holds_secrets(text, length)) return nb::borrow(obj);
            }
        }
        nb::object held = unmasked_form(obj);
        if (!held.is_valid()) return form(obj);
        nb::object masked = qorv_native::masked_text(held.ptr());
        if (masked.ptr() == held.ptr()) {
            // One holding a map whose text is not read is never kept: written later, its text would read the map's.
            const int unread = holds_unread(obj);
            if (unread < 0) raise_pending();
            if (!unread) return nb::borrow(obj);
        }
        return shown(masked);
    }

    // The object's own text form (its repr, for a repr), not yet masked; null when making it raised.
    nb::object unmasked_form(PyObject* obj) {
        PyObject* text = own_text(obj, shown_ != nullptr);
        if (text == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
            PyErr_Clear();
        }
        return nb::steal(text);
    }

    // A text standing for an object: itself in a record; made into an object showing it, for a repr.
    nb::object shown(nb::object text) {
        if (shown_ == nullptr) return text;
        nb::object made = nb::steal(PyObject_CallOneArg(shown_, text.ptr()));
        if (!made.is_valid()) raise_pending();
        return made;
    }

    // The masked text form of an object as it stands for it.
    nb::object form(PyObject* obj) { return shown(masked_text_form(obj, shown_ != nullptr)); }

    // A container met again inside itself, or nested past what a repr shows, as Python shows the first.
    nb::object met_again(PyObject* obj) {
        const char* text = PyDict_Check(obj) ? "{...}" : PyList_Check(obj) ? "[...]" : "(...)";
        nb::object made = nb::steal(PyUnicode_FromString(text));
        if (!made.is_valid()) raise_pending();
        return shown(made);
    }

    // Any other object, by its masked text form; one holding a name/value record's fields in its attributes
    // (a dataclass's, a pydantic model's: name="x-api-key", value=K) has that value masked in it too.
    nb::object record_form(PyObject* obj) {
        if (PyExceptionInstance_Check(obj)) return exception_form(obj);
        HeldRecord record = held_record(obj);
        if (record.credential == nullptr) return form(obj);
        nb::object text = masked_text_form(obj, shown_ != nullptr);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(record.items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(record.items.ptr(), i);
            if (!ascii_name_among(PyTuple_GET_ITEM(pair, 0), kValueFields)) continue;
            // The value as the object's text shows it (its repr, or its text), each replaced by its masked form;
            // never one holding a map whose text is not read.
            PyObject* item = PyTuple_GET_ITEM(pair, 1);
            const int unread = holds_unread(item);
            if (unread < 0) raise_pending();
            if (unread) continue;
            nb::object masked = credential_value(record.credential, item);
            for (auto show : {PyObject_Repr, PyObject_Str}) {
                nb::object found = nb::steal(show(item));
                if (!found.is_valid()) raise_pending();
                nb::object instead = nb::steal(show(masked.ptr()));
                if (!instead.is_valid()) raise_pending();
                text = replaced(text, found.ptr(), instead.ptr());
            }
        }
        return shown(text);
    }

    // An exception by its masked text form, with each structure it and those shown with it were made with
    // (arguments_with_names) written as the walk masks it: the names a structure holds tell which of its values
    // are credentials, which its text alone does not (ValueError({'name': 'DB_PASSWORD', 'value': K})).
    nb::object exception_form(PyObject* obj) {
        nb::object text = unmasked_form(obj);
        if (!text.is_valid()) return form(obj);
        for (const nb::object& item : arguments_with_names(obj)) {
            nb::object masked = value(item.ptr());
            for (auto show : {PyObject_Repr, PyObject_Str}) {
                nb::object found = nb::steal(show(item.ptr()));
                if (!found.is_valid()) raise_pending();
                nb::object instead = PyUnicode_Check(masked.ptr()) && !PyUnicode_Check(item.ptr()) ? masked : nb::steal(show(masked.ptr()));
                if (!instead.is_valid()) raise_pending();
                text = replaced(text, found.ptr(), instead.ptr());
            }
        }
        return shown(qorv_native::masked_text(text.ptr()));
    }

    // A snapshot of the items first: code run while walking may change the dict. `schema`: the dict is a schema
    // under a credential's name, whose literals are hidden. `tokens`: the "tokens" it stands under, which masks each
    // of its values but under a credential's own name as its items are.
    nb::object dict(PyObject* obj, bool schema = false, PyObject* tokens = nullptr) {
        static PyObject* stars = PyUnicode_InternFromString("***");
        nb::object items = nb::steal(PyMapping_Items(obj));
        if (!items.is_valid()) raise_pending();
        // A mapping's items() may give a list it keeps, which the walk may change: a copy of our own.
        if (!PyDict_CheckExact(obj)) items = nb::steal(PySequence_List(items.ptr()));
        if (!items.is_valid()) raise_pending();
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        std::vector<PyObject*> keys, values;
        keys.reserve(static_cast<size_t>(count));
        values.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                raise_pending();
            }
            keys.push_back(PyTuple_GET_ITEM(pair, 0));
            values.push_back(PyTuple_GET_ITEM(pair, 1));
        }
        // A name/value record ({"name": "DB_PASSWORD", "value": K}): its value fields masked as that credential.
        PyObject* credential = record_credential(keys.data(), values.data(), count);
        std::vector<nb::object> masked_keys, masked_values;
        masked_keys.reserve(static_cast<size_t>(count));
        masked_values.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* k = keys[i];
            PyObject* v = values[i];
            nb::object mk = key(k), mv;
            if (schema && text_among(k, kSchemaLiterals)) {
                mv = nb::borrow(stars);
            } else if (schema && PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, "items") == 0 && is_schema(v)) {
                mv = credential_value(k, v);  // the schema of its items describes the credential too
            } else if (credential != nullptr && ascii_name_among(k, kValueFields)) {
                mv = credential_value(credential, v);
            } else if (credential != nullptr && ascii_name_among(k, kNameFields)) {
                mv = value(v);  // the credential's name ("ParameterKey": "DbPassword") stays readable
            } else if (tokens != nullptr && !names_credential(k, v)) {
                mv = credential_value(tokens, v);
            } else {
                mv = named(k, v);
            }
            masked_keys.push_back(std::move(mk));
            masked_values.push_back(std::move(mv));
        }
        distinct_keys(keys, masked_keys);
        // A dict is copied whether or not anything in it changed: the record keeps it as it was when logged.
        nb::object copy = nb::steal(PyDict_New());
        if (!copy.is_valid()) raise_pending();
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(copy.ptr(), masked_keys[i].ptr(), masked_values[i].ptr()) < 0) raise_pending();
        }
        return copy;
    }

    // A list or tuple; `credential` (when not null) the credential's name it stands under, which masks
    // each of its items as that credential.
    nb::object sequence(PyObject* obj, PyObject* credential = nullptr) {
        nb::object items = nb::steal(PySequence_List(obj));
        if (!items.is_valid()) raise_pending();
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        // A named tuple's fields are names: one that names a credential masks its item.
        nb::object fields;
        if (credential == nullptr && PyTuple_Check(obj) && !PyTuple_CheckExact(obj)) {
            fields = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "_fields"));
            if (!fields.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
                PyErr_Clear();
            } else if (!PyTuple_Check(fields.ptr()) || PyTuple_GET_SIZE(fields.ptr()) != count) {
                fields = nb::object();
            }
        }
        // A pair whose first item names a credential (a header as a list, a tuple or a named tuple) has its value
        // masked as one.
        nb::object first = count > 0 ? nb::borrow(PyList_GET_ITEM(items.ptr(), 0)) : nb::object();
        const bool credential_pair =
            credential == nullptr && count == 2 && names_credential(first.ptr(), PyList_GET_ITEM(items.ptr(), 1));
        // A named tuple holding a name/value record (Header(name="x-api-key", value=K, where="header")).
        nb::object record;
        if (credential == nullptr && fields.is_valid()) {
            PyObject* named = record_credential(PySequence_Fast_ITEMS(fields.ptr()), PySequence_Fast_ITEMS(items.ptr()), count);
            if (named != nullptr) record = nb::borrow(named);
        }
        // Read as a command line, the item after an option naming a credential (["serve", "--api-key", K]).
        nb::object option;
        // And the item after "--tokens", masked as the text '--tokens=<item>' is (counts and token ids kept).
        nb::object tokens_option;
        bool changed = false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            nb::object held = nb::borrow(item);
            PyObject* field = fields.is_valid() ? PyTuple_GET_ITEM(fields.ptr(), i) : nullptr;
            PyObject* name = credential != nullptr                                      ? credential
                             : credential_pair && i == 1                               ? first.ptr()
                             : record.is_valid() && ascii_name_among(field, kValueFields) ? record.ptr()
                             : record.is_valid() && ascii_name_among(field, kNameFields)  ? nullptr
                             : field != nullptr && names_credential(field, item)       ? field
                             : option.is_valid()                                       ? option.ptr()
                                                                                       : nullptr;
            // A text right under "tokens" (a pair's second item, a named tuple's field) as 'tokens=<text>'.
            const bool under_tokens = name == nullptr && credential == nullptr &&
                                      ((field != nullptr && text_under_tokens(field, item)) ||
                                       (field == nullptr && count == 2 && i == 1 && text_under_tokens(first.ptr(), item)));
            const bool after_tokens = name == nullptr && tokens_option.is_valid() && PyUnicode_Check(item);
            nb::object after = tokens_option;
            option = nb::object();
            tokens_option = nb::object();
            if (credential == nullptr && field == nullptr && is_credential_option(item)) option = held;
            if (credential == nullptr && field == nullptr && is_tokens_option(item)) tokens_option = held;
            nb::object masked = under_tokens      ? tokens_text(item)
                                : after_tokens    ? option_value_masked(after.ptr(), held.ptr())
                                : name != nullptr ? credential_value(name, held.ptr())
                                                  : value(held.ptr());
            if (masked.ptr() != item) {
                changed = true;
                // The snapshot is ours alone: the masked item takes the place of the original in it.
                PyList_SetItem(items.ptr(), i, masked.release().ptr());
            }
        }
        // A list is copied whether or not anything in it changed (the record keeps it as it was when logged);
        // a tuple, which cannot change, only when an item did.
        if (!changed && PyTuple_Check(obj)) return nb::borrow(obj);
        if (fields.is_valid()) {
            // A named tuple stays one, its fields' names written with their masked items.
            nb::object made = nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "_make", "O", items.ptr()));
            if (!made.is_valid()) raise_pending();
            return made;
        }
        if (PyTuple_Check(obj)) {
            PyObject* tuple = PyList_AsTuple(items.ptr());
            if (tuple == nullptr) raise_pending();
            return nb::steal(tuple);
        }
        return items;
    }

    std::vector<PyObject*> open_;  // each held by its Open
    PyObject* shown_ = nullptr;    // for a repr: makes a masked text into an object showing it (held by the caller)
};

// Whether a value holds nothing to mask, told without running any Python code: a
// text, None, a bool, a float or an int; false for anything else.
bool plainly_clean(PyObject* item) {
    if (item == Py_None || item == Py_True || item == Py_False || PyFloat_CheckExact(item)) return true;
    if (PyUnicode_CheckExact(item)) return qorv_native::masked_text(item).ptr() == item;
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (number == -1 && PyErr_Occurred()) raise_pending();
        if (overflow != 0) return false;
        char text[24];
        const int length = std::snprintf(text, sizeof text, "%lld", number);
        return !qorv_native::ascii_holds_secrets(text, length);
    }
    return false;
}

void mask_record_attributes(nb::dict attributes) {
    PyObject* dict = attributes.ptr();
    {
        // The usual record first: attributes whose names and values are plainly clean need no snapshot.
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* item;
        size_t expected = 0;
        bool clean = true;
        while (clean && PyDict_Next(dict, &pos, &name, &item)) {
            if (is_record_attribute(name, expected)) continue;
            clean = PyUnicode_CheckExact(name) && plainly_clean(name) && plainly_clean(item) && !names_credential(name) &&
                    !text_under_tokens(name, item) && !(PyUnicode_CheckExact(item) && scheme_field_value_start(item) >= 0);
        }
        if (clean) return;
    }
    // A snapshot of the attributes: masking a value may run code that changes the record.
    std::vector<std::pair<nb::object, nb::object>> members;
    members.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
    {
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* item;
        size_t expected = 0;
        while (PyDict_Next(dict, &pos, &name, &item)) {
            if (!is_record_attribute(name, expected)) members.emplace_back(nb::borrow(name), nb::borrow(item));
        }
    }
    if (members.empty()) return;
    Walker walker;
    std::vector<std::pair<size_t, std::pair<nb::object, nb::object>>> changed;
    bool renamed = false;
    for (size_t i = 0; i < members.size(); ++i) {
        PyObject* name = members[i].first.ptr();
        PyObject* item = members[i].second.ptr();
        nb::object masked_name = walker.key(name);
        nb::object masked;
        try {
            // An attribute's name is a name like a mapping's key: one that names a credential masks its value.
            masked = walker.named(name, item);
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
            masked = masked_text_form(item);
        }
        if (masked_name.ptr() != name || masked.ptr() != item) {
            renamed = renamed || masked_name.ptr() != name;
            changed.emplace_back(i, std::make_pair(std::move(masked_name), std::move(masked)));
        }
    }
    if (changed.empty()) return;
    if (!renamed) {
        for (auto& [i, pair] : changed) {
            if (PyDict_SetItem(dict, members[i].first.ptr(), pair.second.ptr()) < 0) raise_pending();
        }
        return;
    }
    // A name was masked: the attributes are rebuilt in their order, which is the order they are written in, no
    // two of them under one name.
    std::unordered_map<PyObject*, size_t> replacements;
    for (size_t i = 0; i < changed.size(); ++i) replacements.emplace(members[changed[i].first].first.ptr(), i);
    nb::object items = nb::steal(PyDict_Items(dict));
    if (!items.is_valid()) raise_pending();
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    std::vector<PyObject*> names, values;
    std::vector<nb::object> masked_names;
    names.reserve(static_cast<size_t>(count));
    values.reserve(static_cast<size_t>(count));
    masked_names.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        const auto found = replacements.find(name);
        names.push_back(name);
        if (found == replacements.end()) {
            masked_names.push_back(nb::borrow(name));
            values.push_back(PyTuple_GET_ITEM(pair, 1));
        } else {
            masked_names.push_back(changed[found->second].second.first);
            values.push_back(changed[found->second].second.second.ptr());
        }
    }
    distinct_keys(names, masked_names);
    PyDict_Clear(dict);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyDict_SetItem(dict, masked_names[i].ptr(), values[i]) < 0) raise_pending();
    }
}

PyObject* dict_item(PyObject* dict, int index) {
    PyObject* value = PyDict_GetItemWithError(dict, record_attributes()[index]);
    if (value == nullptr && PyErr_Occurred()) raise_pending();
    return value;
}

// ---- the record masked last in each thread ----------------------------------
//
// Kept in the thread's own dict (so it goes with the thread): the record, the ids of
// its template and arguments, its merged message, its number of attributes and which
// object each holds, as they were when it was masked. The message and time a
// formatter leaves on a record are made from the masked record and are not counted.

// The record is known by its address and creation time: no reference is held to it
// (a weak one would cost every record its own clean-up), and a record made later
// at the same address has a later creation time.
struct Mark {
    const PyObject* record = nullptr;
    double created = 0;
    PyObject* message = nullptr;  // its merged message, masked
    Py_ssize_t msg = 0;           // the ids of its template and arguments
    Py_ssize_t args = 0;
    Py_ssize_t count = 0;         // its number of attributes
    std::size_t values = 0;       // a fingerprint of which object each attribute holds
    bool settled = false;         // whether no attribute's value can have changed in place since
};

void free_mark(PyObject* capsule) {
    Mark* mark = static_cast<Mark*>(PyCapsule_GetPointer(capsule, "qorv_agents.masked_record"));
    if (mark == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_CLEAR(mark->message);
    delete mark;
}

// This thread's mark, made on first use when `make` is true; nullptr without one.
Mark* thread_mark(bool make) {
    static PyObject* key = PyUnicode_InternFromString("qorv_agents.masked_record");
    PyObject* state = PyThreadState_GetDict();
    if (state == nullptr) return nullptr;
    PyObject* capsule = PyDict_GetItemWithError(state, key);
    if (capsule != nullptr) {
        Mark* mark = static_cast<Mark*>(PyCapsule_GetPointer(capsule, "qorv_agents.masked_record"));
        if (mark == nullptr) raise_pending();
        return mark;
    }
    if (PyErr_Occurred()) raise_pending();
    if (!make) return nullptr;
    Mark* mark = new Mark();
    nb::object made = nb::steal(PyCapsule_New(mark, "qorv_agents.masked_record", free_mark));
    if (!made.is_valid()) {
        delete mark;
        raise_pending();
    }
    if (PyDict_SetItem(state, key, made.ptr()) < 0) raise_pending();
    return mark;
}

// The record's creation time; NaN (equal to nothing) when it has no float one.
double created_time(PyObject* dict) {
    PyObject* created = dict_item(dict, 13);
    return created != nullptr && PyFloat_Check(created) ? PyFloat_AS_DOUBLE(created) : std::nan("");
}

Py_ssize_t attribute_count(PyObject* dict) {
    static PyObject* message = PyUnicode_InternFromString("message");
    static PyObject* asctime = PyUnicode_InternFromString("asctime");
    Py_ssize_t count = PyDict_GET_SIZE(dict);
    for (PyObject* name : {message, asctime}) {
        const int found = PyDict_Contains(dict, name);
        if (found < 0) raise_pending();
        count -= found;
    }
    return count;
}

// A fingerprint of which object each attribute holds (the message and time a formatter leaves aside): a
// value a filter or handler put in place of another (a host's filter filling an attribute after the
// masking filter ran) changes it.
std::size_t attribute_fingerprint(PyObject* dict) {
    static PyObject* message = PyUnicode_InternFromString("message");
    static PyObject* asctime = PyUnicode_InternFromString("asctime");
    std::size_t fingerprint = 0;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &name, &value)) {
        if (name == message || name == asctime) continue;
        fingerprint = fingerprint * 1000003u ^ (reinterpret_cast<std::uintptr_t>(name) * 31u + reinterpret_cast<std::uintptr_t>(value));
    }
    return fingerprint;
}

// Whether a value cannot change in place: a text, None, an immutable_value, or a tuple, frozenset, list or
// dict holding only such values; false past `budget` values, and for any other object, whose text form may
// change at any time. A list or dict counts only when `own_copies` (an attribute of a masked record holds the
// filter's own copy, which no caller holds; a list among a record's arguments is the caller's).
bool settled_value(PyObject* value, int& budget, bool own_copies = true) {
    if (--budget < 0) return false;
    if (value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value)) return true;
    if (PyTuple_CheckExact(value) || (own_copies && PyList_CheckExact(value))) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
            if (!settled_value(PySequence_Fast_GET_ITEM(value, i), budget, own_copies)) return false;
        }
        return true;
    }
    if (own_copies && PyDict_CheckExact(value)) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (!settled_value(key, budget) || !settled_value(item, budget)) return false;
        }
        return true;
    }
    if (PyFrozenSet_CheckExact(value)) {
        nb::object items = nb::steal(PySequence_Tuple(value));  // a frozenset's iteration runs no Python code
        if (!items.is_valid()) raise_pending();
        return settled_value(items.ptr(), budget, own_copies);
    }
    return !PyFrozenSet_Check(value) && immutable_value(value);
}

// Whether every attribute a record was not made with holds a settled value: only then does the record
// masked last in this thread stay masked while no attribute is replaced.
bool attributes_settled(PyObject* dict) {
    static PyObject* message = PyUnicode_InternFromString("message");
    static PyObject* asctime = PyUnicode_InternFromString("asctime");
    int budget = 256;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    size_t expected = 0;
    while (PyDict_Next(dict, &pos, &name, &value)) {
        if (name == message || name == asctime || is_record_attribute(name, expected)) continue;
        if (!settled_value(value, budget)) return false;
    }
    return true;
}

nb::object record_dict(PyObject* record) {
    PyObject* dict = PyObject_GenericGetDict(record, nullptr);
    if (dict == nullptr) raise_pending();
    nb::object held = nb::steal(dict);
    if (!PyDict_Check(dict)) throw nb::type_error("a log record's __dict__ must be a dict");
    return held;
}

// The id of a record attribute (0 when it has none), for telling later whether it was replaced.
Py_ssize_t attribute_id(PyObject* dict, int index) {
    PyObject* value = PyDict_GetItemWithError(dict, record_attributes()[index]);
    if (value == nullptr && PyErr_Occurred()) raise_pending();
    return reinterpret_cast<Py_ssize_t>(value);
}

void mark_masked(nb::handle record, nb::str message) {
    nb::object dict = record_dict(record.ptr());
    Mark* mark = thread_mark(true);
    if (mark == nullptr) return;
    Py_XSETREF(mark->message, nb::borrow(message).release().ptr());
    mark->record = record.ptr();
    mark->created = created_time(dict.ptr());
    mark->msg = attribute_id(dict.ptr(), 1);
    mark->args = attribute_id(dict.ptr(), 2);
    mark->count = attribute_count(dict.ptr());
    mark->values = attribute_fingerprint(dict.ptr());
    mark->settled = attributes_settled(dict.ptr());
}

// The merged message of the record masked last in this thread, when `record` is it, nothing
// was put on it or taken off it since, and no attribute holds an object that may have changed
// in place (a caller's object, changed after logging, is masked again as it is now); else None.
nb::object masked_message(nb::handle record) {
    Mark* mark = thread_mark(false);
    if (mark == nullptr || mark->record != record.ptr() || mark->message == nullptr || !mark->settled) return nb::none();
    nb::object dict = record_dict(record.ptr());
    if (created_time(dict.ptr()) != mark->created || attribute_id(dict.ptr(), 1) != mark->msg ||
        attribute_id(dict.ptr(), 2) != mark->args || attribute_count(dict.ptr()) != mark->count ||
        attribute_fingerprint(dict.ptr()) != mark->values) {
        return nb::none();
    }
    return nb::borrow(mark->message);
}


void set_item(PyObject* dict, int index, PyObject* value) {
    if (PyDict_SetItem(dict, record_attributes()[index], value) < 0) raise_pending();
}

// record.getMessage() as a str; computed here when the record's class has logging's
// own method (str(msg), then msg % args when there are arguments).
PyObject* get_message_name() {
    static PyObject* name = PyUnicode_InternFromString("getMessage");
    return name;
}

// logging.LogRecord.getMessage, held for the life of the process.
PyObject* standard_get_message() {
    static PyObject* standard = [] {
        PyObject* logging = PyImport_ImportModule("logging");
        if (logging == nullptr) raise_pending();
        PyObject* cls = PyObject_GetAttrString(logging, "LogRecord");
        Py_DECREF(logging);
        if (cls == nullptr) raise_pending();
        PyObject* method = PyObject_GetAttr(cls, get_message_name());
        Py_DECREF(cls);
        if (method == nullptr) raise_pending();
        return method;
    }();
    return standard;
}

nb::object merged_message(PyObject* record, PyObject* dict) {
    PyObject* name = get_message_name();
    PyObject* standard = standard_get_message();
    nb::object method = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(record)), name));
    if (!method.is_valid()) raise_pending();
    const int shadowed = PyDict_Contains(dict, name);
    if (shadowed < 0) raise_pending();
    nb::object message;
    if (method.ptr() == standard && !shadowed) {
        PyObject* msg = dict_item(dict, 1);
        if (msg == nullptr) throw nb::attribute_error("msg");
        nb::object held_msg = nb::borrow(msg);
        message = nb::steal(PyObject_Str(msg));
        if (!message.is_valid()) raise_pending();
        PyObject* args = dict_item(dict, 2);
        if (args == nullptr) throw nb::attribute_error("args");
        nb::object held_args = nb::borrow(args);
        const int truth = PyObject_IsTrue(args);
        if (truth < 0) raise_pending();
        if (truth) {
            message = nb::steal(PyUnicode_Format(message.ptr(), args));
            if (!message.is_valid()) raise_pending();
        }
    } else {
        message = nb::steal(PyObject_CallMethodNoArgs(record, name));
        if (!message.is_valid()) raise_pending();
    }
    if (!PyUnicode_CheckExact(message.ptr())) {
        message = nb::steal(PyObject_Str(message.ptr()));
        if (!message.is_valid()) raise_pending();
    }
    return message;
}

// Whether the record's template and arguments, as they stand now, give `masked`; false where merging them fails.
bool gives_message(PyObject* record, PyObject* dict, PyObject* masked) {
    try {
        nb::object again = merged_message(record, dict);
        const int equal = PyUnicode_Compare(again.ptr(), masked);
        if (equal == -1 && PyErr_Occurred()) raise_pending();
        return equal == 0;
    } catch (nb::python_error& refused) {
        if (!refused.matches(PyExc_Exception)) throw;
    } catch (nb::builtin_exception&) {
    }
    return false;
}

bool among(const char* chars, Py_UCS4 c) {
    for (; *chars != '\0'; ++chars) {
        if (c == static_cast<Py_UCS4>(*chars)) return true;
    }
    return false;
}

// The arguments with which `tmpl` gives `masked`, where masking changed a text only the merged message shows (a
// key-shaped query piece of a server's request line, its path one argument): each plain "%s" argument becomes the
// text `masked` holds in its place, read between the template's own texts. Null where the template is not read so (a
// named or starred field, two fields with no text between them); the caller checks that the template gives `masked`.
nb::object aligned_arguments(PyObject* tmpl, PyObject* args, PyObject* masked) {
    if (!PyUnicode_Check(tmpl) || !PyTuple_Check(args) || !PyUnicode_Check(masked)) return nb::object();
    const int kind = PyUnicode_KIND(tmpl);
    const void* data = PyUnicode_DATA(tmpl);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(tmpl);
    std::vector<std::u32string> texts(1);
    std::vector<bool> plain;
    for (Py_ssize_t i = 0; i < length;) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != '%' || i + 1 == length) {
            texts.back().push_back(c);
            ++i;
            continue;
        }
        if (PyUnicode_READ(kind, data, i + 1) == '%') {
            texts.back().push_back('%');
            i += 2;
            continue;
        }
        Py_ssize_t j = i + 1;
        auto at = [&](Py_ssize_t k) { return k < length ? PyUnicode_READ(kind, data, k) : Py_UCS4(0); };
        if (at(j) == '(' || at(j) == '*') return nb::object();
        while (j < length && among("#0 +-", at(j))) ++j;
        while (j < length && at(j) >= '0' && at(j) <= '9') ++j;
        if (at(j) == '.') {
            ++j;
            while (j < length && at(j) >= '0' && at(j) <= '9') ++j;
        }
        if (at(j) == '*') return nb::object();
        if (j < length && among("hlL", at(j))) ++j;
        if (j == length || !among("diouxXeEfFgGcrsa", at(j))) return nb::object();
        plain.push_back(j == i + 1 && at(j) == 's');
        texts.emplace_back();
        i = j + 1;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (static_cast<Py_ssize_t>(plain.size()) != count || count == 0) return nb::object();
    std::vector<nb::object> own;
    for (const std::u32string& text : texts) {
        own.push_back(nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()))));
        if (!own.back().is_valid()) raise_pending();
    }
    const Py_ssize_t end_of_masked = PyUnicode_GET_LENGTH(masked);
    const Py_ssize_t opening = PyUnicode_GET_LENGTH(own[0].ptr());
    const Py_ssize_t starts = PyUnicode_Tailmatch(masked, own[0].ptr(), 0, end_of_masked, -1);
    if (starts < 0) raise_pending();
    if (starts == 0) return nb::object();
    nb::object aligned = nb::steal(PyTuple_New(count));
    if (!aligned.is_valid()) raise_pending();
    Py_ssize_t position = opening;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* text = own[static_cast<size_t>(i) + 1].ptr();
        const Py_ssize_t text_length = PyUnicode_GET_LENGTH(text);
        Py_ssize_t end;
        if (i == count - 1) {
            end = end_of_masked - text_length;
            if (end < position) return nb::object();
            const Py_ssize_t ends = PyUnicode_Tailmatch(masked, text, position, end_of_masked, 1);
            if (ends < 0) raise_pending();
            if (ends == 0) return nb::object();
        } else {
            if (text_length == 0) return nb::object();
            end = PyUnicode_Find(masked, text, position, end_of_masked, 1);
            if (end == -2) raise_pending();
            if (end < 0) return nb::object();
        }
        nb::object item = nb::borrow(PyTuple_GET_ITEM(args, i));
        if (plain[static_cast<size_t>(i)]) {
            nb::object shown = nb::steal(PyUnicode_Substring(masked, position, end));
            if (!shown.is_valid()) raise_pending();
            nb::object as_text = nb::steal(PyObject_Str(item.ptr()));
            if (!as_text.is_valid()) raise_pending();
            const int equal = PyUnicode_Compare(as_text.ptr(), shown.ptr());
            if (equal == -1 && PyErr_Occurred()) raise_pending();
            if (equal != 0) item = shown;
        }
        PyTuple_SET_ITEM(aligned.ptr(), i, item.release().ptr());
        position = end + text_length;
    }
    return aligned;
}

// The template and the arguments each masked, where together they still give the
// masked message (so a handler reading the arguments works as before), or with each
// plain "%s" argument read from the masked message where only the merged message
// showed what was masked (aligned_arguments); else the masked message alone, without
// arguments.
void mask_message(PyObject* record, PyObject* dict, PyObject* masked) {
    nb::object msg = nb::borrow(dict_item(dict, 1)), args = nb::borrow(dict_item(dict, 2));
    int truth = args.is_valid() ? PyObject_IsTrue(args.ptr()) : 0;
    if (truth < 0) raise_pending();
    if (truth && msg.is_valid() && PyUnicode_Check(msg.ptr()) && (PyTuple_Check(args.ptr()) || PyDict_Check(args.ptr()))) {
        nb::object masked_args;
        try {
            masked_args = Walker().value(args.ptr());
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
            masked_args = masked_text_form(args.ptr());
        }
        set_item(dict, 1, qorv_native::masked_text(msg.ptr()).ptr());
        set_item(dict, 2, masked_args.ptr());
        if (gives_message(record, dict, masked)) return;
        nb::object aligned;
        try {
            nb::object masked_template = nb::borrow(dict_item(dict, 1));
            aligned = aligned_arguments(masked_template.ptr(), masked_args.ptr(), masked);
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
        }
        if (aligned.is_valid()) {
            set_item(dict, 2, aligned.ptr());
            if (gives_message(record, dict, masked)) return;
        }
    }
    set_item(dict, 1, masked);
    set_item(dict, 2, Py_None);
}

// Whether the record's arguments carry names the merged message loses: a mapping ("%(api_key)s"), or a
// mapping, list or tuple among them ([["x-api-key", K]]), or an object holding a name/value record, whose names
// say which values are credentials. (A cookie object's own text form is masked as the message's text: it is no
// mapping of names to values.)
bool has_names(PyObject* item) {
    // An exception made with any of these: its text is made from them.
    if (PyExceptionInstance_Check(item)) return !arguments_with_names(item).empty();
    return holds_names(item);
}

bool structured_arguments(PyObject* dict) {
    PyObject* msg = dict_item(dict, 1);
    PyObject* args = dict_item(dict, 2);
    if (msg == nullptr || args == nullptr || !PyUnicode_Check(msg)) return false;
    if (PyDict_Check(args)) return PyDict_GET_SIZE(args) != 0 && has_names(args);
    if (!PyTuple_Check(args)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        if (has_names(PyTuple_GET_ITEM(args, i))) return true;
    }
    return false;
}

// A copy of a record's arguments (a tuple, or a mapping given as a dict) with each value replaced by
// `map(name, value)`, the name being the mapping's key (nullptr in a tuple); null for other arguments.
template <typename Map>
nb::object arguments_mapped(PyObject* args, Map&& map) {
    nb::object held = nb::borrow(args);
    if (PyDict_Check(args)) {
        nb::object items = nb::steal(PyDict_Items(args));  // holds each key and value while `map` runs
        if (!items.is_valid()) raise_pending();
        nb::object copy = nb::steal(PyDict_New());
        if (!copy.is_valid()) raise_pending();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            PyObject* name = PyTuple_GET_ITEM(pair, 0);
            if (PyDict_SetItem(copy.ptr(), name, map(name, PyTuple_GET_ITEM(pair, 1)).ptr()) < 0) raise_pending();
        }
        return copy;
    }
    if (!PyTuple_Check(args)) return nb::object();
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    nb::object copy = nb::steal(PyTuple_New(count));
    if (!copy.is_valid()) raise_pending();
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(copy.ptr(), i, map(nullptr, PyTuple_GET_ITEM(args, i)).release().ptr());
    return copy;
}

// Whether an exception's class makes, shows and writes it as a built-in exception does (no class of Python code
// overrides __new__, __init__, __str__ or __repr__): made again from its arguments, it reads as it did.
bool plain_exception_class(PyTypeObject* type) {
    if (Py_TYPE(type) != &PyType_Type) return false;
    PyTypeObject* builtin = type;
    while (builtin != nullptr && (builtin->tp_flags & Py_TPFLAGS_HEAPTYPE)) builtin = builtin->tp_base;
    return builtin != nullptr && type->tp_new == builtin->tp_new && type->tp_init == builtin->tp_init &&
           type->tp_str == builtin->tp_str && type->tp_repr == builtin->tp_repr;
}

// An exception among a record's arguments, walked: one of a plain class (plain_exception_class) is made again
// from its walked arguments, so that "%r" still shows its type (KeyError({'api_key': '***'})); any other, or one
// whose class refuses the walked arguments, is its masked text form.
nb::object walked_exception(Walker& walker, PyObject* exception) {
    if (plain_exception_class(Py_TYPE(exception))) {
        nb::object args = nb::steal(PyObject_GetAttrString(exception, "args"));
        if (!args.is_valid()) raise_pending();
        if (PyTuple_CheckExact(args.ptr())) {
            nb::object walked = walker.value(args.ptr());
            if (PyTuple_Check(walked.ptr())) {
                PyObject* made = PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(exception)), walked.ptr(), nullptr);
                if (made != nullptr) return nb::steal(made);
                if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
                PyErr_Clear();
            }
        }
    }
    return walker.value(exception);
}

// The arguments with what their names tell masked: a value under a credential's name ("%(api_key)s"), and
// the mapping, list or tuple among them walked; any other value kept, for the merged message's masking.
nb::object named_values(PyObject* args) {
    Walker walker;
    // Arguments given as a mapping may be a name/value record the message shows whole ("%s" with
    // {"ParameterKey": "DbPassword", "ParameterValue": K}): its value fields are masked as that credential.
    nb::object record;
    if (PyDict_Check(args)) {
        std::vector<PyObject*> keys, values;
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(args, &pos, &key, &item)) {
            keys.push_back(key);
            values.push_back(item);
        }
        PyObject* named = record_credential(keys.data(), values.data(), static_cast<Py_ssize_t>(keys.size()));
        if (named != nullptr) record = nb::borrow(named);
    }
    return arguments_mapped(args, [&](PyObject* name, PyObject* item) {
        if (record.is_valid() && name != nullptr && ascii_name_among(name, kValueFields)) return walker.credential_value(record.ptr(), item);
        if (record.is_valid() && name != nullptr && ascii_name_among(name, kNameFields)) return nb::borrow(item);
        if (name != nullptr && text_under_tokens(name, item)) return tokens_text(item);
        if (name != nullptr && names_credential(name, item)) return walker.credential_value(name, item);
        if (nb::object scheme_field = name != nullptr ? scheme_field_masked(item) : nb::object(); scheme_field.is_valid()) {
            return scheme_field;
        }
        if (!has_names(item)) return nb::borrow(item);
        return PyExceptionInstance_Check(item) ? walked_exception(walker, item) : walker.value(item);
    });
}

// The merged message of a record whose arguments have names (structured_arguments), made from its
// arguments with what their names tell masked (named_values); null where it cannot be made.
nb::object named_message(PyObject* record, PyObject* dict) {
    nb::object args = nb::borrow(dict_item(dict, 2));
    try {
        set_item(dict, 2, named_values(args.ptr()).ptr());
        nb::object message = merged_message(record, dict);
        set_item(dict, 2, args.ptr());
        return message;
    } catch (nb::python_error& refused) {
        if (!refused.matches(PyExc_Exception)) throw;
    } catch (nb::builtin_exception&) {
    }
    set_item(dict, 2, args.ptr());
    return nb::object();
}

// The record whose template and arguments no handler or filter will read (told by the
// package's logger, which knows where the record goes); only its address is kept, for
// as long as the logger is handing it on.
const PyObject* unread_arguments = nullptr;

// Whether the record's template and arguments give the same message whenever they are merged: a text
// template and arguments whose text forms cannot change (settled_value, a caller's list or dict excluded).
bool settled_message(PyObject* msg, PyObject* args) {
    int budget = 256;
    if (msg == nullptr || !settled_value(msg, budget, false)) return false;
    if (args == nullptr || args == Py_None) return true;
    if (PyTuple_CheckExact(args)) return settled_value(args, budget, false);
    return PyDict_CheckExact(args) && PyDict_GET_SIZE(args) == 0;
}

// The arguments with each one whose text form may still change replaced by its masked text form, as it reads
// now; null for arguments that are neither a tuple nor a dict.
nb::object fixed_arguments(PyObject* args) {
    return arguments_mapped(args, [](PyObject*, PyObject* item) {
        int budget = 256;
        return settled_value(item, budget, false) ? nb::borrow(item) : masked_text_form(item);
    });
}

// A record's message fixed as it was masked at the call. A handler that writes the record later (a
// MemoryHandler, a queue's listener given the record as it is) or a formatter that merges the message
// again would read a caller's object among the arguments as it is then, and write what was put in it
// since. Such arguments are replaced by their masked text forms where the template still gives the
// masked message with them (so a handler reading the arguments works as before); else the masked message
// stands alone, without arguments.
void settle_message(PyObject* record, PyObject* dict, PyObject* masked) {
    nb::object msg = nb::borrow(dict_item(dict, 1)), args = nb::borrow(dict_item(dict, 2));
    if (settled_message(msg.ptr(), args.ptr())) return;
    if (record != unread_arguments && msg.is_valid() && PyUnicode_CheckExact(msg.ptr()) && args.is_valid()) {
        nb::object fixed;
        try {
            fixed = fixed_arguments(args.ptr());
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) throw;
        }
        if (fixed.is_valid()) {
            set_item(dict, 2, fixed.ptr());
            if (gives_message(record, dict, masked)) return;
        }
    }
    set_item(dict, 1, masked);
    set_item(dict, 2, Py_None);
}


// Whether a record's arguments are or hold a map not a dict the plain rule does not read (holds_unread_map): merged
// as they stand, its own text would be read (a cursor's rows without end). Arguments of texts and numbers in dicts,
// lists and tuples are told here; any other object among them has the plain rule look at them all. Each container
// entered once (held while the look lasts), so that one holding itself ends: linear in what they hold.
bool holds_map(PyObject* args) {
    if (map_holds_unread == nullptr) return false;
    std::vector<nb::object> stack{nb::borrow(args)}, held_open;
    std::unordered_set<PyObject*> entered;
    while (!stack.empty()) {
        nb::object item = std::move(stack.back());
        stack.pop_back();
        PyObject* obj = item.ptr();
        if (plain_scalar(obj)) continue;
        if (!(PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj))) {
            const int unread = holds_unread(args);
            if (unread < 0) raise_pending();
            return unread != 0;
        }
        if (!entered.insert(obj).second) continue;
        held_open.push_back(item);
        nb::object items = nb::steal(PyDict_Check(obj) ? PyDict_Items(obj) : PySequence_List(obj));
        if (!items.is_valid()) raise_pending();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* held = PyList_GET_ITEM(items.ptr(), i);
            if (PyDict_Check(obj)) {
                stack.push_back(nb::borrow(PyTuple_GET_ITEM(held, 0)));
                stack.push_back(nb::borrow(PyTuple_GET_ITEM(held, 1)));
            } else {
                stack.push_back(nb::borrow(held));
            }
        }
    }
    return false;
}

// A record masked in the core: its message (template and arguments), then its
// attributes; it is marked as masked and its merged message, masked, returned.
// None for a record carrying an exception or a stack, or whose message cannot be
// merged: the caller masks those.
nb::object mask_record(nb::handle record) {
    nb::object dict = record_dict(record.ptr());
    for (int i : {8, 9, 10}) {  // exc_info, exc_text, stack_info
        PyObject* value = dict_item(dict.ptr(), i);
        if (value != nullptr) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) raise_pending();
            if (truth) return nb::none();
        }
    }
    nb::object message;
    try {
        // A message object or arguments holding a map not a dict are merged as the walk shows them (such a map by
        // the text the walk gives it): never by the map's own text.
        PyObject* msg = dict_item(dict.ptr(), 1);
        if (msg != nullptr && !PyUnicode_Check(msg)) {
            nb::object held = nb::borrow(msg);
            const int unread = holds_unread(msg);
            if (unread < 0) raise_pending();
            if (unread) {
                Walker walker;
                set_item(dict.ptr(), 1, walker.whole(nullptr, msg).ptr());
            }
        }
        PyObject* args = dict_item(dict.ptr(), 2);
        if (args != nullptr && holds_map(args)) {
            nb::object held = nb::borrow(args);
            Walker walker;
            set_item(dict.ptr(), 2, walker.whole(nullptr, args).ptr());
        }
        message = merged_message(record.ptr(), dict.ptr());
    } catch (nb::python_error& refused) {
        if (!refused.matches(PyExc_Exception)) throw;
        return nb::none();
    } catch (nb::builtin_exception&) {
        return nb::none();
    }
    nb::object masked = message;
    if (structured_arguments(dict.ptr())) {
        // The names among the arguments tell which of their values are credentials, which the merged message no
        // longer shows: the message is merged from the arguments with those masked.
        nb::object named = named_message(record.ptr(), dict.ptr());
        if (named.is_valid()) masked = named;
    }
    masked = qorv_native::masked_text(masked.ptr());
    if (masked.ptr() != message.ptr()) {
        if (record.ptr() == unread_arguments) {
            // Nothing that gets this record reads its template or arguments: the masked message alone.
            set_item(dict.ptr(), 1, masked.ptr());
            set_item(dict.ptr(), 2, Py_None);
        } else {
            mask_message(record.ptr(), dict.ptr(), masked.ptr());
        }
    }
    settle_message(record.ptr(), dict.ptr(), masked.ptr());
    mask_record_attributes(nb::borrow<nb::dict>(dict));
    mark_masked(record, nb::borrow<nb::str>(masked));
    return masked;
}

PyObject* filter_type = nullptr;  // held by the module, for the life of the process

// ---- the filter -------------------------------------------------------------------
//
// The masking filter on a logger: masks each record once, in place, and lets it
// through. What the core leaves (a record carrying an exception or a stack, or one
// whose message cannot be merged) goes to `rest`, a Python callable that masks the
// record and returns its masked message; it must not raise.

struct RecordFilter {
    PyObject_HEAD
    PyObject* rest;
};

PyObject* filter_record(PyObject* obj, PyObject* record) {
    RecordFilter* self = reinterpret_cast<RecordFilter*>(obj);
    try {
        if (!masked_message(record).is_none()) Py_RETURN_TRUE;  // handled again: masked already
        if (!mask_record(record).is_none()) Py_RETURN_TRUE;
    } catch (nb::python_error& refused) {
        if (!refused.matches(PyExc_Exception)) {
            refused.restore();
            return nullptr;
        }
    } catch (nb::builtin_exception&) {
    }
    PyObject* message = PyObject_CallOneArg(self->rest, record);
    if (message == nullptr) return nullptr;
    nb::object held = nb::steal(message);
    if (PyUnicode_Check(message)) {
        try {
            settle_message(record, record_dict(record).ptr(), message);
            mark_masked(record, nb::borrow<nb::str>(message));
        } catch (nb::python_error& refused) {
            if (!refused.matches(PyExc_Exception)) {
                refused.restore();
                return nullptr;
            }
        }
    }
    Py_RETURN_TRUE;
}

PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rest", nullptr};
    PyObject* rest;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:RecordFilter", const_cast<char**>(keywords), &rest)) return nullptr;
    RecordFilter* self = reinterpret_cast<RecordFilter*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->rest = Py_NewRef(rest);
    return reinterpret_cast<PyObject*>(self);
}

int filter_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(reinterpret_cast<RecordFilter*>(obj)->rest);
    return 0;
}

int filter_clear(PyObject* obj) {
    Py_CLEAR(reinterpret_cast<RecordFilter*>(obj)->rest);
    return 0;
}

void filter_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    filter_clear(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyMethodDef filter_methods[] = {
    {"filter", filter_record, METH_O, "Mask the record in place, once; always true: no record is dropped."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot filter_slots[] = {
    {Py_tp_doc, const_cast<char*>("The masking filter of a logger: masks each record once, in place, before any "
                                  "handler sees it; never drops a record.")},
    {Py_tp_new, reinterpret_cast<void*>(filter_new)},
    {Py_tp_methods, filter_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(filter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(filter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(filter_dealloc)},
    {0, nullptr},
};

PyType_Spec filter_spec = {
    "qorv_agents._native.RecordFilter", sizeof(RecordFilter), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, filter_slots,
};

}  // namespace

namespace qorv_native {

nb::object record_masked_message(nb::handle record) { return masked_message(record); }

bool is_record_filter(PyObject* obj) { return filter_type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(filter_type); }

void arguments_unread(const PyObject* record) { unread_arguments = record; }

void add_record_masking(nb::module_& m) {
    // The types and methods the walk compares with are looked up here, as the module is imported (one thread, under
    // the import's lock). Looked up at a first call instead, an import among them let go of the GIL while its
    // static's set-up guard was held: a second thread making its first call then waited on that guard holding
    // the GIL, and both waited for good.
    immutable_value(Py_None);
    cookie_object(Py_None);
    standard_get_message();
    nb::module_ abc = nb::module_::import_("collections.abc");
    nb::module_ json_text = nb::module_::import_("qorv_core.json_text");
    mapping_type = nb::object(abc.attr("Mapping")).release().ptr();
    map_shown_text = nb::object(json_text.attr("shown_text")).release().ptr();
    map_holds_unread = nb::object(json_text.attr("holds_unread_map")).release().ptr();
    m.def("mask_record_attributes", &mask_record_attributes, nb::arg("attributes"),
          "Mask, in place, every attribute of a log record's __dict__ that is not one a record is made with.");
    m.def(
        "masked_structure",
        [](nb::handle value, nb::handle name, nb::handle shown) {
            Walker walker(shown.is_none() ? nullptr : shown.ptr());
            return walker.whole(name.is_none() ? nullptr : name.ptr(), value.ptr());
        },
        nb::arg("value").none(), nb::arg("name").none() = nb::none(), nb::arg("shown").none() = nb::none(),
        "A value as a log record or a repr shows it, the record walk's rules applied to the structures it holds "
        "(a credential's name masks its value: mapping keys, named tuples' fields, pairs, name/value records, "
        "command lines); under `name` when it names a credential. `shown` (for a repr) makes an object whose "
        "repr is a given text: other objects are then shown by their masked repr, deep nesting as '[...]'.");
    m.def("mask_record", &mask_record, nb::arg("record"),
          "Mask a record carrying no exception in place and mark it; its masked message, else None.");
    PyObject* filter = PyType_FromSpec(&filter_spec);
    if (filter == nullptr) raise_pending();
    filter_type = filter;
    if (PyModule_AddObject(m.ptr(), "RecordFilter", Py_NewRef(filter)) < 0) raise_pending();
    m.def("mark_masked", &mark_masked, nb::arg("record"), nb::arg("message"),
          "Remember the record as the one masked last in this thread, with its merged message.");
    m.def("masked_message", &masked_message, nb::arg("record"),
          "The merged message of the record masked last in this thread, if it is this one and unchanged.");
}

}  // namespace qorv_native
