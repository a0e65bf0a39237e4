// Masking of secrets and personal data in a text, as the log line writes it.
//
// Two steps, each a scan from left to right over the text's code points:
//  1. URL secrets: the user part of a URL ("://user:password@" becomes "://***@")
//     and the value of a query key that names a credential ("?api_key=K" becomes
//     "?api_key=***").
//  2. Personal data: tax numbers first, then in the text between them e-mail
//     addresses, identity numbers and phone numbers (at each position the first of
//     the three that matches wins). A match lying wholly inside a generated id (a
//     UUID or 32 hex digits) is part of the id and stays.
// Only ASCII letters, digits and blanks count, apart from the letters and digits of
// other scripts in e-mail addresses ("josé@mail.com", "ana@müller.de"). Each pattern is written out by hand
// and follows, backtracking order included, the regular expressions of the
// plain-Python maskers (the base URL masker next to the model identifier, then the
// personal-data masker of the logging filter); the tests compare them on random text.
// Nothing here touches Python objects (the code-point tables of Python's own str
// methods are used to tell letters in e-mail addresses, as the regular expressions do).

#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace masking {

using Index = std::ptrdiff_t;

struct Replacement {
    Index start;
    Index end;
    std::string_view tag;
};

constexpr std::string_view kEmail = "[EMAIL]";
constexpr std::string_view kNik = "[NIK]";
constexpr std::string_view kPhone = "[PHONE]";
constexpr std::string_view kNpwp = "[NPWP]";

inline bool digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool word(char32_t c) { return digit(c) || alpha(c) || c == '_'; }
inline bool hex(char32_t c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool blank(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A letter or digit of another script, as str.isalnum() (and a regular expression's \w) tells it.
inline bool other_script_alnum(char32_t c) { return c >= 0x80 && Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }
inline bool email_local(char32_t c) {
    return digit(c) || alpha(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || other_script_alnum(c);
}
inline bool label(char32_t c) { return digit(c) || alpha(c) || c == '-' || other_script_alnum(c); }
// A query key as written: percent-encoded, with "+" for a blank, or with brackets ("user[password]").
inline bool query_key(char32_t c) {
    return digit(c) || alpha(c) || c == '_' || c == '.' || c == '-' || c == '%' || c == '+' || c == '[' || c == ']';
}
// A URL holds no blank and no control character: either ends its user part or a value.
inline bool url_stop(char32_t c) { return c <= ' ' || c == 0x7f; }
inline char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Which steps can find anything at all: the URL step needs an "@" or a "="; the
// personal-data step an "@" (e-mail), sixteen digits in a row (identity number),
// a digit before a dot (tax number) or "08" or "62" (phone). Most texts, ids
// among them, are settled here in one pass.
template <typename Char>
void quick_look(const Char* t, Index n, bool& url_possible, bool& pii_possible) {
    bool at = false, eq = false, digit_dot = false, phone_start = false;
    Index run = 0, longest_run = 0;
    char32_t previous = 0;
    for (Index i = 0; i < n; ++i) {
        const char32_t c = t[i];
        if (digit(c)) {
            ++run;
            phone_start |= (previous == '0' && c == '8') || (previous == '6' && c == '2');
        } else {
            longest_run = run > longest_run ? run : longest_run;
            run = 0;
            at |= c == '@';
            eq |= c == '=';
            digit_dot |= c == '.' && digit(previous);
        }
        previous = c;
    }
    longest_run = run > longest_run ? run : longest_run;
    url_possible = at || eq;
    pii_possible = at || digit_dot || phone_start || longest_run >= 16;
}

// ---- step 1: URL secrets ---------------------------------------------------
// The rules of the plain-Python URL masker (qorv_inference.url_secrets), scanned the
// same way: once from left to right, each rule tried where it can start, the scan
// going on after what it replaced.

// A quote at `i` closes what it surrounds when neither a letter nor a digit follows it.
template <typename Char>
bool closing_quote(const Char* t, Index i, Index n) {
    return i < n && (t[i] == '"' || t[i] == '\'') && !(i + 1 < n && (alpha(t[i + 1]) || digit(t[i + 1])));
}

// Whether a URL ends at `i`: a blank or control character, or a closing quote, alone or escaped.
template <typename Char>
bool url_end(const Char* t, Index i, Index n) {
    const char32_t c = t[i];
    return url_stop(c) || closing_quote(t, i, n) || (c == '\\' && closing_quote(t, i + 1, n));
}

inline bool trailing_punctuation(char32_t c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' ||
           c == '}' || c == '>';
}

constexpr std::string_view kCredentialWords[] = {
    "key",    "apikey",        "accesskey", "secretkey",   "privatekey", "masterkey",     "token",
    "accesstoken", "refreshtoken", "idtoken", "authtoken", "apitoken", "sessiontoken", "bearer",
    "jwt",    "secret",        "clientsecret", "password", "passwd",     "pass",          "passphrase",
    "pwd",    "pw",            "auth",      "authorization", "sig",      "signature",     "credential",
    "credentials", "session",  "sessionid",
};

inline int hex_value(char32_t c) {
    if (digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

inline bool credential_word(const std::string& word) {
    for (std::string_view w : kCredentialWords) {
        if (word == w) return true;
    }
    return false;
}

// Whether a key names a credential: one of its words is a credential word. Percent-encoded
// letters and digits count as themselves, any other character separates words, and a word
// also ends where a lower-case letter is followed by an upper-case one ("apiKey").
template <typename Char>
bool names_credential(const Char* t, Index start, Index end) {
    std::string word;
    char previous = 0;
    for (Index i = start; i <= end; ++i) {
        char32_t c = 0;  // 0: a separator (or the end)
        if (i < end) {
            c = t[i];
            if (c == '%' && i + 2 < end && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
                c = static_cast<char32_t>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2]));
                i += 2;
            }
            if (!alpha(c) && !digit(c)) c = 0;
        }
        const bool camel = c >= 'A' && c <= 'Z' && previous >= 'a' && previous <= 'z';
        if (c == 0 || camel) {
            if (credential_word(word)) return true;
            word.clear();
        }
        if (c != 0) word.push_back(static_cast<char>(lower(c)));
        previous = static_cast<char>(c);
    }
    return false;
}

// The text with its URL secrets replaced, into `out`; false (and `out` untouched)
// when there is none.
template <typename Char>
bool mask_url_secrets(const Char* t, Index n, std::u32string& out) {
    Index copied = 0;
    bool found = false;
    auto replace = [&](Index from, std::u32string_view with, Index resume) {
        if (!found) {
            out.clear();
            out.reserve(static_cast<size_t>(n));
            found = true;
        }
        out.append(t + copied, t + from);
        out.append(with);
        copied = resume;
    };
    for (Index p = 1; p < n;) {
        if (p >= 3 && t[p - 1] == '/' && t[p - 2] == '/' && t[p - 3] == ':') {
            // The user part: up to the last "@" of the authority.
            Index last_at = -1;
            for (Index q = p; q < n && t[q] != '/' && t[q] != '?' && t[q] != '#' && !url_end(t, q, n); ++q) {
                if (t[q] == '@') last_at = q;
            }
            if (last_at >= 0) {
                replace(p, U"***@", last_at + 1);
                p = last_at + 1;
                continue;
            }
        } else if (t[p - 1] == '?' || t[p - 1] == '&' || t[p - 1] == '#') {
            Index q = p;
            while (q < n && query_key(t[q])) ++q;
            if (q < n && t[q] == '=' && names_credential(t, p, q)) {
                Index v = q + 1;
                while (v < n && t[v] != '&' && t[v] != '#' && !url_end(t, v, n)) ++v;
                while (v > q + 1 && trailing_punctuation(t[v - 1])) --v;
                replace(q + 1, U"***", v);
                p = v;
                continue;
            }
        }
        ++p;
    }
    if (found) out.append(t + copied, t + n);
    return found;
}

// ---- step 2: personal data -------------------------------------------------

template <typename Char>
class PiiScan {
public:
    PiiScan(const Char* t, Index n) : t_(t), n_(n) {}

    // Every replacement, in order of position.
    std::vector<Replacement> run() {
        std::vector<Replacement> found;
        Index segment = 0;
        for (Index s = 0; s + 20 <= n_;) {
            const Index end = digit(t_[s]) ? tax_number_at(s) : -1;
            if (end < 0) {
                ++s;
                continue;
            }
            scan_segment(segment, s, found);
            found.push_back({s, end, kNpwp});
            segment = s = end;
        }
        scan_segment(segment, n_, found);
        if (!found.empty()) keep_generated_ids(found);
        return found;
    }

private:
    bool digits(Index at, Index count, Index bound) const {
        if (at + count > bound) return false;
        for (Index i = at; i < at + count; ++i) {
            if (!digit(t_[i])) return false;
        }
        return true;
    }

    bool digit_at(Index i, Index bound) const { return i < bound && digit(t_[i]); }

    Index tax_number_at(Index s) const {
        if (s > 0 && digit(t_[s - 1])) return -1;
        static constexpr char kShape[] = "dd.ddd.ddd.d-ddd.ddd";
        for (Index i = 0; i < 20; ++i) {
            const char32_t c = t_[s + i];
            if (kShape[i] == 'd' ? !digit(c) : c != static_cast<char32_t>(kShape[i])) return -1;
        }
        return digit_at(s + 20, n_) ? -1 : s + 20;
    }

    void scan_segment(Index start, Index bound, std::vector<Replacement>& found) {
        email_run_end_ = start;
        email_end_ = -1;
        for (Index s = start; s < bound;) {
            Index end;
            std::string_view tag;
            const char32_t c = t_[s];
            // Only an e-mail address can start elsewhere than at a digit, "+" or "(" (most characters).
            const bool number_start = digit(c) || c == '+' || c == '(';
            if ((end = email_at(s, bound)) >= 0) {
                tag = kEmail;
            } else if (!number_start) {
                ++s;
                continue;
            } else if ((end = identity_number_at(s, bound)) >= 0) {
                tag = kNik;
            } else if ((end = phone_at(s, bound)) >= 0) {
                tag = kPhone;
            } else {
                ++s;
                continue;
            }
            found.push_back({s, end, tag});
            s = end;
        }
    }

    // The local part is the whole run of local characters up to the "@" (a shorter
    // one is followed by a local character, not the "@"), so every start in one run
    // gives the same answer, worked out once.
    Index email_at(Index s, Index bound) {
        if (!email_local(t_[s])) return -1;
        if (s >= email_run_end_) {
            Index r = s;
            while (r < bound && email_local(t_[r])) ++r;
            email_run_end_ = r;
            email_end_ = (r < bound && t_[r] == '@') ? domain_end(r, bound) : -1;
        }
        return email_end_;
    }

    // Labels are whole runs of label characters separated by single dots; the match
    // ends in the last label after the first that starts with two letters or more,
    // taking those letters.
    Index domain_end(Index at, Index bound) const {
        Index q = at + 1;
        while (q < bound && label(t_[q])) ++q;
        if (q == at + 1) return -1;
        Index best = -1;
        while (q + 1 < bound && t_[q] == '.' && label(t_[q + 1])) {
            const Index start = q + 1;
            Index letters = 0;
            while (start + letters < bound && alpha(t_[start + letters])) ++letters;
            if (letters >= 2) best = start + letters;
            q = start;
            while (q < bound && label(t_[q])) ++q;
        }
        return best;
    }

    Index identity_number_at(Index s, Index bound) const {
        if (s > 0 && digit(t_[s - 1])) return -1;
        if (!digits(s, 16, bound) || digit_at(s + 16, bound)) return -1;
        return microsecond_time(s) ? -1 : s + 16;
    }

    int two_digits(Index at) const { return static_cast<int>((t_[at] - '0') * 10 + (t_[at + 1] - '0')); }

    // Sixteen digits that count microseconds since 1970 up to 2050 (they start with "1", or are below
    // 2524608000000000) and have no birth date where an identity number has one (day 01-31, or 41-71 as
    // written for women, in digits 7-8; month 01-12 in digits 9-10) are a time, not an identity number.
    bool microsecond_time(Index s) const {
        static constexpr char kLast[] = "2524608000000000";
        bool below = t_[s] == '1';
        if (t_[s] == '2') {
            Index i = 0;
            while (i < 16 && t_[s + i] == static_cast<char32_t>(kLast[i])) ++i;
            below = i < 16 && t_[s + i] < static_cast<char32_t>(kLast[i]);
        }
        if (!below) return false;
        const int day = two_digits(s + 6), month = two_digits(s + 8);
        const bool birth_date = ((day >= 1 && day <= 31) || (day >= 41 && day <= 71)) && month >= 1 && month <= 12;
        return !birth_date;
    }

    // Phone digit groups are written apart with a blank, a dash or a dot ("0812.3456.7890").
    bool separator_at(Index i, Index bound) const {
        return i < bound && (blank(t_[i]) || t_[i] == '-' || t_[i] == '.');
    }

    // The closing group: an optional separator, then two to five digits not followed by a digit.
    Index phone_tail(Index x, Index bound) const {
        for (int sep = separator_at(x, bound) ? 1 : 0; sep >= 0; --sep) {
            for (Index count = 5; count >= 2; --count) {
                const Index y = x + sep;
                if (digits(y, count, bound) && !digit_at(y + count, bound)) return y + count;
            }
        }
        return -1;
    }

    bool at(Index i, Index bound, char32_t c) const { return i < bound && t_[i] == c; }

    // A phone number may follow letters or an underscore ("hp081234567890", "cust_081234567890"), not a
    // digit or a "+". Its start: "+62" or "62" (an optional separator, then "8" or "(8"), "08", or "(08";
    // an opening bracket closes after the first group ("(0812) 3456-7890", "+62 (812) 3456-7890").
    Index phone_at(Index s, Index bound) const {
        if (s > 0 && (digit(t_[s - 1]) || t_[s - 1] == '+')) return -1;
        Index i = s;
        bool bracket = false;
        if (at(i, bound, '+') || at(i, bound, '6')) {
            if (at(i, bound, '+')) ++i;
            if (!at(i, bound, '6') || !at(i + 1, bound, '2')) return -1;
            i += 2;
            if (separator_at(i, bound) && (at(i + 1, bound, '8') || at(i + 1, bound, '('))) ++i;
            if (at(i, bound, '(')) {
                bracket = true;
                ++i;
            }
        } else if (at(i, bound, '0')) {
            ++i;
        } else if (at(i, bound, '(') && at(i + 1, bound, '0')) {
            bracket = true;
            i += 2;
        } else {
            return -1;
        }
        if (!at(i, bound, '8')) return -1;
        ++i;
        // Greedy choices tried in the order a backtracking matcher tries them.
        for (Index first = 3; first >= 1; --first) {
            if (!digits(i, first, bound)) continue;
            Index j = i + first;
            if (bracket) {
                if (!at(j, bound, ')')) continue;
                ++j;
            }
            for (int sep1 = separator_at(j, bound) ? 1 : 0; sep1 >= 0; --sep1) {
                for (Index group1 = 4; group1 >= 3; --group1) {
                    if (!digits(j + sep1, group1, bound)) continue;
                    const Index m = j + sep1 + group1;
                    for (int sep2 = separator_at(m, bound) ? 1 : 0; sep2 >= 0; --sep2) {
                        for (Index group2 = 4; group2 >= 3; --group2) {
                            if (!digits(m + sep2, group2, bound)) continue;
                            const Index end = phone_tail(m + sep2 + group2, bound);
                            if (end >= 0) return end;
                        }
                    }
                    const Index end = phone_tail(m, bound);
                    if (end >= 0) return end;
                }
            }
        }
        return -1;
    }

    bool id_edge(Index i) const { return i >= 0 && i < n_ && (word(t_[i]) || t_[i] == '-'); }

    bool hex_run(Index at, Index count) const {
        if (at + count > n_) return false;
        for (Index i = at; i < at + count; ++i) {
            if (!hex(t_[i])) return false;
        }
        return true;
    }

    Index generated_id_at(Index s) const {
        if (id_edge(s - 1)) return -1;
        static constexpr Index kGroups[] = {8, 4, 4, 4, 12};
        Index p = s;
        bool uuid = true;
        for (int g = 0; g < 5 && uuid; ++g) {
            if (g > 0) {
                if (p < n_ && t_[p] == '-') {
                    ++p;
                } else {
                    uuid = false;
                    break;
                }
            }
            if (!hex_run(p, kGroups[g])) uuid = false;
            p += kGroups[g];
        }
        if (uuid && !id_edge(p)) return p;
        if (hex_run(s, 32) && !id_edge(s + 32)) return s + 32;
        return -1;
    }

    // A replacement wholly inside a generated id stays. An id starts only where no letter, digit,
    // "_" or "-" stands before it, and holds only hex digits and dashes: so the one id that can hold
    // a replacement starts where the run of such characters holding the replacement's start begins,
    // no further back than an id is long (36). Each replacement is looked at there alone.
    void keep_generated_ids(std::vector<Replacement>& found) const {
        constexpr Index kLongestId = 36;
        size_t kept = 0;
        for (const Replacement& r : found) {
            Index start = r.start;
            while (start > 0 && r.start - start < kLongestId && id_edge(start - 1)) --start;
            const Index end = hex(t_[start]) ? generated_id_at(start) : -1;
            const bool inside = end >= 0 && r.end <= end;
            if (!inside) found[kept++] = r;
        }
        found.resize(kept);
    }

    const Char* t_;
    Index n_;
    Index email_run_end_ = 0;
    Index email_end_ = -1;
};

template <typename Char>
std::vector<Replacement> personal_data(const Char* t, Index n) {
    return PiiScan<Char>(t, n).run();
}

// The text with its URL secrets, then its personal data, masked into `out`, each family
// found in one scan; false (and `out` untouched) when nothing is replaced.
template <typename Char>
bool mask_text(const Char* t, Index n, std::u32string& out) {
    bool url_possible, pii_possible;
    quick_look(t, n, url_possible, pii_possible);
    std::u32string url_masked;
    const bool url_found = url_possible && mask_url_secrets(t, n, url_masked);
    if (!url_found && !pii_possible) return false;
    auto with_personal_data = [&out](const auto* chars, Index length, bool found_before) {
        const std::vector<Replacement> found = personal_data(chars, length);
        if (found.empty() && !found_before) return false;
        out.clear();
        out.reserve(static_cast<size_t>(length));
        Index copied = 0;
        for (const Replacement& r : found) {
            out.append(chars + copied, chars + r.start);
            out.append(r.tag.begin(), r.tag.end());
            copied = r.end;
        }
        out.append(chars + copied, chars + length);
        return true;
    };
    if (url_found) return with_personal_data(url_masked.data(), static_cast<Index>(url_masked.size()), true);
    return with_personal_data(t, n, false);
}

}  // namespace masking
