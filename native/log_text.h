// What the parts of the core share: the text masker of the log line (log_line.cpp), the
// record masking that uses it (record_masking.cpp) and the package's records (package_logger.cpp).

#pragma once

#include <nanobind/nanobind.h>

namespace qorv_native {

// `use(chars, length)` called with the code points of the str `text` as its storage holds them (one, two or four
// bytes each): a scan is written once, as a template over the code-point type, and reads any str.
template <typename Use>
auto with_code_points(PyObject* text, Use&& use) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) nanobind::raise_python_error();
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return use(static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND: return use(static_cast<const Py_UCS2*>(data), length);
        default: return use(static_cast<const Py_UCS4*>(data), length);
    }
}

// The str `text` with its secrets and personal data masked, as the log line writes
// it; the same object when there is nothing to mask.
nanobind::object masked_text(PyObject* text);

// Whether an ASCII text holds anything masked_text would replace.
bool ascii_holds_secrets(const char* text, Py_ssize_t length);

void add_record_masking(nanobind::module_& m);

void add_package_logger(nanobind::module_& m);

// The merged, masked message of the record the masking filter masked last in this thread,
// if it is this record and unchanged since; else None.
nanobind::object record_masked_message(nanobind::handle record);

// Whether `obj` is a masking filter (record_masking.cpp's RecordFilter).
bool is_record_filter(PyObject* obj);

// Tells the masking filter that no handler or filter will read the template and arguments of
// `record` (nullptr: of no record), so it keeps the masked message alone.
void arguments_unread(const PyObject* record);

// Whether `formatter` writes the standardized line (log_line.cpp's StandardizedFormatter, its
// own `format`), which reads neither a record's template nor its arguments.
bool writes_standard_line(PyObject* formatter);

}  // namespace qorv_native
