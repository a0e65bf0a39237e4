// What the two parts of the core share: the text masker of the log line (log_line.cpp)
// and the record masking that uses it (record_masking.cpp).

#pragma once

#include <nanobind/nanobind.h>

namespace qorv_native {

// The str `text` with its secrets and personal data masked, as the log line writes
// it; the same object when there is nothing to mask.
nanobind::object masked_text(PyObject* text);

// Whether an ASCII text holds anything masked_text would replace.
bool ascii_holds_secrets(const char* text, Py_ssize_t length);

void add_record_masking(nanobind::module_& m);

}  // namespace qorv_native
