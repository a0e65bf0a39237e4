// Masking of secrets and personal data in a text, as the log line writes it.
//
// Two steps, each a scan from left to right over the text's code points:
//  1. Secrets: the user part of a URL ("://user:password@" becomes "://***@"), the
//     value of a query key that names a credential ("?api_key=K" becomes
//     "?api_key=***"), the value of an authorization or API-key header written as
//     text ("Authorization: Bearer ***"), the values of a cookie header's cookies
//     ("Cookie: a=***; session=***"), the values in cookie objects' text forms
//     ("<Cookie sid=*** for example.com/>", "Cookie(version=0, name='sid', value='***', ...)",
//     "<Morsel: sid=***; Path=/>", "<SimpleCookie: sid='***'>"), the value after any other name
//     that says credential ("password='***'", "'client_secret': '***'", "X-Auth-Token: ***", an option's
//     "--api-key ***", "token: Bearer ***"), the value of a record pairing such a name with it
//     ("{'name': 'DB_PASSWORD', 'value': '***'}"), a token after "Bearer"/"Basic" and a provider's key ("sk-***").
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
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <algorithm>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
constexpr std::string_view kCard = "[CARD]";
constexpr std::string_view kSsn = "[SSN]";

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
// a digit before a dot (tax number) or "08", "62", "+1", "+44" or three digits before "-" or ")" (phone). Most texts, ids
// among them, are settled here in one pass.
//
// The secrets step also looks at word starts (a header's name, an authorization scheme) when
// the text holds a piece of one, in any case: "izat" (authorization), "-key", "_key" or "ikey"
// (api-key, x-api-key, apikey), "okie" (cookie, set-cookie), "bearer", "basic", "negotiate", "digest", "ntlm" or
// "token" and a blank ("Token T").
// (The plain-Python masker looks for "arer", "asic", "otiat" and "gest": a wider net that finds every text this one finds; both give the
// same result.)

// Whether a piece of a header's name or scheme may stand in the text, found from its rarest letter
// ("z", "k", "b", "g", "m"). Characters are compared by their low byte with the 0x20 bit set, so every piece
// is found in any case ("_" reads as 0x7f); what else reads as a piece (a character of another
// script, a control character) only costs a closer look.
template <typename Char>
inline std::uint32_t folded(const Char* t, Index i, Index n) {
    return i >= 0 && i < n ? (static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[i])) | 0x20u) : 0u;
}

template <typename Char>
bool word_rule_piece_at(const Char* t, Index j, Index n) {
    switch (folded(t, j, n)) {
        case 'z':  // authori[z]ation
            return folded(t, j - 1, n) == 'i' && folded(t, j + 1, n) == 'a' && folded(t, j + 2, n) == 't';
        case 'k': {  // [-_i]key, co[o]kie, to[k]en and a blank or a tab (read as ')')
            const std::uint32_t before = folded(t, j - 1, n), next = folded(t, j + 1, n);
            return ((before == '-' || before == 0x7f || before == 'i') && next == 'e' && folded(t, j + 2, n) == 'y') ||
                   (before == 'o' && next == 'i' && folded(t, j + 2, n) == 'e') ||
                   (before == 'o' && folded(t, j - 2, n) == 't' && next == 'e' && folded(t, j + 2, n) == 'n' &&
                    (folded(t, j + 3, n) == ' ' || folded(t, j + 3, n) == ')'));
        }
        case 'b':  // bearer, basic
            return (folded(t, j + 1, n) == 'e' && folded(t, j + 2, n) == 'a' && folded(t, j + 3, n) == 'r' &&
                    folded(t, j + 4, n) == 'e' && folded(t, j + 5, n) == 'r') ||
                   (folded(t, j + 1, n) == 'a' && folded(t, j + 2, n) == 's' && folded(t, j + 3, n) == 'i' &&
                    folded(t, j + 4, n) == 'c');
        case 'g':  // ne[g]otiate, di[g]est
            return (folded(t, j + 1, n) == 'o' && folded(t, j + 2, n) == 't' && folded(t, j + 3, n) == 'i' &&
                    folded(t, j + 4, n) == 'a' && folded(t, j + 5, n) == 't') ||
                   (folded(t, j - 1, n) == 'i' && folded(t, j + 1, n) == 'e' && folded(t, j + 2, n) == 's' &&
                    folded(t, j + 3, n) == 't');
        case 'm':  // ntl[m]
            return folded(t, j - 3, n) == 'n' && folded(t, j - 2, n) == 't' && folded(t, j - 1, n) == 'l';
        default:
            return false;
    }
}

// Whether any byte of a word of eight is `byte` (it may say yes wrongly, never no wrongly).
inline bool holds_byte(std::uint64_t word, unsigned char byte) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const std::uint64_t v = word ^ (kOnes * byte);
    return ((v - kOnes) & ~v & kHighs) != 0;
}

template <typename Char>
bool word_rule_possible(const Char* t, Index n) {
    // A credential's name before its value: ":", "=" or "," stands after it, or it is an option ("-" where a
    // word starts) whose value follows after blanks.
    for (Index i = 0; i < n; ++i) {
        const char32_t c = t[i];
        if (c == ':' || c == '=' || c == ',') return true;
        if (c == '-' && (i == 0 || !(word(t[i - 1]) || t[i - 1] == '-')) && i + 1 < n &&
            (word(t[i + 1]) || t[i + 1] == '-')) {
            return true;
        }
    }
    Index j = 0;
    if constexpr (sizeof(Char) == 1) {
        // Eight characters at a time: only a word holding one of the rare letters is looked at closely.
        for (; j + 8 <= n; j += 8) {
            std::uint64_t word;
            std::memcpy(&word, t + j, 8);
            word |= 0x2020202020202020ull;
            if (holds_byte(word, 'z') | holds_byte(word, 'k') | holds_byte(word, 'b') | holds_byte(word, 'g') |
                holds_byte(word, 'm')) {
                for (Index i = j; i < j + 8; ++i) {
                    const std::uint32_t c = static_cast<std::uint32_t>(t[i]) | 0x20u;
                    if ((c == 'z' || c == 'k' || c == 'b' || c == 'g' || c == 'm') && word_rule_piece_at(t, i, n)) {
                        return true;
                    }
                }
            }
        }
    }
    for (; j < n; ++j) {
        const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[j])) | 0x20u;
        if ((c == 'z' || c == 'k' || c == 'b' || c == 'g' || c == 'm') && word_rule_piece_at(t, j, n)) return true;
    }
    return false;
}

// A character that may stand between a card number's groups (or a social security number's).
inline bool card_separator(char32_t c) { return c == ' ' || c == '-' || c == '+' || c == 0xA0; }

// The query delimiter percent-encoded at `i` ("%3F", "%26", "%23", "%3D": "?", "&", "#", "=" of a URL written as a
// parameter's value, "?next=http%3A%2F%2Fx%2Fcb%3Fcode%3DC"), or 0.
template <typename Char>
char32_t encoded_delimiter(const Char* t, Index i, Index n) {
    if (!(i + 2 < n && t[i] == '%')) return 0;
    const char32_t high = t[i + 1], low = t[i + 2] | 0x20;
    if (high == '3') return low == 'f' ? '?' : low == 'd' ? '=' : 0;
    if (high == '2') return low == '6' ? '&' : low == '3' ? '#' : 0;
    return 0;
}

// Where the two digits of a byte percent-encoded at `i` stand when its "%" may be written "%25" any number of times
// ("%3F"; "%253F" as an HTTP client's request line writes a query holding an encoded URL; "%25253F" as each redirect
// quoting it again writes it): after every "25"; its depth (1 once, 2 twice...) in `depth`. -1 for no "%" there.
template <typename Char>
Index encoded_digits(const Char* t, Index i, Index n, Index& depth) {
    if (!(i < n && t[i] == '%')) return -1;
    Index h = i + 1;
    depth = 1;
    while (h + 1 < n && t[h] == '2' && t[h + 1] == '5') {
        h += 2;
        ++depth;
    }
    return h + 1 < n ? h : -1;
}

// Where the "%" of a byte percent-encoded at any depth (see encoded_digits) whose digits are `high` and `low` (any
// case) ending at `q` stands; its depth in `depth`. -1 for none.
template <typename Char>
Index encoded_start_before(const Char* t, Index q, char32_t high, char32_t low, Index& depth) {
    if (q < 3 || t[q - 2] != high || (t[q - 1] | 0x20) != low) return -1;
    Index h = q - 2;
    depth = 1;
    while (h >= 3 && t[h - 2] == '2' && t[h - 1] == '5') {
        h -= 2;
        ++depth;
    }
    return t[h - 1] == '%' ? h - 1 : -1;
}

// The character percent-encoded at `i` at any depth (see encoded_digits: "%3F", `length` 3; "%253F", `length` 5...),
// among "?", "&", "#", "=", ";" and "/"; 0 for none.
template <typename Char>
char32_t encoded_char(const Char* t, Index i, Index n, Index& length) {
    Index depth = 0;
    const Index h = encoded_digits(t, i, n, depth);
    if (h < 0) return 0;
    length = h + 2 - i;
    const char32_t high = t[h], low = t[h + 1] | 0x20;
    if (high == '3') return low == 'f' ? '?' : low == 'd' ? '=' : low == 'b' ? ';' : 0;
    if (high == '2') return low == '6' ? '&' : low == '3' ? '#' : low == 'f' ? '/' : 0;
    return 0;
}

// The character percent-encoded at any depth that ends at `p` (see encoded_char), its length in `length`; 0 for none.
template <typename Char>
char32_t encoded_char_before(const Char* t, Index p, Index n, Index& length) {
    // "25" is no such character but the "%" of a deeper one: read back from it, a long run of them would be read
    // again at each of its positions.
    if (p < 3 || (t[p - 2] == '2' && t[p - 1] == '5')) return 0;
    Index depth = 0;
    const Index start = encoded_start_before(t, p, t[p - 2], t[p - 1] | 0x20, depth);
    if (start < 0) return 0;
    const char32_t c = encoded_char(t, start, n, length);
    return c != 0 && length == p - start ? c : 0;
}

// Whether t[i] is the "/" opening a server's request target: an HTTP method (a whole word, in any case) and blanks or
// tabs stand right before it ('"GET /path?<key> HTTP/1.1"'), as the request line writes the path alone.
template <typename Char>
bool request_target_at(const Char* t, Index i) {
    static constexpr std::u32string_view kMethods[] = {U"GET", U"POST", U"PUT", U"DELETE", U"PATCH", U"HEAD", U"OPTIONS"};
    auto blank = [](char32_t c) { return c == ' ' || c == '\t'; };
    if (t[i] != '/' || i < 1 || !blank(t[i - 1])) return false;
    Index gap = i - 1;
    while (gap > 0 && blank(t[gap - 1])) --gap;  // each "/" looks back over its own blanks: linear
    for (const std::u32string_view m : kMethods) {
        const Index len = static_cast<Index>(m.size());
        if (gap < len) continue;
        const Index start = gap - len;
        bool same = true;
        for (Index k = 0; k < len && same; ++k) {
            same = (static_cast<char32_t>(t[start + k]) | 0x20) == (m[static_cast<size_t>(k)] | 0x20);
        }
        if (!same) continue;
        if (start == 0) return true;
        const char32_t before = static_cast<char32_t>(t[start - 1]);
        if (!(alpha(before) || digit(before) || before == '_')) return true;
    }
    return false;
}

template <typename Char>
void quick_look(const Char* t, Index n, bool& url_possible, bool& pii_possible) {
    bool at = false, eq = false, digit_dot = false, phone_start = false, key_start = false, grouped = false;
    Index run = 0, longest_run = 0;
    char32_t previous = 0;
    for (Index i = 0; i < n; ++i) {
        const char32_t c = t[i];
        if (digit(c)) {
            ++run;
            phone_start |= (previous == '0' && c == '8') || (previous == '6' && c == '2') ||
                           (previous == '+' && (c == '1' || c == '4'));  // "+1", "+44"
        } else {
            // The end of a card number's second group ("4111 1111 ", "3782-822463-") or a social security
            // number's ("078-05-"): a separator after 4, 6 or 2 digits, another before them, and digits.
            grouped |= card_separator(c) && (run == 4 || run == 6 || run == 2) && i >= run + 3 &&
                       card_separator(t[i - run - 1]) && digit(t[i - run - 2]) && digit(t[i - run - 3]);
            grouped |= c == '%' && run >= 4;  // a card's separator written "%20" or "%C2%A0"
            grouped |= (c == '-' || c == ')') && run == 3;  // a North American phone's area code
            longest_run = run > longest_run ? run : longest_run;
            run = 0;
            at |= c == '@' || (c == '%' && i + 2 < n && t[i + 1] == '4' && t[i + 2] == '0');  // "%40": an encoded "@"
            eq |= c == '=' || (c == '%' && encoded_delimiter(t, i, n) == '=');
            // An "@" or "=" encoded twice or deeper ("%2540", "%25252540").
            if (Index depth = 0, h = encoded_digits(t, i, n, depth); c == '%' && h > i + 1) {
                at |= t[h] == '4' && t[h + 1] == '0';
                eq |= t[h] == '3' && (t[h + 1] | 0x20) == 'd';
            }
            digit_dot |= c == '.' && digit(previous);
            key_start |= c == '-' && previous == 'k' && i >= 2 && t[i - 2] == 's';  // a provider's key
            key_start |= c == 'B' && previous == '-' && i >= 5 && t[i - 5] == '-';  // a private key's "-----BEGIN"
            key_start |= c == '/' && request_target_at(t, i);  // a bare query piece of a server's request line
            // A bare query piece of a URL quoted as a query's value ("https%3A%2F%2Fh%2Fv1%3F<key>"): its ":" encoded.
            if (Index depth = 0, h = encoded_digits(t, i, n, depth); h >= 0) key_start |= t[h] == '3' && (t[h + 1] | 0x20) == 'a';
        }
        previous = c;
    }
    longest_run = run > longest_run ? run : longest_run;
    url_possible = at || eq || key_start || word_rule_possible(t, n);
    pii_possible = at || digit_dot || phone_start || grouped || longest_run >= 16;
}

// ---- step 1: URL secrets ---------------------------------------------------
// The rules of the plain-Python URL masker (qorv_core.url_secrets), scanned the
// same way: once from left to right, each rule tried where it can start, the scan
// going on after what it replaced (after the last value of a cookie header or a cookie object,
// masked or kept).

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

// Whether an "&" JSON wrote as "\u0026" (where its writer escapes HTML's characters) starts at `i`: a query key
// follows it, and a query's value ends before it.
template <typename Char>
bool json_escaped_ampersand(const Char* t, Index i, Index n) {
    return i >= 0 && i + 6 <= n && t[i] == '\\' && (t[i + 1] == 'u' || t[i + 1] == 'U') && t[i + 2] == '0' && t[i + 3] == '0' &&
           t[i + 4] == '2' && t[i + 5] == '6';
}

// Whether a "\u0026" at `i` opens a query key holding a piece of a credential's or a sign-in's word before its "="
// ("\u0026token=T"): the query rule reads that key, as after a raw "&", and its "u" starts no word.
template <typename Char>
bool json_escaped_ampersand_key(const Char* t, Index i, Index n) {
    if (!json_escaped_ampersand(t, i, n)) return false;
    Index q = i + 6;
    while (q < n && query_key(t[q])) ++q;
    if (q >= n || t[q] != '=') return false;
    static constexpr std::string_view kPieces[] = {"%",    "key",    "tok",    "bearer", "jwt",       "secret", "pass",
                                                   "pw",   "auth",   "sig",    "cred",   "session",   "code",   "sid",
                                                   "ticket", "assertion", "saml", "otp", "verif"};
    for (Index k = i + 6; k < q; ++k) {
        for (std::string_view piece : kPieces) {
            const Index size = static_cast<Index>(piece.size());
            if (k + size > q) continue;
            Index j = 0;
            while (j < size && lower(t[k + j]) == static_cast<char32_t>(piece[static_cast<size_t>(j)])) ++j;
            if (j == size) return true;
        }
    }
    return false;
}

constexpr std::string_view kCredentialWords[] = {
    "key",    "apikey",        "accesskey", "secretkey",   "privatekey", "masterkey",     "token",
    "accesstoken", "refreshtoken", "idtoken", "authtoken", "apitoken", "sessiontoken", "bearer",
    "jwt",    "secret",        "clientsecret", "password", "passwd",     "pass",          "passphrase",
    "pwd",    "pw",            "auth",      "authorization", "sig",      "signature",     "credential",
    "credentials", "session",  "sessionid", "passkey",
    // a one-time code, a passcode, a PKCE or OAuth verifier: each signs in once
    "otp",    "totp",          "passcode",  "codeverifier", "pkceverifier", "oauthverifier", "verificationcode",
};

// Credential words of two words that say nothing of a credential alone ("code_verifier", "verificationCode"; not
// "code" or "verifier"): a name's two words making one are read as that one word.
constexpr std::string_view kJoinedWords[] = {"codeverifier", "pkceverifier", "oauthverifier", "verificationcode"};

inline int hex_value(char32_t c) {
    if (digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// A credential word at the end of a longer word names a credential too ("PGPASSWORD", "--pgpassword",
// "csrftoken"): only the long words, which end no ordinary word ("monkey", "bypass" and "compass" stay).
constexpr std::string_view kGluedWords[] = {"password", "passwd", "passphrase", "secret", "token", "apikey"};

// Whether a word (lower-case) says credential. Digits glued to its end leave it one ("key2", "password1": a second
// key's name says so as the first's does).
inline bool credential_word(std::string_view word) {
    while (!word.empty() && digit(word.back())) word.remove_suffix(1);
    if (word.empty()) return false;
    for (std::string_view w : kCredentialWords) {
        if (word == w) return true;
    }
    for (std::string_view w : kGluedWords) {
        if (word.size() > w.size() && word.substr(word.size() - w.size()) == w) return true;
    }
    return false;
}

// Whether a key names a credential: one of its words is a credential word. Percent-encoded
// letters and digits count as themselves, any other character separates words, and a word
// also ends where a lower-case letter is followed by an upper-case one ("apiKey").
template <typename Char>
bool names_credential(const Char* t, Index start, Index end) {
    std::string word, before;  // `before`: the word before `word`, for kJoinedWords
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
            if (!word.empty()) {
                if (std::find(std::begin(kJoinedWords), std::end(kJoinedWords), before + word) != std::end(kJoinedWords)) {
                    return true;
                }
                before = std::move(word);
            }
            word.clear();
        }
        if (c != 0) word.push_back(static_cast<char>(lower(c)));
        previous = static_cast<char>(c);
    }
    return false;
}

// A URL's path parameters naming a session (";jsessionid=S"), in lower case.
constexpr std::string_view kSessionParameters[] = {"jsessionid", "phpsessid", "sid", "sessionid", "session"};
// Keys whose value signs in where it stands in a URL's query or fragment only (beside the session's ids): an
// authorization code, an assertion, a ticket ("?code=C"; "error code=5" and '{"code": 404}' stay).
constexpr std::string_view kSignInQueryKeys[] = {"code", "client_assertion", "samlresponse", "samlart", "ticket"};

// Whether t[start, end) is one of `names` (lower case), in any case.
template <typename Char, std::size_t N>
bool named_among(const Char* t, Index start, Index end, const std::string_view (&names)[N]) {
    for (std::string_view name : names) {
        if (static_cast<std::size_t>(end - start) != name.size()) continue;
        Index i = start;
        while (i < end && lower(t[i]) == static_cast<char32_t>(name[i - start])) ++i;
        if (i == end) return true;
    }
    return false;
}

// Whether a query's key t[start, end) names what its value must not be shown: a credential, a session, a sign-in.
template <typename Char>
bool query_secret_key(const Char* t, Index start, Index end) {
    return names_credential(t, start, end) || named_among(t, start, end, kSessionParameters) ||
           named_among(t, start, end, kSignInQueryKeys);
}

// Where the escape of an "&" ending at `e` starts, or -1: "amp;" in any case, or its number, decimal or hex, with any
// leading zeros, its ";" written or not ("#38;", "#038", "#x26;").
template <typename Char>
Index ampersand_layer_start(const Char* t, Index e) {
    if (e >= 4 && t[e - 1] == ';' && lower(t[e - 2]) == 'p' && lower(t[e - 3]) == 'm' && lower(t[e - 4]) == 'a') return e - 4;
    const Index end = e >= 1 && t[e - 1] == ';' ? e - 1 : e;
    if (end < 3) return -1;
    const bool hex = t[end - 1] == '6' && t[end - 2] == '2';
    if (!hex && !(t[end - 1] == '8' && t[end - 2] == '3')) return -1;
    Index k = end - 3;
    while (k >= 0 && t[k] == '0') --k;
    if (hex) {
        if (k < 0 || (t[k] != 'x' && t[k] != 'X')) return -1;
        --k;
    }
    return k >= 0 && t[k] == '#' ? k : -1;
}

// Where one layer of an "&"'s escape written at `i` ends ("amp;", "#38;", "#038", "#x26;"), or -1.
template <typename Char>
Index ampersand_layer_end(const Char* t, Index i, Index n) {
    if (i + 4 <= n && lower(t[i]) == 'a' && lower(t[i + 1]) == 'm' && lower(t[i + 2]) == 'p' && t[i + 3] == ';') return i + 4;
    if (i >= n || t[i] != '#') return -1;
    Index k = i + 1;
    const bool hex = k < n && (t[k] == 'x' || t[k] == 'X');
    if (hex) ++k;
    while (k < n && t[k] == '0') ++k;
    if (k + 2 > n || t[k] != (hex ? '2' : '3') || t[k + 1] != (hex ? '6' : '8')) return -1;
    k += 2;
    return k < n && t[k] == ';' ? k + 1 : k;
}

// Whether an "&" as HTML writes it ends at `p`, a query key following it: an "&" (or JSON's "\u0026") and one or
// more layers of its escape, each "amp;" or its number ("&amp;", "&#38code=C", "&amp;amp;", "&#38;#x26;amp;",
// "\u0026#0038;"), or two or more layers from an "amp;" whose own "&" is lost ("amp;amp;"), where no number's digit
// stands before it. One walk back over the layers.
template <typename Char>
bool html_escaped_ampersand(const Char* t, Index p) {
    Index s = p;
    for (Index layer = ampersand_layer_start(t, s); layer >= 0; layer = ampersand_layer_start(t, s)) s = layer;
    if (s == p) return false;
    if ((s >= 1 && t[s - 1] == '&') || json_escaped_ampersand(t, s - 6, s)) return true;
    return p - s > 4 && lower(t[s]) == 'a' && !(s >= 1 && digit(t[s - 1])) && !(s >= 2 && t[s - 1] == ';' && digit(t[s - 2]));
}

struct WordSpan {
    Index start;
    Index end;
};

// Where the last word of t[start, end) lies: separators at its end skipped, and a word also starting where a
// lower-case letter is followed by an upper-case one ("apiKey" ends in "Key"). Empty when t[start, end) holds none.
template <typename Char>
WordSpan last_word_span(const Char* t, Index start, Index end) {
    Index word_end = end;
    while (word_end > start && !alpha(t[word_end - 1]) && !digit(t[word_end - 1])) --word_end;
    Index word_start = word_end;
    while (word_start > start && (alpha(t[word_start - 1]) || digit(t[word_start - 1]))) {
        if (t[word_start - 1] >= 'A' && t[word_start - 1] <= 'Z' && word_start - 1 > start &&
            t[word_start - 2] >= 'a' && t[word_start - 2] <= 'z') {
            --word_start;
            break;
        }
        --word_start;
    }
    return {word_start, word_end};
}

// The last word of t[start, end) (see last_word_span), lower-cased.
template <typename Char>
std::string last_word(const Char* t, Index start, Index end) {
    const WordSpan span = last_word_span(t, start, end);
    std::string word;
    for (Index i = span.start; i < span.end; ++i) word.push_back(static_cast<char>(lower(t[i])));
    return word;
}

// Words that say which of several credentials a name means, not what it holds: an environment, a role, a state
// ("API_KEY_PROD", "DB_PASSWORD_PRIMARY", "TOKEN_OLD", "password_value").
constexpr std::string_view kQualifierWords[] = {
    "prod",    "production", "live",    "test", "dev",  "staging", "stage",   "new",  "old",  "primary",
    "secondary", "backup",   "value",   "main", "default", "local", "current", "next", "prev",
};

// Whether a word (lower-case) of a name qualifies the word before it: a number ("2"), a version ("v2") or a word
// of kQualifierWords.
inline bool qualifier_word(std::string_view word) {
    if (word.empty()) return false;
    std::string_view digits = word[0] == 'v' ? word.substr(1) : word;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return digit(c); })) return true;
    for (std::string_view w : kQualifierWords) {
        if (word == w) return true;
    }
    return false;
}

// Words that, before a final "key", name a key of data, no credential ("sort_key", "pageKey", "primary_key"): under
// these a short number stays readable. Any other word before "key" ("secret_key", "totp_key", "passkey"), or none,
// may name a credential.
constexpr std::string_view kDataKeyWords[] = {
    "sort", "page", "cache", "primary", "foreign", "partition", "range", "group", "order",
    "index", "lookup", "row", "map", "dict", "shard", "composite", "unique",
};

// Words that, ending a name holding a credential word, say it names something else than the credential: its id,
// hash, count, file, type, time to live, whether it is required ("password_hash", "TOKEN_COUNT", "API_KEY_FILE",
// "token_type", "TOKEN_EXPIRES_AT", "api_key_required", "input_token_details").
constexpr std::string_view kOtherThingWords[] = {
    // what refers to it or tells it apart
    "id", "ids", "uuid", "guid", "arn", "ref", "refs", "name", "names", "label", "alias", "user", "username",
    "issuer", "audience", "scope", "scopes", "identifier", "resource", "origin",
    // what it is, what is known of it
    "type", "types", "kind", "format", "encoding", "algorithm", "algo", "alg", "method", "mode", "scheme",
    "version", "schema", "hint", "help", "description", "desc", "message", "msg", "error", "errors", "status",
    "state", "details", "detail", "metadata", "stats", "metrics", "usage", "count", "counts", "counter", "total",
    "num", "size", "length", "len", "bits", "strength", "limit", "limits", "max", "min", "budget", "quota",
    "rate", "cost", "threshold", "index", "idx", "offset", "position", "pos", "logprob", "logprobs", "prob",
    "probs", "embedding", "embeddings", "estimate", "ratio", "number", "counting", "chunk", "mapping",
    "hash", "hashes", "hashed", "digest", "fingerprint", "checksum",
    // where it is kept, read or sent
    "file", "files", "filename", "filepath", "path", "paths", "dir", "directory", "folder", "url", "urls", "uri",
    "endpoint", "host", "hostname", "port", "server", "location", "env", "var", "vars", "field", "fields",
    "header", "headers", "param", "params", "parameter", "arg", "args", "option", "options", "flag", "column",
    "attribute", "attr", "prefix", "suffix", "pattern", "regex", "template", "placeholder", "prompt", "source",
    "provider", "backend", "store", "storage", "manager", "handler", "callback", "fn", "func", "function",
    "factory", "class", "validator", "validation", "policy", "rule", "rules", "mount",
    // when
    "ttl", "expires", "expiry", "expiration", "exp", "lifetime", "timeout", "age", "duration", "interval",
    "period", "window", "time", "timestamp", "date", "seconds", "secs", "minutes", "hours", "days", "created",
    "updated", "at", "in", "until", "since", "after", "before", "ms", "reset", "rotation",
    // whether it is there
    "required", "enabled", "disabled", "configured", "set", "present", "missing", "provided", "exists", "valid",
    "invalid", "expired", "optional", "allowed", "needed", "supported", "revoked", "changed", "refreshed",
    // what it is read from, what measures or shows it without it ("--password-stdin", "token_bucket",
    // "api_key_last4": the digits a masked form shows)
    "stdin", "bucket", "estimator", "last", "last4",
    // a key of a keyboard ("on_key_press")
    "press", "pressed", "down", "up", "event", "events", "binding", "bindings",
};

// Words after which the rest of a name says what the words before it are for: "TOKEN_COUNT_PER_REQUEST" names a
// count, "SECRET_FOR_USER_ID" a secret.
constexpr std::string_view kPrepositions[] = {"per", "for", "by", "from", "of"};

// Credential words that say credential only ending a name (qualifiers after them or not): before other words they
// name other things as often ("pass_rate", "session_timeout", "auth_method", "sig_figs", "jwt_algorithm").
constexpr std::string_view kEndingOnlyWords[] = {"session", "auth", "sig", "signature", "bearer", "jwt"};

// Short credential words that say credential before other words only after a word of their own: "DB_PASS_FALLBACK",
// "MYSQL_PWD_READONLY", but not "pass_rate" or "pwd_dir".
constexpr std::string_view kAfterAWord[] = {"pass", "pwd", "pw"};

// Words before "key" that say it is no secret ("public_key", "publishableKey").
constexpr std::string_view kPublicKeyWords[] = {"public", "publishable"};

// Words of kOtherThingWords that, right after a credential word, still hold it: a key file's contents are the key
// ("KEY_FILE_CONTENTS"). Any other such word names a thing of the credential's, not the credential
// ("SECRET_MANAGER_PROJECT", "token_limit_reached", "password_strength_meter").
constexpr std::string_view kHolderWords[] = {"file", "files"};

// Qualifiers that, after a bare "key" or "pass", name data: a pair's value ("key_value"), a test that passes
// ("pass_test").
constexpr std::string_view kBareWordData[] = {"value", "test"};

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

inline std::string_view without_digits(std::string_view word) {
    while (!word.empty() && digit(word.back())) word.remove_suffix(1);
    return word;
}

// Whether the word at `i` of `words`, followed by other words, says credential: a credential word of its own,
// "key" after a word that is no key of data's ("API_KEY_FALLBACK", "STRIPE_KEY_READONLY"; not "KeyError",
// "sort_key_func"), a word of kAfterAWord after any word, no word of kEndingOnlyWords.
inline bool credential_before(const std::vector<std::string>& words, size_t i) {
    const std::string_view word = without_digits(words[i]);
    const std::string_view following = words[i + 1];
    if (one_of(following, kOtherThingWords) && !one_of(following, kHolderWords)) return false;
    if (word == "key") return i > 0 && !one_of(words[i - 1], kDataKeyWords) && !one_of(words[i - 1], kPublicKeyWords);
    if (one_of(word, kAfterAWord)) return i > 0;
    return !one_of(word, kEndingOnlyWords) && credential_word(word);
}

// Whether the word ending the first `end` words is the plural of a credential word that holds credentials
// ("passwords", "secrets", "apiKeys", "api_keys", "access_tokens"): "keys" and "tokens" only after a word that makes
// one with them ("api" + "key"), so that "max_tokens", "input_tokens" and "sort_keys" stay.
inline bool plural_credential(const std::vector<std::string>& words, size_t end) {
    const std::string_view last = words[end - 1];
    if (last.empty() || last.back() != 's') return false;
    const std::string_view singular = last.substr(0, last.size() - 1);
    if (singular == "key" || singular == "token") {
        return end > 1 && one_of(words[end - 2] + std::string(singular), kCredentialWords);
    }
    return one_of(singular, kCredentialWords) && !one_of(singular, kEndingOnlyWords) && !one_of(singular, kAfterAWord);
}

// How many of the first `end` words stand before the qualifiers ending them.
inline size_t without_qualifiers(const std::vector<std::string>& words, size_t end) {
    while (end > 0 && qualifier_word(words[end - 1])) --end;
    return end;
}

// Whether a name says that its value is a credential. The one rule for credential names wherever a name meets its
// value: in text, in mappings, in lists of pairs. Words are cut as above, percent escapes aside. Qualifiers ending
// the name (a number, a version, an environment, a role: "API_KEY_2", "--token-2", "GITHUB_TOKEN_V2",
// "API_KEY_PROD_V2") leave the words before them to decide; a name of qualifiers alone is none. Then:
// - a name ending in a credential word or "cookie" is one ("client_secret", "X-Auth-Token", "Set-Cookie"), but for
//   a bare "key" or "pass" followed by "value" or "test" ("key_value", "pass_test");
// - otherwise the words before a preposition decide, if one stands in it ("token_count_per_request",
//   "SECRET_FOR_USER_ID"); a name whose last word names something else (kOtherThingWords: "password_hash",
//   "token_count", "session_id", "KeyError", "API_KEY_FILE") is none;
// - any other name of one identifier's characters (letters, digits, "_", "-", ".") holding a credential word before
//   its last word is one, whatever that word says of it ("API_KEY_FALLBACK", "TOKEN_READONLY",
//   "password_confirmation", "SECRET_KEY_BASE"), but for the words of kEndingOnlyWords and a bare "key" or "pass"
//   ("pass_rate", "session_timeout", "key_func"); prose ("token expired") and a name written with its value
//   ("--password=P") are none.
template <typename Char>
bool is_credential_name(const Char* t, Index start, Index end) {
    // Most names hold no credential word at all: settled by one pass from the end, which reads each word once.
    bool any = false;
    std::string following;
    for (WordSpan span = last_word_span(t, start, end); span.start < span.end && !any;
         span = last_word_span(t, start, span.start)) {
        std::string word = last_word(t, span.start, span.end);
        any = credential_word(word) || word == "cookie" || one_of(word + following, kJoinedWords) ||
              (word.size() > 1 && word.back() == 's' && credential_word(std::string_view(word).substr(0, word.size() - 1)));
        following = std::move(word);
    }
    if (!any) return false;
    std::vector<std::string> words;
    for (WordSpan span = last_word_span(t, start, end); span.start < span.end;
         span = last_word_span(t, start, span.start)) {
        std::string word = last_word(t, span.start, span.end);
        if (!words.empty() && one_of(word + words.back(), kJoinedWords)) {
            words.back() = word + words.back();
        } else {
            words.push_back(std::move(word));
        }
    }
    std::reverse(words.begin(), words.end());
    size_t count = without_qualifiers(words, words.size());
    if (count == 0) return false;
    std::string_view last = words[count - 1];
    if (credential_word(last) || last == "cookie") {
        if (without_digits(last) == "key" && count > 1 && one_of(words[count - 2], kPublicKeyWords)) return false;
        const bool bare = count == 1 && (without_digits(last) == "key" || without_digits(last) == "pass");
        return !(bare && std::any_of(words.begin() + 1, words.end(),
                                     [](const std::string& w) { return one_of(w, kBareWordData); }));
    }
    if (plural_credential(words, count)) return true;
    // Prose or a name written with its value ("token expired", "--password=P"): its last word decides.
    for (Index i = start; i < end; ++i) {
        if (!(alpha(t[i]) || digit(t[i]) || t[i] == '_' || t[i] == '-' || t[i] == '.')) return false;
    }
    for (size_t i = 1; i < count; ++i) {
        if (!one_of(words[i], kPrepositions)) continue;
        count = without_qualifiers(words, i);
        if (count == 0) return false;
        last = words[count - 1];
        if (credential_word(last) || last == "cookie") return true;
        break;
    }
    if (one_of(last, kOtherThingWords)) return false;
    for (size_t i = 0; i + 1 < count; ++i) {
        if (credential_before(words, i)) return true;
    }
    return false;
}

// ---- credentials written as text: headers and authorization schemes ---------------------------
// The rules of the plain-Python masker: an authorization or API-key header's value
// ("Authorization: Bearer T", '"x-api-key": "K"', "('authorization', 'Basic T')"), a cookie
// header's cookie values ("Cookie: a=1; sid=S", "('set-cookie', 'sid=S; Path=/')": the names and
// a set-cookie header's attributes stay), the values in cookie objects' text forms (after a "<",
// or a cookie's repr where a word starts), and a token after "Bearer"/"Basic" in free text when it
// reads as a credential.

struct Span {
    Index start;
    Index end;  // -1: nothing found
};

inline bool header_name_char(char32_t c) { return digit(c) || alpha(c) || c == '_' || c == '-'; }
inline bool quote(char32_t c) { return c == '"' || c == '\''; }
inline bool scheme_gap(char32_t c) { return c == ' ' || c == '\t'; }
inline bool control(char32_t c) { return c < 0x20 || c == 0x7f; }
inline bool token_char(char32_t c) {
    return digit(c) || alpha(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
constexpr Index kMinFreeTextToken = 6;

// Where a quoted text written at `i` opens after its string prefix ("b'P'", "r\"P\"", "rb'P'"): `i` when it has none.
template <typename Char>
Index string_prefix_end(const Char* t, Index i, Index n) {
    for (Index length = 1; length <= 2; ++length) {
        if (i + length >= n || !quote(t[i + length])) continue;
        const char32_t a = lower(t[i]), b = length == 2 ? lower(t[i + 1]) : 0;
        const bool prefix = length == 1 ? (a == 'b' || a == 'r' || a == 'u' || a == 'f')
                                        : ((a == 'b' && b == 'r') || (a == 'r' && b == 'b') || (a == 'f' && b == 'r') ||
                                           (a == 'r' && b == 'f'));
        if (prefix) return i + length;
    }
    return i;
}

template <typename Char, typename Pred>
Index run_end(const Char* t, Index i, Index n, Pred in_run) {
    while (i < n && in_run(t[i])) ++i;
    return i;
}

// Whether t[start, end) spells `word` (lower-case ASCII), in any case.
template <typename Char>
bool spells(const Char* t, Index start, Index end, std::string_view word) {
    if (end - start != static_cast<Index>(word.size())) return false;
    for (Index i = start; i < end; ++i) {
        if (lower(t[i]) != static_cast<char32_t>(word[static_cast<size_t>(i - start)])) return false;
    }
    return true;
}

// Whether t[start, end) is an authorization scheme that is no credential's name, read before ':' as a field's value
// ("header: Basic: T", 'value: Digest: response="R"') as "Bearer:" and "Token:" are.
template <typename Char>
bool scheme_field(const Char* t, Index start, Index end) {
    return spells(t, start, end, "basic") || spells(t, start, end, "digest") || spells(t, start, end, "negotiate") ||
           spells(t, start, end, "ntlm");
}

// Whether t[start, end) is a scheme that may stand before a credential-named key's value ("token: Bearer T",
// "x-auth=NTLM T"): the token after it is the secret, the scheme stays.
template <typename Char>
bool key_scheme(const Char* t, Index start, Index end) {
    return spells(t, start, end, "bearer") || spells(t, start, end, "basic") || spells(t, start, end, "token") ||
           spells(t, start, end, "negotiate") || spells(t, start, end, "ntlm");
}

// Whether a header name t[start, end) is `name` or ends in "-name" ("_" counting as "-").
template <typename Char>
bool header_named(const Char* t, Index start, Index end, std::string_view name) {
    const Index length = static_cast<Index>(name.size());
    if (end - start < length) return false;
    for (Index i = 0; i < length; ++i) {
        char32_t c = lower(t[end - length + i]);
        if (c == '_') c = '-';
        if (c != static_cast<char32_t>(name[static_cast<size_t>(i)])) return false;
    }
    const Index before = end - length - 1;
    return before < start || t[before] == '-' || t[before] == '_';
}

enum class HeaderKind { kNone, kAuthorization, kKey, kSetCookie, kCookie };

template <typename Char>
HeaderKind header_kind(const Char* t, Index start, Index end) {
    const char32_t last = lower(t[end - 1]);  // most words end otherwise: settled here
    if (end - start < 6 || (last != 'n' && last != 'y' && last != 'e')) return HeaderKind::kNone;
    if (header_named(t, start, end, "authorization")) return HeaderKind::kAuthorization;
    if (header_named(t, start, end, "api-key") || header_named(t, start, end, "apikey")) return HeaderKind::kKey;
    if (header_named(t, start, end, "set-cookie")) return HeaderKind::kSetCookie;
    if (header_named(t, start, end, "cookie")) return HeaderKind::kCookie;
    return HeaderKind::kNone;
}

// A cookie's name is an HTTP token: no blank, quote, separator or "=".
inline bool cookie_name_char(char32_t c) {
    return header_name_char(c) || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '*' || c == '+' ||
           c == '.' || c == '^' || c == '`' || c == '|' || c == '~';
}

// Attributes of a set-cookie header: not cookies, their values stay.
template <typename Char>
bool set_cookie_attribute(const Char* t, Index start, Index end) {
    for (std::string_view name : {"path", "domain", "expires", "max-age", "samesite", "secure", "httponly",
                                  "partitioned", "priority"}) {
        if (spells(t, start, end, name)) return true;
    }
    return false;
}

// The quote that opens the value written at `i` (0: none), whether it is escaped with a backslash
// ("\'" in the repr of a text holding both quotes, '\"' in JSON), and where the value starts.
struct Opening {
    char32_t quote;
    bool escaped;
    Index start;
};

template <typename Char>
Opening opening_quote(const Char* t, Index i, Index n) {
    if (i < n && quote(t[i])) return {t[i], false, i + 1};
    if (i + 1 < n && t[i] == '\\' && quote(t[i + 1])) return {t[i + 1], true, i + 2};
    return {0, false, i};
}

// Where a value written inside quotes from `start` ends: at its closing quote (escaped with a
// backslash if the opening one was), a control character or the text's end, and in a cookie list at
// ";". Where the quotes are not escaped, a backslash and the character after it are part of the
// value, and so is a doubled quote ("'it''s'", as YAML writes one); and a quote followed by a letter
// or digit always is: a text nested in another may hold its own escaped quote as "\\'" ("it\\'s"),
// which no single reading tells from a closing quote otherwise.
// Whether the quote at `i` is doubled: the same quote follows it ("it''s", as YAML and SQL write one).
template <typename Char>
bool doubled_quote(const Char* t, Index i, Index n) {
    return quote(t[i]) && i + 1 < n && t[i + 1] == t[i];
}

template <typename Char>
Index quoted_end(const Char* t, Index start, Index n, char32_t closing, bool escaped, bool semicolon_ends) {
    Index end = start;
    while (end < n && !control(t[end]) && !(semicolon_ends && t[end] == ';')) {
        const char32_t c = t[end];
        if (escaped) {
            if (c == '\\' && end + 1 < n && t[end + 1] == closing && closing_quote(t, end + 1, n)) break;
        } else if (c == closing && doubled_quote(t, end, n)) {
            ++end;  // part of the value
        } else if (c == closing && closing_quote(t, end, n)) {
            break;
        } else if (c == '\\' && end + 1 < n && !control(t[end + 1])) {
            ++end;  // an escaped character: part of the value, a quote too
        }
        ++end;
    }
    return end;
}

struct CookieValue {
    Index start;       // of the part masked
    Index shown_end;   // of the part masked
    Index end;         // of the value as written
};

// The cookie value written at `start`, in a header value closed by `closing` (0: unquoted), escaped
// with a backslash or not. It runs to ";" or the header value's end: its closing quote, or in an
// unquoted header value a blank, a closing quote (one followed by neither a letter nor a digit: "it's"
// is one value), "," or a backslash, trailing punctuation left out; there a value may be quoted
// itself ('a="v w"', 'a="v\"w"'), its quotes kept.
template <typename Char>
CookieValue cookie_value(const Char* t, Index start, Index n, char32_t closing, bool escaped) {
    if (closing != 0) {
        const Index end = quoted_end(t, start, n, closing, escaped, true);
        return {start, end, end};
    }
    if (start < n && t[start] == '"') {
        const Index end = quoted_end(t, start + 1, n, U'"', false, true);
        return {start + 1, end, end < n && t[end] == '"' ? end + 1 : end};
    }
    Index end = start;
    while (end < n && !control(t[end]) && t[end] > ' ' && t[end] != ',' && t[end] != ';' && t[end] != '\\' &&
           !closing_quote(t, end, n)) {
        ++end;
    }
    Index shown_end = end;
    while (shown_end > start && trailing_punctuation(t[shown_end - 1])) --shown_end;
    return {start, shown_end, end};
}

// Whether t[i, ...) spells `word` exactly (the text forms of Python objects: case counts).
template <typename Char>
bool written(const Char* t, Index i, Index n, std::string_view word) {
    if (i < 0 || n - i < static_cast<Index>(word.size())) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        if (t[i + static_cast<Index>(k)] != static_cast<char32_t>(word[k])) return false;
    }
    return true;
}

// Of the repr of a text written at `i` ('v', "v", or with its quotes escaped): where its content
// starts and ends, and where the repr ends (at the text's end or a control character if it is cut
// short); `found` false when no repr opens there.
struct QuotedText {
    bool found;
    Index start;
    Index end;
    Index after;
};

template <typename Char>
QuotedText quoted_text(const Char* t, Index i, Index n) {
    const Opening opening = opening_quote(t, i, n);
    if (opening.quote == 0) return {false, 0, 0, 0};
    const Index end = quoted_end(t, opening.start, n, opening.quote, opening.escaped, false);
    const bool closed = end < n && !control(t[end]);
    return {true, opening.start, end, closed ? end + (opening.escaped ? 2 : 1) : end};
}

// A cookie of a cookie jar written as text ends at " for " and its domain (and path), then ">" or
// " />". One search serves every cookie that starts before the end it found (or, when none is left,
// every cookie after): the text is read once.
class JarCookieEnds {
public:
    template <typename Char>
    Index after(const Char* t, Index n, Index position) {
        if (next_ < position) {
            next_ = n;
            for (Index c = position; c + 5 <= n; ++c) {
                if (!written(t, c, n, " for ")) continue;
                Index r = c + 5;
                while (r < n && t[r] > ' ' && t[r] != 0x7f && t[r] != '>') ++r;
                if ((r < n && t[r] == '>') || written(t, r, n, " />")) {
                    next_ = c;
                    break;
                }
            }
        }
        return next_ < n ? next_ : -1;
    }

private:
    Index next_ = -1;
};

// The values of the cookie list written at `i` into `spans`: every cookie's, or of a set-cookie
// header the cookie's and no attribute's. The list opens with a "name=value" pair and runs from
// pair to pair over "; ". Returns where its last value ends (-1: no list here): the scan goes on
// from there, so that the values an attribute keeps are not read again for each header name in them.
template <typename Char>
Index cookie_values(const Char* t, Index i, Index n, char32_t closing, bool escaped, bool set_cookie,
                    std::vector<Span>& spans) {
    Index read = -1;
    for (bool first = true;; first = false) {
        const Index name_end = run_end(t, i, n, [](char32_t c) { return cookie_name_char(c); });
        const bool has_value = name_end < n && t[name_end] == '=';
        if (name_end == i || (first && !has_value)) return read;
        const Index name = i;
        i = name_end;
        if (has_value) {
            const CookieValue value = cookie_value(t, name_end + 1, n, closing, escaped);
            i = read = value.end;
            const bool attribute = set_cookie && !first && set_cookie_attribute(t, name, name_end);
            if (value.shown_end > value.start && !attribute) spans.push_back({value.start, value.shown_end});
        }
        if (!(i < n && t[i] == ';')) return read;
        i = run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); });
    }
}

inline bool pair_gap(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether what stands at `first` is the first item of a list written as a list's item of its own line, as YAML
// writes one ("- [x-api-key, K]").
template <typename Char>
bool opens_item_list(const Char* t, Index first) {
    Index k = first;
    while (k > 0 && scheme_gap(t[k - 1])) --k;
    if (!(k > 0 && t[k - 1] == '[')) return false;
    --k;
    while (k > 0 && scheme_gap(t[k - 1])) --k;
    if (!(k > 0 && t[k - 1] == '-')) return false;
    --k;
    while (k > 0 && scheme_gap(t[k - 1])) --k;
    return k == 0 || t[k - 1] == '\r' || t[k - 1] == '\n';
}

// Whether the name at `start` is the first of a quoted pair, "('name'" or "(b'name'", its quote
// escaped or not ("(\'name\'" in the repr of a text holding both quotes), a list in a list of pairs as JSON
// writes one ('[["x-api-key", "K"]]', '[["a", "1"], ["token", "T"]]'), or a quoted option whose value is the
// next item of a command line ("['--password', 'P']"), or the first item of a list written as a list's item as
// YAML writes one, quoted or not ("- [x-api-key, K]"); a list of names, "['api_key', 'limit']", is not a header.
template <typename Char>
bool inner_list(const Char* t, Index open);

template <typename Char>
bool opens_pair(const Char* t, Index start) {
    if (start < 1 || !quote(t[start - 1])) {
        // Or a list in a list of pairs written without quotes ("[[x-api-key, K]]", as YAML's flow style writes one).
        Index before = start;
        while (before > 0 && scheme_gap(t[before - 1])) --before;
        return opens_item_list(t, start) || (before > 0 && t[before - 1] == '[' && inner_list(t, before - 1));
    }
    if (t[start] == '-' || opens_item_list(t, start - 1)) return true;
    if (start < 2) return false;
    Index before = start - 2;
    if (t[before] == '\\') --before;
    if (before >= 0 && t[before] == 'b') --before;
    while (before >= 0 && pair_gap(t[before])) --before;  // pretty-printed: '[\n  "x-api-key",\n  "K"\n]'
    if (before < 0) return false;
    if (t[before] == '(') return true;
    return t[before] == '[' && inner_list(t, before);
}

// Whether the list opened at `open` stands first in a list, or after another list's "], ".
template <typename Char>
bool inner_list(const Char* t, Index open) {
    Index k = open;
    while (k > 0 && pair_gap(t[k - 1])) --k;
    if (k > 0 && t[k - 1] == '[') return true;
    if (!(k > 0 && t[k - 1] == ',')) return false;
    --k;
    while (k > 0 && pair_gap(t[k - 1])) --k;
    return k > 0 && t[k - 1] == ']';
}

// Where the values in a cookie object's text form written at `start` (after a "<") lie, into
// `spans`; returns where the last one ends (-1: none here):
// - a cookie jar's cookie, "<Cookie sid=S for example.com/>" (or " />"): its value runs to the " for "
//   before the domain, so that a value holding blanks is masked whole; cut short, it ends as an
//   unquoted value does;
// - a morsel, "<Morsel: sid=S; Path=/>": a set-cookie header's value;
// - a cookie mapping, "<SimpleCookie: a='1' sid='S'>": each value a text's repr.
template <typename Char>
Index cookie_object(const Char* t, Index start, Index n, JarCookieEnds& jar_ends, std::vector<Span>& spans) {
    if (written(t, start, n, "Cookie ")) {
        const Index i = run_end(t, start + 7, n, [](char32_t c) { return cookie_name_char(c); });
        if (!(i < n && t[i] == '=')) return -1;
        const Index value = i + 1;
        Index end = jar_ends.after(t, n, value);
        if (end < 0) {
            end = value;
            while (end < n && t[end] > ' ' && t[end] != '>' && t[end] != 0x7f) ++end;
        }
        if (end > value) spans.push_back({value, end});
        return end;
    }
    const Index name_end = run_end(t, start, n, [](char32_t c) { return word(c); });
    if (!written(t, name_end, n, ": ")) return -1;
    if (name_end - start == 6 && written(t, start, n, "Morsel")) {
        return cookie_values(t, name_end + 2, n, 0, false, true, spans);
    }
    if (name_end - start < 6 || !written(t, name_end - 6, n, "Cookie")) return -1;
    Index read = -1;
    for (Index i = name_end + 2;;) {
        const Index name = run_end(t, i, n, [](char32_t c) { return cookie_name_char(c); });
        if (!(name > i && name < n && t[name] == '=')) return read;
        const QuotedText value = quoted_text(t, name + 1, n);
        if (!value.found) return read;
        read = value.after;
        if (value.end > value.start) spans.push_back({value.start, value.end});
        if (!(read < n && t[read] == ' ')) return read;
        i = read + 1;
    }
}

// Where the repr of a cookie's name written at `i` ends ('sid', "sid", or with its quotes escaped);
// -1: no such repr. A name holds no quote, backslash or control character, so that reading one costs
// no more than its length, even where it never closes.
template <typename Char>
Index quoted_name(const Char* t, Index i, Index n) {
    const Opening opening = opening_quote(t, i, n);
    if (opening.quote == 0) return -1;
    Index end = opening.start;
    while (end < n && !quote(t[end]) && t[end] != '\\' && !control(t[end])) ++end;
    if (opening.escaped) return end + 1 < n && t[end] == '\\' && t[end + 1] == opening.quote ? end + 2 : -1;
    return end < n && t[end] == opening.quote ? end + 1 : -1;
}

// Where the value in a cookie's repr written at `start` lies ("Cookie(version=0, name='sid',
// value='S', ...)": the name stays), into `spans`; returns where it ends (-1: no such repr).
template <typename Char>
Index cookie_fields(const Char* t, Index start, Index n, std::vector<Span>& spans) {
    if (!written(t, start, n, "Cookie(version=")) return -1;
    Index i = run_end(t, start + 15, n, [](char32_t c) { return alpha(c) || digit(c); });
    if (!written(t, i, n, ", name=")) return -1;
    const Index name_end = quoted_name(t, i + 7, n);
    if (name_end < 0 || !written(t, name_end, n, ", value=")) return -1;
    i = name_end + 8;
    if (written(t, i, n, "None")) return i + 4;
    const QuotedText value = quoted_text(t, i, n);
    if (!value.found) return -1;
    if (value.end > value.start) spans.push_back({value.start, value.end});
    return value.after;
}

template <typename Char>
bool quote_closes_text(const Char* t, Index after, Index n);

// Where the bracket at `opener` ('(', '[' or '{') closes, read from `start` as far as a close is looked for
// (_CLOSE_LOOK), the brackets of its kind inside counted (-1: it does not); for an unquoted value (`quoted`) no
// further than a quote closing the text it stands in ('{"msg": "api_key={S more"}': the brace past that quote is the
// mapping's), a text quoted inside read past ('{a: K, b: "c"}').
template <typename Char>
Index bracket_close(const Char* t, Index opener, Index start, Index n, bool quoted = false) {
    const char32_t open = t[opener];
    const char32_t close = open == '(' ? U')' : open == '[' ? U']' : U'}';
    Index depth = 1;
    const Index limit = std::min(n, opener + 257);
    for (Index i = start; i < limit; ++i) {
        if (quoted && quote(t[i])) {
            if (quote_closes_text(t, i + 1, n)) return -1;
            Index pair = i + 1;
            while (pair < limit && t[pair] != t[i]) ++pair;
            i = pair;
        } else if (static_cast<char32_t>(t[i]) == open) {
            ++depth;
        } else if (static_cast<char32_t>(t[i]) == close && --depth == 0) {
            return i;
        }
    }
    return -1;
}

// Whether the bracket at `opener` closes (bracket_close).
template <typename Char>
bool bracket_closes(const Char* t, Index opener, Index start, Index n) {
    return bracket_close(t, opener, start, n) >= 0;
}

// Whether the quote before `after`, right after an unquoted value's bracket, closes the text the value is written in
// rather than opening one inside it: the text's end, a blank or what closes follows it ('{"msg": "password=S(" }',
// "('password=S(',)", "ValueError('password=S(')"), or a sentence's stop before a blank ('error "password=S(";').
template <typename Char>
bool quote_closes_text(const Char* t, Index after, Index n) {
    const auto ends = [&](Index i) { return i >= n || t[i] <= ' ' || control(t[i]); };
    if (ends(after) || std::char_traits<char32_t>::find(U",)]}", 4, t[after]) != nullptr) return true;
    return (t[after] == '.' || t[after] == ';' || t[after] == ':') && ends(after + 1);
}

// Whether the unquoted value written at `value` is a call or a subscript ("self._api_key()",
// "os.environ['TOKEN']"): code that fetches a credential, as a traceback's source line shows it, not one; or
// opens a mapping ('"password": {"type": "string"}' in a tool's schema), whose own names decide.
template <typename Char>
bool reads_as_code(const Char* t, Index value, Index n) {
    if (value < n && t[value] == '{') return true;
    if (value >= n || !(alpha(t[value]) || t[value] == '_')) return false;
    const Index end = run_end(t, value, n, [](char32_t c) { return word(c) || c == '.'; });
    if (end >= n || (t[end] != '(' && t[end] != '[')) return false;
    // A quote after the bracket that closes the text the value is in: the bracket is the value's, opening nothing.
    if (end + 1 < n && quote(t[end + 1]) && quote_closes_text(t, end + 2, n)) return false;
    // A close followed by a word character ("Pa(ss)w0rd", "ab[cd]X"), or, for a value glued to its "=" or ":", any
    // other character but a blank or what follows a close in code ("password=Pa(ss)!X"; "get(x).strip()", "f(a), b"
    // stay), reads as no call or subscript: a credential. Looked for a bounded way (as the plain masker's
    // _CLOSE_LOOK), so many names stay linear.
    const bool glued = value > 0 && (t[value - 1] == '=' || t[value - 1] == ':');
    const char32_t close = t[end] == '(' ? U')' : U']';
    // The first quote before that close, glued to a word and closing the text the value is in ("ValueError('password=
    // Pa(ss')"): the close past it is the text's caller's, the bracket the value's.
    // One after a blank closes that text too when the text opened with that quote right before the value's name
    // ("ValueError('password=S(Zq7G2 ')"); "key=foo(a, ' ')" stays a call.
    Index name_at = glued ? value - 1 : 0;
    while (name_at > 0 && header_name_char(t[name_at - 1])) --name_at;
    const bool opened_by_quote = glued && name_at > 0 && quote(t[name_at - 1]);
    bool quote_seen = false;
    bool quote_closes = false;
    for (Index i = end + 1; i < n && i <= end + 256 && t[i] != '\n' && t[i] != '\r'; ++i) {
        if (!quote_seen && quote(t[i])) {
            quote_seen = true;
            const bool opened = opened_by_quote && t[name_at - 1] == t[i];
            quote_closes = (word(t[i - 1]) || opened) && quote_closes_text(t, i + 1, n);
        }
        if (static_cast<char32_t>(t[i]) != close) continue;
        if (quote_closes) return false;
        if (i + 1 >= n) return true;
        const char32_t after = t[i + 1];
        if (!glued) return !word(after);
        static constexpr char32_t kAfterCodeClose[] = U".([)]},;:\\\"'";
        return after <= ' ' || control(after) || std::char_traits<char32_t>::find(kAfterCodeClose, 12, after) != nullptr;
    }
    // No close on its line: a word right after the bracket ("ab(cdS") is a credential's; a call or subscript going on
    // to the next line ("get_secret(" ends a source line, its close below) is code, but a bracket that never closes
    // (looked for as far, brackets inside counted: "Hunter2(" at the text's end or before a blank) is a credential's
    // too.
    if (!(end + 1 >= n || t[end + 1] <= ' ' || control(t[end + 1]))) return false;
    return bracket_closes(t, end, end + 1, n);
}

// Where the '(' is of an object's repr holding a quoted text written at `value` ("Secret('P')": a class's name,
// capitalised, a quoted text its first argument, alone or first in a list or a set: "OrderedSet(['K'])"), whose
// texts are a credential's; -1: none is. A function's call ("get_secret('db')") is code (reads_as_code).
template <typename Char>
Index object_repr_call(const Char* t, Index value, Index n) {
    if (value < 0 || value >= n || !(t[value] >= 'A' && t[value] <= 'Z')) return -1;
    Index i = value + 1;
    while (i < n && (alpha(t[i]) || digit(t[i]) || t[i] == '_')) ++i;
    if (i + 1 >= n || t[i] != '(') return -1;
    Index text = i + 1;
    if (t[text] == '[' || t[text] == '{') ++text;
    if (text < n && (t[text] == 'b' || t[text] == 'B')) ++text;
    if (text >= n || !quote(t[text])) return -1;
    // A quote closing the text the value stands in: the value's bracket opens nothing.
    return quote_closes_text(t, text + 1, n) ? -1 : i;
}

template <typename Char>
Index sequence_texts(const Char* t, Index open, Index n, std::vector<Span>& spans);

// The texts of the object's repr written at `value`, its '(' at `call`, each masked; one whose '(' never closes
// ('password=Zq9g2("x"') is no repr but a credential glued to a quoted text: its name hidden too, and the quoted
// texts its arguments run on with after a comma ('Creds("admin", "P"', 'Key("id",\n key="K"'), so the scan goes
// on at the last one's closing quote (what follows is masked as usual).
template <typename Char>
Index repr_texts(const Char* t, Index value, Index call, Index n, std::vector<Span>& spans) {
    if (bracket_closes(t, call, call + 1, n)) return sequence_texts(t, call, n, spans);
    spans.push_back({value, call + 1});
    Index at = call + 1;
    if (at < n && (t[at] == '[' || t[at] == '{')) ++at;
    Index after = call + 1;
    while (true) {
        if (at < n && (t[at] == 'b' || t[at] == 'B')) ++at;
        const Opening opening = opening_quote(t, at, n);
        // After the first: the arguments end; the first: object_repr_call matched one, never so.
        if (opening.quote == 0) return after;
        const Index end = quoted_end(t, opening.start, n, opening.quote, opening.escaped, false);
        if (end > opening.start) spans.push_back({opening.start, end});
        after = end < n && !control(t[end]) ? end + (opening.escaped ? 2 : 1) : end;
        at = run_end(t, after, n, scheme_gap);
        if (!(at < n && t[at] == ',')) return after;
        at = run_end(t, at + 1, n, pair_gap);
        const Index name = run_end(t, at, n, word);  // a keyword argument's name ("host=")
        if (name > at && name < n && t[name] == '=' && !(name + 1 < n && t[name + 1] == '=')) at = name + 1;
    }
}

// A name/value record ({"name": "DB_PASSWORD", "value": K}, {"ParameterKey": "DbPassword", "ParameterValue": K},
// {"OptionName": "api_key", "Value": K}, an environment list's {"name": ..., "valueFrom": ...}): the fields that say
// which setting it is, and those that hold its value, in lower case (a field matches in any case). The one table
// of these spellings: the text rule below and the record walk both read it.
constexpr const char* kRecordNameFields[] = {"name", "key", "header", "field", "parameterkey", "optionname"};
constexpr const char* kRecordValueFields[] = {"value", "secret", "data", "val", "parametervalue", "valuefrom"};

// Whether t[start, end) spells one of `fields` (lower-case ASCII), in any case, "_" and "-" aside.
template <typename Char, size_t N>
bool spells_field(const Char* t, Index start, Index end, const char* const (&fields)[N]) {
    for (const char* field : fields) {
        Index i = start;
        const char* k = field;
        for (; i < end; ++i) {
            if (t[i] == '_' || t[i] == '-') continue;  // "_" and "-" aside: "parameter_key"
            if (*k == '\0' || lower(t[i]) != static_cast<char32_t>(*k)) break;
            ++k;
        }
        if (i == end && *k == '\0') return true;
    }
    return false;
}

// JSON schema keywords: a mapping under a credential's name whose keys are all of these, a type or a combinator among
// them, describes the credential ('"password": {"type": "string"}' in a tool's schema) and holds none; its own names
// decide. A "type" names a JSON type ('{"type": "bearer", "value": K}' is a token, no schema).
constexpr const char* kSchemaKeywords[] = {
    "type", "description", "title", "format", "pattern", "minLength", "maxLength", "minimum", "maximum", "items",
    "properties", "required", "additionalProperties", "anyOf", "oneOf", "allOf", "$ref", "nullable", "default",
    "enum", "const", "examples", "example", "writeOnly", "readOnly", "deprecated",
};
constexpr const char* kSchemaMarks[] = {"type", "$ref", "anyOf", "oneOf", "allOf"};
// The keywords of a schema that hold values of what it describes (a tool's `api_key: str = K` gives
// '"api_key": {"type": "string", "default": K}'): masked under a credential's name, in lower case.
constexpr const char* kSchemaValueKeywords[] = {"default", "const", "enum", "example", "examples"};
constexpr const char* kJsonTypes[] = {"string", "number", "integer", "boolean", "object", "array", "null"};
// A security scheme's descriptor ('"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key"}' in an agent
// card or an API's description): under a credential's name it says how the credential is sent and holds none. Its
// keys are all of these and its "type" one of the scheme types ('{"type": "bearer", "description": K}' is a token).
constexpr const char* kSecuritySchemeKeys[] = {
    "type", "scheme", "bearerFormat", "in", "name", "description", "flows", "openIdConnectUrl",
};
constexpr const char* kSecuritySchemeTypes[] = {"http", "apiKey", "oauth2", "openIdConnect", "mutualTLS"};

// Whether a mapping is a security scheme's descriptor, told field by field: the text rule and the record walk each
// say of every field whether its key is among kSecuritySchemeKeys, is "type", and (then) names one of
// kSecuritySchemeTypes.
class SecuritySchemeVerdict {
public:
    // Takes one field; false once the mapping can be no descriptor.
    bool field(bool known_key, bool is_type, bool type_known) {
        if (!known_key || (is_type && !type_known)) return false;
        typed_ = typed_ || is_type;
        return true;
    }
    bool descriptor() const { return typed_; }

private:
    bool typed_ = false;
};

// Whether t[start, end) is written exactly as one of `words` (case counts).
template <typename Char, size_t N>
bool written_among(const Char* t, Index start, Index end, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (end - start == static_cast<Index>(std::strlen(w)) && written(t, start, end, w)) return true;
    }
    return false;
}

inline bool flow_item_stop(char32_t c) {
    return c == ',' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || quote(c);
}

// Where the unquoted item of a list in YAML's flow style written at `start` ends, its trailing blanks left out;
// `start` when it is no credential: None, null, a boolean or a type, an object's repr ("<...>"), code ("f(x)"), or a
// credential's name in capitals (`secrets: [OPENAI_API_KEY, DB_PASSWORD]` names the keys, and holds none).
template <typename Char>
Index flow_item_end(const Char* t, Index start, Index n) {
    Index end = start;
    while (end < n && !flow_item_stop(t[end]) && (!control(t[end]) || t[end] == '\t')) {
        if (t[end] == '\\' && end + 1 < n && quote(t[end + 1])) break;  // an escaped quote opens a quoted text
        ++end;
    }
    const Index after = end;
    while (end > start && scheme_gap(t[end - 1])) --end;
    static constexpr const char* kNoItems[] = {"None", "null", "true", "false", "True", "False", "str", "bytes",
                                               "int", "bool", "len", "lambda", "SecretStr", "Any", "Optional"};
    if (end == start || written_among(t, start, end, kNoItems) || t[start] == '<') return start;
    if (after < n && (t[after] == '(' || t[after] == '[' || t[after] == '{')) return start;
    bool capital = false;
    bool name_chars = true;
    for (Index i = start; i < end; ++i) {
        const char32_t c = t[i];
        capital = capital || (c >= 'A' && c <= 'Z');
        name_chars = name_chars && ((c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '.' || c == '-');
    }
    if (capital && name_chars && is_credential_name(t, start, end)) return start;
    return end;
}

template <typename Char>
Index line_start(const Char* t, Index i);
template <typename Char>
Index quoted_over_lines(const Char* t, Index quote, Index column, Index n);

// The texts inside the list, tuple or mapping written at `open` under a credential's name, at any depth, each masked
// whole, into `spans`: in a list or tuple every quoted text; in a mapping (`mapping`) every quoted text but a key (one
// a ":" follows) and every number; in a list or mapping written after ":" as YAML's flow style writes one ("api_keys:
// [K1, K2]", "password: {value: P}") every unquoted item or value too (flow_item_end), a value YAML folds running on
// at the next line's start. Returns where it ends (where the scan stopped when it never closes), so
// the scan goes on after it. Pretty-printed JSON runs over lines: line breaks and tabs do not stop it.
template <typename Char>
Index bracketed_texts(const Char* t, Index open, Index n, std::vector<Span>& spans, bool mapping) {
    Index depth = 0;
    std::vector<char32_t> openers;  // the open brackets, innermost last
    Index colon = open;
    while (colon > 0 && scheme_gap(t[colon - 1])) --colon;
    const bool flow = open < n && t[open] == (mapping ? '{' : '[') && colon > 0 && t[colon - 1] == ':';
    Index i = open;
    char32_t last = 0;  // the last character outside a quoted text that is no blank
    while (i < n && (!control(t[i]) || pair_gap(t[i]))) {
        const char32_t c = t[i];
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
            openers.push_back(c);
        } else if (c == ')' || c == ']' || c == '}') {
            if (!openers.empty()) openers.pop_back();
            if (--depth == 0) return i + 1;
        } else {
            const bool item = !openers.empty() && ((openers.back() == '[' && (last == '[' || last == ',')) ||
                                                   (openers.back() == '{' && last == ':'));
            if (flow && item && !pair_gap(c) && !flow_item_stop(c) && opening_quote(t, i, n).quote == 0) {
                const Index end = flow_item_end(t, i, n);
                if (end > i) {
                    spans.push_back({i, end});
                    i = run_end(t, end, n, [](char32_t g) { return scheme_gap(g); });
                    // A value YAML folds runs on at the next line's start.
                    if (!(i < n && (t[i] == '\r' || t[i] == '\n'))) last = 'a';
                } else {
                    ++i;
                    last = 'a';
                }
                continue;
            }
            const Opening opening = opening_quote(t, i, n);
            if (opening.quote != 0) {
                Index end = quoted_end(t, opening.start, n, opening.quote, opening.escaped, false);
                if (flow && !opening.escaped && end < n && (t[end] == '\r' || t[end] == '\n')) {
                    // A text YAML's flow style folds over lines runs to its closing quote.
                    const Index line = line_start(t, i);
                    const Index column = run_end(t, line, n, [](char32_t g) { return scheme_gap(g); }) - line;
                    const Index close = quoted_over_lines(t, opening.start - 1, column, n);
                    if (close >= 0) end = close;
                }
                i = end < n && !control(t[end]) ? end + (opening.escaped ? 2 : 1) : end;
                const Index after = run_end(t, i, n, [](char32_t g) { return pair_gap(g); });
                const bool key = mapping && after < n && t[after] == ':';
                if (end > opening.start && !key) spans.push_back({opening.start, end});
                last = '"';
                continue;
            }
            if (mapping && (digit(c) || c == '-') && (last == ':' || last == ',' || last == '[' || last == '(' || last == '{')) {
                const Index end = run_end(t, i, n, [](char32_t g) { return word(g) || g == '.' || g == '+' || g == '-'; });
                spans.push_back({i, end});
                i = end;
                last = '0';
                continue;
            }
        }
        if (!pair_gap(c)) last = c;
        ++i;
    }
    return i;
}

inline bool opener(char32_t c) { return c == '(' || c == '[' || c == '{'; }
inline bool closer(char32_t c) { return c == ')' || c == ']' || c == '}'; }
inline bool field_key_char(char32_t c) { return word(c) || c == '-' || c == '$'; }
inline bool scalar_char(char32_t c) { return word(c) || c == '.' || c == '+' || c == '-'; }

// A field as Objects::fields reads it: its key, the kind of its value (the inside of a quoted text, a list, tuple or
// mapping, a number or a word) and where the value lies.
enum class ValueKind { kText, kBracket, kScalar };
struct Field {
    Index key_start;
    Index key_end;
    ValueKind kind;
    Index value;
    Index value_end;
};
struct Fields {
    std::vector<Field> fields;
    bool closed = false;  // read to the object's closer
};
// Where the blanks and line breaks from `i` end, line breaks escaped in a quoted text ("\\n") too: a pretty-printed
// object in the repr of a text runs over them.
template <typename Char>
Index lines_gap_end(const Char* t, Index i, Index n) {
    for (;;) {
        i = run_end(t, i, n, [](char32_t c) { return pair_gap(c); });
        if (!(i + 1 < n && t[i] == '\\' && (t[i + 1] == 'n' || t[i + 1] == 'r' || t[i + 1] == 't'))) return i;
        i += 2;
    }
}

// A value of a record read ahead, masked as the scan passes it: a text, or every text in a bracket.
struct AheadValue {
    Index start;
    Index end;
    bool bracket;
    bool operator>(const AheadValue& other) const { return start > other.start; }
};

// The mappings and keyword objects written in a text ('{"name": "DB_PASSWORD", "value": "P"}',
// "Header(name='x-api-key', value='K')"), as JSON, a repr or either inside a quoted text with its quotes escaped:
// where each ends, its fields, whether it is a name/value record or a schema. Every bracket read is remembered
// with its end, and an object's fields are read once, its inner brackets passed over by their remembered ends; an
// object starting inside a quoted text that a field opened and the text never closed (a text cut short) is none:
// reading all the objects of a text costs its length, however deep they nest.
template <typename Char>
class Objects {
public:
    Objects(const Char* t, Index n) : t_(t), n_(n) {}

    // Where the bracket at `open` closes (after its closer); where the reading stopped when it never does: the
    // text's end or a control character other than a line break or a tab.
    Index end(Index open) {
        if (const auto found = ends_.find(open); found != ends_.end()) return found->second;
        std::vector<Index> stack;
        Index i = open;
        while (i < n_) {
            const char32_t c = t_[i];
            if (opener(c)) {
                if (!stack.empty()) {
                    if (const auto found = ends_.find(i); found != ends_.end()) {
                        i = found->second;
                        continue;
                    }
                }
                stack.push_back(i);
            } else if (closer(c)) {
                ends_[stack.back()] = i + 1;
                stack.pop_back();
                if (stack.empty()) return i + 1;
            } else if (control(c) && !pair_gap(c)) {
                break;
            } else {
                const Opening opening = opening_quote(t_, i, n_);
                if (opening.quote != 0) {
                    const Index e = text_end(opening.start, opening.quote, opening.escaped);
                    i = e < n_ && !control(t_[e]) ? e + (opening.escaped ? 2 : 1) : e;
                    continue;
                }
            }
            ++i;
        }
        for (const Index opened : stack) ends_[opened] = i;
        return i;
    }

    // The fields of the object written at `open` ("key": value, 'key': value, key=value), and whether they were read
    // to its closer; the reading stops at what is no field.
    const Fields& fields(Index open) {
        static const Fields kNone;
        if (unclosed_start_ <= open && open < unclosed_end_) return kNone;
        if (const auto found = fields_.find(open); found != fields_.end()) return found->second;
        Fields read = read_fields(open);
        return fields_.emplace(open, std::move(read)).first->second;
    }

    // Of a name/value record written at `open` (a field of kRecordNameFields whose text names a credential,
    // "/prod/db/password" by its last segment): its values (fields of kRecordValueFields), in any order and with any
    // fields between, pushed into `ahead`; of a schema under a credential's name (is_credential_schema), the values
    // its kSchemaValueKeywords hold; nothing for any other object.
    template <typename Heap>
    void record_values(Index open, Heap& ahead) {
        const Fields& read = fields(open);
        const bool schema = credential_schemas_.count(open) != 0;
        bool record = schema;
        for (const Field& f : read.fields) {
            if (record) break;
            if (f.kind == ValueKind::kText && spells_field(t_, f.key_start, f.key_end, kRecordNameFields) &&
                (header_kind(t_, f.value, f.value_end) != HeaderKind::kNone || is_credential_name(t_, f.value, f.value_end))) {
                record_names_.insert(f.value);
                record = true;
                break;
            }
        }
        if (!record) return;
        for (const Field& f : read.fields) {
            const bool held = schema ? spells_field(t_, f.key_start, f.key_end, kSchemaValueKeywords)
                                     : spells_field(t_, f.key_start, f.key_end, kRecordValueFields);
            if (!held || f.value_end <= f.value) continue;
            if (f.kind == ValueKind::kScalar) {
                static constexpr const char* kNoValues[] = {"None", "null", "true", "false", "True", "False"};
                if (written_among(t_, f.value, f.value_end, kNoValues)) continue;
            }
            ahead.push({f.value, f.value_end, f.kind == ValueKind::kBracket});
        }
    }

    // Whether the text at `value` is the name a record read by record_values holds.
    bool names_a_record(Index value) const { return record_names_.count(value) != 0; }

    // is_schema, for a mapping under a credential's name: its example values are then masked as the scan passes
    // them (record_values), its other keywords read on as any text.
    bool is_credential_schema(Index open) {
        if (!is_schema(open)) return false;
        // The schema of its items ('"api_keys": {"type": "array", "items": {"type": "string", "default": K}}')
        // describes the credential too, and so on down.
        for (Index schema = open; schema >= 0 && credential_schemas_.insert(schema).second;) schema = items_schema(schema);
        return true;
    }

    // Where the mapping held by the "items" keyword of the schema written at `open` opens, if it is a schema; -1 if not.
    Index items_schema(Index open) {
        for (const Field& f : fields(open).fields) {
            if (f.kind == ValueKind::kBracket && f.key_end - f.key_start == 5 && written(t_, f.key_start, f.key_end, "items") &&
                t_[f.value] == '{' && is_schema(f.value)) {
                return f.value;
            }
        }
        return -1;
    }

    // Whether the mapping written at `open`, read to its end, is a security scheme's descriptor.
    bool is_security_scheme(Index open) {
        const Fields& read = fields(open);
        if (!read.closed) return false;
        SecuritySchemeVerdict verdict;
        for (const Field& f : read.fields) {
            const bool is_type = f.key_end - f.key_start == 4 && written(t_, f.key_start, f.key_end, "type");
            const bool type_known =
                is_type && f.kind != ValueKind::kBracket && written_among(t_, f.value, f.value_end, kSecuritySchemeTypes);
            if (!verdict.field(written_among(t_, f.key_start, f.key_end, kSecuritySchemeKeys), is_type, type_known)) {
                return false;
            }
        }
        return verdict.descriptor();
    }

    // Whether the mapping written at `open` is a JSON schema: read to its end, its keys all kSchemaKeywords, one of
    // kSchemaMarks among them, its "type" a JSON type (quoted or not, as YAML's flow style writes it: "{type: string}")
    // or a list of them.
    bool is_schema(Index open) {
        const Fields& read = fields(open);
        if (!read.closed || read.fields.empty()) return false;
        bool marked = false;
        for (const Field& f : read.fields) {
            if (!written_among(t_, f.key_start, f.key_end, kSchemaKeywords)) return false;
            marked = marked || written_among(t_, f.key_start, f.key_end, kSchemaMarks);
            if (f.key_end - f.key_start == 4 && written(t_, f.key_start, f.key_end, "type")) {
                const bool type_named = (f.kind != ValueKind::kBracket && written_among(t_, f.value, f.value_end, kJsonTypes)) ||
                                        (f.kind == ValueKind::kBracket && t_[f.value] == '[');
                if (!type_named) return false;
            }
        }
        return marked;
    }

private:
    // quoted_end from `start` (not in a cookie list), each character read once: a text opening inside one read
    // before ("{'T{'T{'T ... 'T']") ends where that one does when the reading of that one passed over its start,
    // which it did unless a backslash stands before it (that backslash may have escaped it).
    Index text_end(Index start, char32_t closing, bool escaped) {
        std::map<Index, Index>& read = read_texts_[(closing == '"' ? 2 : 0) + (escaped ? 1 : 0)];
        auto at = read.upper_bound(start);
        if (at != read.begin()) {
            --at;
            if (start <= at->second && (start == at->first || escaped || t_[start - 1] != '\\')) return at->second;
        }
        const Index end = quoted_end(t_, start, n_, closing, escaped, false);
        read[start] = end;
        return end;
    }

    // quoted_text at `i`, remembering a text that never closes.
    QuotedText field_text(Index i) {
        const Opening opening = opening_quote(t_, i, n_);
        if (opening.quote == 0) return {false, 0, 0, 0};
        const Index end = text_end(opening.start, opening.quote, opening.escaped);
        const bool closed = end < n_ && !control(t_[end]);
        const QuotedText text{true, opening.start, end, closed ? end + (opening.escaped ? 2 : 1) : end};
        if (text.found && text.after == text.end && text.end > unclosed_end_) {
            unclosed_start_ = i;
            unclosed_end_ = text.end;
        }
        return text;
    }

    // Where the blanks and line breaks from `i` end, line breaks escaped in a quoted text ("\\n") too: a
    // pretty-printed object in the repr of a text runs over them.
    Index gap_end(Index i) const { return lines_gap_end(t_, i, n_); }

    Fields read_fields(Index open) {
        Fields read;
        Index i = gap_end(open + 1);
        while (i < n_ && !closer(t_[i])) {
            Field f{};
            const QuotedText key = field_text(i);
            if (key.found) {
                f.key_start = key.start;
                f.key_end = key.end;
                i = key.after;
            } else {
                f.key_start = i;
                i = f.key_end = run_end(t_, i, n_, [](char32_t c) { return field_key_char(c); });
                if (f.key_end == f.key_start) return read;
            }
            i = gap_end(i);
            if (!(i < n_ && (t_[i] == ':' || t_[i] == '=')) || (t_[i] == '=' && i + 1 < n_ && t_[i + 1] == '=')) {
                return read;
            }
            const Index value = string_prefix_end(t_, gap_end(i + 1), n_);  // a string's prefix: b'P', r"P"
            const QuotedText text = field_text(value);
            if (text.found) {
                f.kind = ValueKind::kText;
                f.value = text.start;
                f.value_end = text.end;
                i = text.after;
            } else {
                i = run_end(t_, value, n_, [](char32_t c) { return scalar_char(c); });
                if (i < n_ && opener(t_[i])) {  // a list, a mapping, an object or a call
                    f.kind = ValueKind::kBracket;
                    f.value = i;
                    i = f.value_end = end(i);
                } else {
                    f.kind = ValueKind::kScalar;
                    f.value = value;
                    f.value_end = i;
                }
            }
            i = gap_end(i);
            if (f.kind == ValueKind::kScalar && !(i < n_ && (t_[i] == ',' || closer(t_[i])))) {
                return read;  // a word of more ("secret=Bearer T"): the text rules read it
            }
            read.fields.push_back(f);
            if (!(i < n_ && t_[i] == ',')) break;
            i = gap_end(i + 1);
        }
        read.closed = i < n_ && closer(t_[i]);
        return read;
    }

    const Char* t_;
    Index n_;
    std::unordered_map<Index, Index> ends_;
    std::unordered_map<Index, Fields> fields_;
    std::unordered_set<Index> record_names_;
    std::unordered_set<Index> credential_schemas_;  // schemas under a credential's name, by where they open
    Index unclosed_start_ = 0;  // the quoted text a field opened that runs furthest without closing
    Index unclosed_end_ = 0;
    std::map<Index, Index> read_texts_[4];  // by quote and escape: where each text read starts and ends
};

// The values inside the mapping written at `open` under a credential's name ('"credentials": {"user": "bob",
// "token": "T"}', '{"password": {"value": "P"}}'), as bracketed_texts masks them; -1 when it is a schema
// (Objects::is_schema) or a security scheme's descriptor, which the scan reads on as any text.
template <typename Char>
Index nested_values(const Char* t, Index open, Index n, std::vector<Span>& spans, Objects<Char>& objects) {
    if (objects.is_credential_schema(open) || objects.is_security_scheme(open)) return -1;
    return bracketed_texts(t, open, n, spans, true);
}

// Whether the unquoted value written at `value` opens a list or a tuple ("'auth': ('alice', 'P')").
template <typename Char>
bool opens_sequence(const Char* t, Index value, Index n) {
    return value < n && (t[value] == '[' || t[value] == '(');
}

template <typename Char>
bool opens_set(const Char* t, Index value, Index n);

// Where the "(" is of a set, a frozenset or a deque written at `value` as its repr writes it ("frozenset({'T'})",
// "deque(['T'])"), or of any other collection's repr of that shape, read as a list; -1: none is.
template <typename Char>
Index collection_call(const Char* t, Index value, Index n) {
    for (const std::string_view call : {std::string_view("set("), std::string_view("frozenset("), std::string_view("deque(")}) {
        const Index length = static_cast<Index>(call.size());
        if (value >= 0 && n - value >= length &&
            std::equal(call.begin(), call.end(), t + value,
                       [](char c, Char d) { return static_cast<char32_t>(c) == static_cast<char32_t>(d); })) {
            return value + length - 1;
        }
    }
    // Any other collection's repr of that shape: a (dotted) name, "(" and at once the "[" or "{" of its items
    // ("OrderedSet(['T'])", "dict_keys(['T'])", "collections.deque(['T'])", a host's own "KeyRing({'T'})").
    if (value < 0) return -1;
    Index i = value;
    while (true) {
        if (i >= n || !(alpha(t[i]) || t[i] == '_')) return -1;
        while (i < n && (alpha(t[i]) || digit(t[i]) || t[i] == '_')) ++i;
        if (i >= n || t[i] != '.') break;
        ++i;
    }
    // A mapping written inside ("OrderedDict({'a': 'T'})") is read as one.
    if (!(i + 1 < n && t[i] == '(' && (t[i + 1] == '[' || opens_set(t, i + 1, n)))) return -1;
    // Its items start at once or on a line below; the text's end, a blank or a tab after its bracket
    // ("password=S([") holds none.
    return i + 2 < n && t[i + 2] != ' ' && t[i + 2] != '\t' ? i : -1;
}

// How far a set's first quoted item is read for what follows it: past this the value is read as a set (hidden).
constexpr Index kSetItemLookahead = 200;

// Whether a set is written at `value` ("{'T1', 'T2'}", "{464}"): "{" and a first item, quoted or a number, that no
// ":" follows, as one follows a mapping's key. Its quoted item is read a bounded way (kSetItemLookahead): one not
// closed by then is taken for a set's.
template <typename Char>
bool opens_set(const Char* t, Index value, Index n) {
    if (value < 0 || value >= n || t[value] != '{') return false;
    Index i = run_end(t, value + 1, n, [](char32_t c) { return pair_gap(c); });
    if (i < n && quote(t[i])) {
        const Index limit = std::min(n, i + 1 + kSetItemLookahead);
        Index close = i + 1;
        while (close < limit && t[close] != t[i]) ++close;
        if (close >= limit) return true;
        i = close + 1;
    } else {
        const Index number_end = run_end(t, i, n, [](char32_t c) { return digit(c) || c == '-'; });
        if (number_end == i) return false;
        i = number_end;
    }
    i = run_end(t, i, n, [](char32_t c) { return pair_gap(c); });
    return i < n && (t[i] == ',' || t[i] == '}');
}

// Where a mapping written as a call at `value` is read as one, as a repr writes it: its "{" ("OrderedDict({'a': 'T'})",
// "mappingproxy({...})", a defaultdict's after its factory: "defaultdict(<class 'str'>, {...})"), or the "(" of a
// call with keyword arguments ("dict(a='T')", a dataclass's or a namespace's repr: "ApiKeys(openai='K')",
// "namespace(access='T')"), whose values are a credential's as a mapping's are; -1: none is. A factory is read a
// bounded way (kSetItemLookahead).
template <typename Char>
Index mapping_call(const Char* t, Index value, Index n) {
    if (value < 0) return -1;
    Index i = value;
    while (true) {
        if (i >= n || !(alpha(t[i]) || t[i] == '_')) return -1;
        while (i < n && (alpha(t[i]) || digit(t[i]) || t[i] == '_')) ++i;
        if (i >= n || t[i] != '.') break;
        ++i;
    }
    if (i >= n || t[i] != '(') return -1;
    const Index call = i++;
    bool factory = false;
    if (i < n && t[i] == '<') {
        Index j = i + 1;
        while (j < n && j - i - 1 < kSetItemLookahead && t[j] != '>' && t[j] != '<' && t[j] != '\n') ++j;
        if (!(j + 2 < n && t[j] == '>' && t[j + 1] == ',' && t[j + 2] == ' ')) return -1;
        i = j + 3;
        factory = true;
    }
    if (i < n && t[i] == '{') return opens_set(t, i, n) ? -1 : i;
    if (factory || !(i < n && (alpha(t[i]) || t[i] == '_'))) return -1;
    while (i < n && (alpha(t[i]) || digit(t[i]) || t[i] == '_')) ++i;
    return i < n && t[i] == '=' && !(i + 1 < n && t[i + 1] == '=') ? call : -1;
}

// The texts inside the list or tuple written at `open` under a credential's name ("'auth': ('alice', 'P')",
// '"x-api-key": ["K"]'), each masked whole (bracketed_texts).
template <typename Char>
Index sequence_texts(const Char* t, Index open, Index n, std::vector<Span>& spans) {
    return bracketed_texts(t, open, n, spans, false);
}

// Whether t[value, end) is an attribute fetched from an object or a class ("self._key", "cls.token"): code, no value.
template <typename Char>
bool attribute_access(const Char* t, Index value, Index end) {
    Index i = value;
    if (written(t, i, end, "self.")) {
        i += 5;
    } else if (written(t, i, end, "cls.")) {
        i += 4;
    } else {
        return false;
    }
    for (bool part_start = true; i < end; ++i) {
        const char32_t c = t[i];
        if (c == '.' && !part_start) {
            part_start = true;
        } else if (alpha(c) || c == '_' || (digit(c) && !part_start)) {
            part_start = false;
        } else {
            return false;
        }
    }
    return t[end - 1] != '.';
}

// Whether the value t[value, end) of a private attribute's or keyword's name t[start, name_end) ("_api_key") is the
// name without its "_" handed on ("self._api_key = api_key"). Any other word is a value ("_password=hunter_two"):
// an attribute fetched ("_key=self.key") and a call stay readable by their own rules.
template <typename Char>
bool private_code_name(const Char* t, Index start, Index name_end, Index value, Index end) {
    if (t[start] != '_') return false;
    Index bare = start;
    while (bare < name_end && t[bare] == '_') ++bare;
    return end - value == name_end - bare && std::equal(t + value, t + end, t + bare);
}

// Whether the unquoted value t[value, end) after the name t[start, name_end) is code or a placeholder, no
// credential: a type, a builtin or a keyword ("api_key: str", "key=len", "key=lambda r: r.score"), the name
// itself handed on ("self.api_key = api_key"), or a word in angle brackets ("token: <redacted>").
template <typename Char>
bool names_no_credential(const Char* t, Index start, Index name_end, Index value, Index end, Index n) {
    for (std::string_view word : {"str", "bytes", "int", "bool", "len", "lambda", "SecretStr", "Any", "Optional"}) {
        if (end - value == static_cast<Index>(word.size()) && written(t, value, n, word)) return true;
    }
    if (end - value == name_end - start && std::equal(t + value, t + end, t + start)) return true;
    if (attribute_access(t, value, end) || private_code_name(t, start, name_end, value, end)) return true;
    if (t[value] != '<' || end - value < 2 || end >= n || t[end] != '>') return false;
    for (Index i = value + 1; i < end; ++i) {
        if (!alpha(t[i])) return false;
    }
    return true;
}

// Whether what stands at `line`, the line after a quoted name and its ":", is that name's value: a mapping, a list or
// a text (b'P' and r'P' too; an f-string is code) that ends its item, no key ('"password":\n  "username": "bob"') nor
// the first words of a sentence ('"Welcome" is the greeting').
template <typename Char>
bool value_on_next_line(const Char* t, Index line, Index n) {
    if (t[line] == '{' || t[line] == '[') return true;
    Index i = line;
    const char32_t a = lower(t[i]), b = i + 1 < n ? lower(t[i + 1]) : 0;
    if (((a == 'b' && b == 'r') || (a == 'r' && b == 'b')) && i + 2 < n && quote(t[i + 2])) {
        i += 2;
    } else if ((a == 'b' || a == 'r' || a == 'u') && i + 1 < n && quote(t[i + 1])) {
        i += 1;
    }
    const QuotedText text = quoted_text(t, i, n);
    if (!text.found) return false;
    const Index after = run_end(t, text.after, n, [](char32_t c) { return scheme_gap(c); });
    if (after >= n) return true;
    const char32_t c = t[after];
    return c == ',' || c == ')' || c == ']' || c == '}' || c == '\r' || c == '\n' || c == '\\';
}

// Where the line after the line break at `at` starts.
template <typename Char>
Index next_line(const Char* t, Index at, Index n) {
    return at + (t[at] == '\r' && at + 1 < n && t[at + 1] == '\n' ? 2 : 1);
}

// Whether only blanks and a list item's "- " stand before `start` on its line.
template <typename Char>
bool opens_its_line(const Char* t, Index start) {
    Index i = start;
    while (i > 0 && scheme_gap(t[i - 1])) --i;
    if (i > 0 && t[i - 1] == '-' && i < start) {
        --i;
        while (i > 0 && scheme_gap(t[i - 1])) --i;
    }
    return i == 0 || t[i - 1] == '\r' || t[i - 1] == '\n';
}

// How far back a look for the start of a credential's name's line goes when text stands before the name.
constexpr Index kPrefixLook = 256;

// A line longer than kPrefixLook before a credential's name, as a scan read it: its extent, its indent, the last "#"
// after a blank on it (a comment ends a plain value) and the lines below it deeper than a column. Read once per line
// in a scan, so a megabyte line of many names costs linear time; scan_secrets clears it on entry and exit (a text's
// buffer may be freed and another written where it was).
struct LongLine {
    const void* text = nullptr;
    Index n = -1;
    Index start = -1;
    Index end = -1;
    Index indent = 0;
    Index last_comment = -1;
    Index deeper_column = -2;
    Span deeper{-1, -1};
};
inline thread_local LongLine long_line;

// The lines only blanks or a comment fill, as passed over last to a block's first line (see block_first_line): the
// line break the look started at, and that first line's start and text.
struct QuietLines {
    const void* text = nullptr;
    Index n = -1;
    Index from = -1;
    Index line = -1;
    Index content = -1;
    Index comment = -1;  // a comment read to its line's end last (see block_header_end): where the read started
    Index comment_end = -1;
    // A block's first line as read last: its start, whether it is a list's item, whether it opens a mapping or a list
    // (names before it each read it once).
    Index first_row = -1;
    bool first_dashed = false;
    bool first_opens = false;
};
inline thread_local QuietLines quiet_lines;

struct LongLineScope {
    LongLineScope() { long_line = LongLine{}; quiet_lines = QuietLines{}; }
    ~LongLineScope() { long_line = LongLine{}; quiet_lines = QuietLines{}; }
    LongLineScope(const LongLineScope&) = delete;
    LongLineScope& operator=(const LongLineScope&) = delete;
};

// The long line holding `i` as read before in this scan; nullptr when the line last read is another.
template <typename Char>
LongLine* long_line_read(const Char* t, Index i, Index n) {
    LongLine& l = long_line;
    return l.text == static_cast<const void*>(t) && l.n == n && l.start <= i && i <= l.end ? &l : nullptr;
}

// The long line holding `i`, read now when it was not before.
template <typename Char>
const LongLine& long_line_at(const Char* t, Index i, Index n) {
    if (const LongLine* read = long_line_read(t, i, n)) return *read;
    LongLine l;
    l.text = t;
    l.n = n;
    l.start = i;
    while (l.start > 0 && t[l.start - 1] != '\r' && t[l.start - 1] != '\n') --l.start;
    l.end = i;
    while (l.end < n && t[l.end] != '\r' && t[l.end] != '\n') ++l.end;
    Index content = l.start;
    while (content < l.end && scheme_gap(t[content])) ++content;
    l.indent = content - l.start;
    for (Index k = l.start + 1; k < l.end; ++k) {
        if (t[k] == '#' && scheme_gap(t[k - 1])) l.last_comment = k;
    }
    long_line = l;
    return long_line;
}

// How far the name written at `start` stands from its line's start, when it opens its line ("- " aside); when text
// stands before it on its line and a blank or "{" right before it ('Loaded config: api_keys:', a document logged
// after a message; '{kid: k1, private_key: ...', YAML's flow style), its line's indent, as the block under it is read
// by that line's; -1 otherwise. A line starting further back than kPrefixLook is read once in a scan (LongLine),
// whatever its length after the name, so the scan stays linear.
template <typename Char>
Index name_indent(const Char* t, Index start, Index n) {
    Index line_start = start;
    int dashes = 0;
    while (line_start > 0 && (scheme_gap(t[line_start - 1]) || t[line_start - 1] == '-')) {
        dashes += t[line_start - 1] == '-';
        --line_start;
    }
    if ((line_start == 0 || t[line_start - 1] == '\n') && dashes <= 1) return start - line_start;
    if (start == 0 || !(scheme_gap(t[start - 1]) || t[start - 1] == '{')) return -1;
    line_start = start - 1;
    while (line_start > 0 && t[line_start - 1] != '\r' && t[line_start - 1] != '\n') {
        --line_start;
        if (start - line_start > kPrefixLook) return long_line_at(t, start, n).indent;
    }
    Index content = line_start;
    while (content < start && scheme_gap(t[content])) ++content;
    return content - line_start;
}

template <typename Char>
Span block_header_end(const Char* t, Index i, Index n);

// Whether t[start, end) reads as a credential: it holds a digit, one of "-_~+/", or a lower-case letter before an
// upper-case one.
template <typename Char>
bool credential_like(const Char* t, Index start, Index end) {
    for (Index i = start; i < end; ++i) {
        const char32_t c = t[i];
        if (digit(c) || c == '-' || c == '_' || c == '~' || c == '+' || c == '/') return true;
        if (i > start && t[i - 1] >= 'a' && t[i - 1] <= 'z' && c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

// Where the value of a list's item written at `i` on its name's line stands ("api_keys: - K", a YAML list whose lines
// were joined into one, as an error's text may be): after its "- "; `i` when no item stands there.
template <typename Char>
Index flat_item(const Char* t, Index i, Index n) {
    if (!(i + 1 < n && t[i] == '-' && scheme_gap(t[i + 1]))) return i;
    const Index value = run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); });
    return value < n && t[value] != '\r' && t[value] != '\n' && t[value] != '#' ? value : i;
}

template <typename Char>
Span block_first_line(const Char* t, Index at, Index n);

// Where the one value of the block under the name written at `start` and its ":" stands, when the name opens its
// line ("- " aside) and the line ends at `after`, YAML's properties and a comment aside ('password:\n  hunter2xyz',
// 'api_key: &k  # vault\n  K', as YAML writes a value): the block's first line, indented deeper than the name, one
// word or a quoted text, a comment after it or not; -1 for anything else (a sentence, a name in a sentence).
template <typename Char>
Index block_scalar(const Char* t, Index start, Index after, Index n) {
    const Index indent = name_indent(t, start, n);
    if (indent < 0) return -1;
    after = block_header_end(t, after, n).start;
    if (!(0 <= after && after < n)) return -1;
    const Span first = block_first_line(t, after, n);  // blank lines and comment lines passed over
    const Index line = first.start, value = first.end;
    if (value - line <= indent || value >= n || t[value] == '\r' || t[value] == '\n' || t[value] == '#') return -1;
    const QuotedText text = quoted_text(t, value, n);
    const Index word_end = text.found ? text.after : run_end(t, value, n, [](char32_t c) { return c > 0x20 && c != 0x7f; });
    const Index end = run_end(t, word_end, n, [](char32_t c) { return scheme_gap(c); });
    if (end < n && t[end] != '\r' && t[end] != '\n' && !(t[end] == '#' && end > word_end)) {
        // More words: a sentence, but for a value that reads as a credential or is quoted, words before its key or
        // not ('password:\n  P-1 (rotated)', 'The password:\n  P-2 is weak'; 'password:\n  must be long' stays).
        if (!(text.found || credential_like(t, value, word_end))) return -1;
    }
    return value;  // lines below it deeper still run the value on (see continued_value)
}

// Where a block scalar's header, as YAML writes a literal or folded text ("|", "|-", ">+", "|2"), ends when one
// stands at `i` and ends its line (a comment after it aside); -1 when none does.
template <typename Char>
Index block_scalar_header(const Char* t, Index i, Index n) {
    if (i >= n || (t[i] != '|' && t[i] != '>')) return -1;
    Index end = i + 1;
    while (end < n && end - i <= 2 && (t[end] == '-' || t[end] == '+' || digit(t[end]))) ++end;
    end = run_end(t, end, n, [](char32_t c) { return scheme_gap(c); });
    if (end < n && t[end] == '#') {
        while (end < n && t[end] != '\r' && t[end] != '\n') ++end;
    }
    return end >= n || t[end] == '\r' || t[end] == '\n' ? end : -1;
}

// Where the closing quote of a text quoted as YAML quotes one at `quote` stands when the text runs over lines
// ('private_key: \'-----BEGIN ...\n\n  MII...\n  \'', "''" a quote inside, '\\"' one in double quotes), each line after
// the first indented deeper than `column` or blank; -1 when it closes on its first line or never.
template <typename Char>
Index quoted_over_lines(const Char* t, Index quote, Index column, Index n) {
    const char32_t mark = t[quote];
    bool lines = false;
    for (Index i = quote + 1; i < n;) {
        const char32_t c = t[i];
        if (c == mark) {
            if (mark == '\'' && i + 1 < n && t[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return lines ? i : -1;
        }
        // An escape; one before a line break folds the text there ('"abc\\\n  \\ K"', as PyYAML writes a long text).
        if (c == '\\' && mark == '"' && !(i + 1 < n && (t[i + 1] == '\r' || t[i + 1] == '\n'))) {
            i += 2;
            continue;
        }
        if (c == '\r' || c == '\n') {
            const Index line = next_line(t, i, n);
            const Index content = run_end(t, line, n, [](char32_t g) { return scheme_gap(g); });
            if (content < n && t[content] != '\r' && t[content] != '\n' && content - line <= column) return -1;
            lines = true;
            i = line;
            continue;
        }
        ++i;
    }
    return -1;
}

// Where a value starts when YAML's properties of it stand at `i`, each followed by blanks: a tag ("!!binary",
// "!secret", as PyYAML writes bytes) or an anchor ("&a"); `i` when none does, or when nothing follows them on their
// line (the property is then the value).
template <typename Char>
Index properties_end(const Char* t, Index i, Index n) {
    Index at = i;
    while (at < n && (t[at] == '!' || t[at] == '&')) {
        Index end = at + 1;
        while (end < n && t[end] > ' ' && t[end] != 0x7f) ++end;
        const Index gap = run_end(t, end, n, [](char32_t c) { return scheme_gap(c); });
        if (gap == end || gap >= n || t[gap] == '\r' || t[gap] == '\n') break;
        at = gap;
    }
    return at;
}

// Where the lines after the line ending at `at` that are indented deeper than `column` lie, blank lines among them,
// up to the first line that is not: from the first one's text to the last one's end; {-1, -1} when the next line
// that is not blank is no deeper.
template <typename Char>
Span deeper_lines(const Char* t, Index at, Index column, Index n) {
    Index first = -1, last = -1;
    while (at < n) {
        const Index line = next_line(t, at, n);
        const Index content = run_end(t, line, n, [](char32_t c) { return scheme_gap(c); });
        at = content;
        while (at < n && t[at] != '\r' && t[at] != '\n') ++at;
        if (content < at) {
            if (content - line <= column) break;
            if (first < 0) first = content;
            last = at;
        }
    }
    return {first, last};
}

// Where a plain value written at `value` after the key written at `key` ends when it runs on over the lines below
// indented deeper than the key, as YAML folds a long value ('password: abc\n  K', "value: a b\n    c"): the last such
// line's end; `end`, where the value ends on its line, when no line goes on, the key does not open its line or a
// comment ends the value.
template <typename Char>
Index continued_value(const Char* t, Index key, Index value, Index end, Index n) {
    const Index column = name_indent(t, key, n);
    if (column < 0 || value >= n || quote(t[value]) || t[value] == '[' || t[value] == '{') return end;
    if (LongLine* long_read = long_line_read(t, key, n)) {
        // A long line's many names read its end, its comment and the lines below once (see LongLine).
        if (long_read->last_comment > value) return end;
        if (long_read->deeper_column != column) {
            long_read->deeper = deeper_lines(t, long_read->end, column, n);
            long_read->deeper_column = column;
        }
        return long_read->deeper.end >= 0 ? long_read->deeper.end : end;
    }
    Index line_end = end;
    while (line_end < n && t[line_end] != '\r' && t[line_end] != '\n') ++line_end;
    for (Index k = value + 1; k < line_end; ++k) {
        if (t[k] == '#' && scheme_gap(t[k - 1])) return end;
    }
    const Index last = deeper_lines(t, line_end, column, n).end;
    return last >= 0 ? last : end;
}

// Where the text of a block scalar lies when its header ('password: |', 'value: >-') stands at `header` after the
// key written at `key`, the key opening its line: every line below indented deeper than the key, hidden as one (a
// header alone would hide "|" and show the text); returns where the scan goes on, -2 when no header stands there.
template <typename Char>
Index block_scalar_text(const Char* t, Index key, Index header, Index n, std::vector<Span>& spans) {
    const Index column = name_indent(t, key, n);
    if (column < 0) return -2;
    header = properties_end(t, header, n);
    if (header < n && (t[header] == '\'' || t[header] == '"')) {
        const Index close = quoted_over_lines(t, header, column, n);
        if (close < 0) return -2;
        spans.push_back({header + 1, close});
        return close + 1;
    }
    const Index header_end = block_scalar_header(t, header, n);
    if (header_end < 0) return -2;
    const Span lines = deeper_lines(t, header_end, column, n);
    if (lines.start < 0) return header_end;
    spans.push_back(lines);
    const Index last = lines.end;
    return last;
}

// How many lines of the block under a credential's name a look reads to find a schema or a security scheme's
// descriptor there (both are short): a longer block is the credential's, masked and passed over once.
constexpr size_t kBlockLookLines = 64;

// Where the line holding `i` ends: its line break, or the text's end.
template <typename Char>
Index line_end(const Char* t, Index i, Index n) {
    while (i < n && t[i] != '\r' && t[i] != '\n') ++i;
    return i;
}

// Where the line of a key's ":" ends when from `i`, after the ":" and its blanks, nothing stands but YAML's properties
// of the value below ("&t", "!!map", each followed by blanks) and a comment after a blank ("tokens:  # from the
// vault"): {the line's end, the comment's start or -1}; {-1, -1} when anything else stands there.
template <typename Char>
Span block_header_end(const Char* t, Index i, Index n) {
    while (i < n && (t[i] == '!' || t[i] == '&')) {
        while (i < n && t[i] > ' ' && t[i] != 0x7f) ++i;
        i = run_end(t, i, n, [](char32_t c) { return scheme_gap(c); });
    }
    Index comment = -1;
    if (i < n && t[i] == '#' && scheme_gap(t[i - 1])) {
        // Names in a comment ("tokens: # tokens: # ...") read its line's end once.
        const bool read = quiet_lines.text == static_cast<const void*>(t) && quiet_lines.n == n &&
                          quiet_lines.comment >= 0 && quiet_lines.comment <= i && i <= quiet_lines.comment_end;
        comment = i;
        i = read ? quiet_lines.comment_end : line_end(t, i, n);
        if (quiet_lines.text != static_cast<const void*>(t) || quiet_lines.n != n) quiet_lines = QuietLines{t, n};
        quiet_lines.comment = comment;
        quiet_lines.comment_end = i;
    }
    if (i < n && t[i] != '\r' && t[i] != '\n') return {-1, -1};
    return {i, comment};
}

// Where the first line after the line break at `at` that holds more than blanks or a comment starts, and its text;
// {n, n} when none does. The lines passed over are kept for the scan (quiet_lines): names in a run of comment lines
// ("# password:") each look past the same run, read once.
template <typename Char>
Span block_first_line(const Char* t, Index at, Index n) {
    if (quiet_lines.text == static_cast<const void*>(t) && quiet_lines.n == n && quiet_lines.from <= at && at < quiet_lines.line) {
        return {quiet_lines.line, quiet_lines.content};
    }
    Index line = n, content = n;
    for (Index scan = at; scan < n;) {
        line = next_line(t, scan, n);
        content = run_end(t, line, n, [](char32_t c) { return scheme_gap(c); });
        scan = line_end(t, content, n);
        if (content < scan && t[content] != '#') break;
        line = content = n;
    }
    if (quiet_lines.text != static_cast<const void*>(t) || quiet_lines.n != n) quiet_lines = QuietLines{t, n};
    quiet_lines.from = at;
    quiet_lines.line = line;
    quiet_lines.content = content;
    return {line, content};
}

// One line of a block written as YAML writes a mapping or a list: its indent, whether it is a list's item ("- "),
// its key if it has one ('value: K', '"data": K'), and where its value lies (value_start -1: none, or one that holds
// no credential: a sentence as a list's item, None, a comment).
struct BlockLine {
    Index indent = 0;
    Index column = 0;  // where its key, or an item's value, stands
    bool dashed = false;
    Index key_start = -1;  // -1: no key
    Index key_end = -1;
    Index value_start = -1;
    Index value_end = -1;

    bool opens_structure() const { return dashed || key_start >= 0; }
    // How deep the lines a value that runs on over lines stand beyond: a list's item's "- "; a key.
    Index run_on_column() const { return dashed && key_start < 0 ? indent : column; }
};

template <typename Char>
BlockLine block_line(const Char* t, Index line, Index content, Index end, Index n) {
    static constexpr const char* kNoValues[] = {"None", "null", "true", "false", "True", "False"};
    auto gap = [](char32_t c) { return scheme_gap(c); };
    BlockLine out;
    out.indent = content - line;
    while (content < end && t[content] == '-' && (content + 1 == end || scheme_gap(t[content + 1]))) {
        content = run_end(t, content + 1, n, gap);
        out.dashed = true;
    }
    out.column = content - line;
    Index value = content;
    if (content < end && t[content] != '#') {
        const QuotedText key = quote(t[content]) ? quoted_text(t, content, n) : QuotedText{false, 0, 0, 0};
        Index key_end = key.found ? key.after : content;
        if (!key.found) {
            while (key_end < end && t[key_end] > ' ' && t[key_end] != ':' && t[key_end] != 0x7f) ++key_end;
        }
        const Index colon = run_end(t, key_end, n, gap);
        if (key_end > content && colon < end && t[colon] == ':' && (colon + 1 == end || scheme_gap(t[colon + 1]))) {
            out.key_start = key.found ? key.start : content;
            out.key_end = key.found ? key.end : key_end;
            value = run_end(t, colon + 1, n, gap);
        }
    }
    if (value >= end || t[value] == '#') return out;
    const QuotedText text = quoted_text(t, value, n);
    if (text.found && run_end(t, text.after, n, gap) == end) {
        out.value_start = text.start;
        out.value_end = text.end;
        return out;
    }
    Index shown_end = end;
    while (scheme_gap(t[shown_end - 1])) --shown_end;
    if (written_among(t, value, shown_end, kNoValues)) return out;
    const Index run_on = out.run_on_column();
    if (quote(t[value]) && quoted_over_lines(t, value, run_on, n) >= 0) {
        out.value_start = value + 1;  // a text quoted over lines ("- 'a''b\n  K'")
        out.value_end = shown_end;
        return out;
    }
    const Index word_end = run_end(t, value, n, [](char32_t c) { return c > 0x20 && c != 0x7f; });
    if (out.key_start < 0 && word_end < shown_end) {
        const Index comment = run_end(t, word_end, n, [](char32_t c) { return scheme_gap(c); });
        if (comment > word_end && t[comment] == '#') {  // one word and a comment ("- K  # primary")
            out.value_start = value;
            out.value_end = word_end;
            return out;
        }
        // A sentence as a list's item; one YAML folds over lines is a long value.
        if (!(out.dashed && deeper_lines(t, end, run_on, n).start >= 0)) return out;
    }
    out.value_start = value;
    out.value_end = shown_end;
    return out;
}

// Whether the line `l` is a record's name field whose value names a credential ("name: OPENAI_API_KEY").
template <typename Char>
bool names_a_credential(const Char* t, const BlockLine& l) {
    return l.key_start >= 0 && l.value_start >= 0 && spells_field(t, l.key_start, l.key_end, kRecordNameFields) &&
           (header_kind(t, l.value_start, l.value_end) != HeaderKind::kNone || is_credential_name(t, l.value_start, l.value_end));
}

// Where the values in the mapping or list written as YAML writes it in the block under the name written at `start`
// and its ":" lie, when the name opens its line and the line ends at `after` ('password:\n  value: K',
// 'api_key:\n  data: K\n  kind: raw', 'api_keys:\n  - K'): every value in the block into `spans`, keys kept; returns
// the block's end, where the scan goes on; -1 (the scan reads on) for a schema describing the credential (its
// literals masked) or a security scheme's descriptor; -2 when no mapping or list opens the block (no list when
// `lists_only`). Comment lines in the block are passed over; a record's name field naming a credential
// ('api_keys:\n- name: OPENAI_API_KEY') names it and stays.
// Where a value written at `value` and ending at `end` on its line ends when it runs on at the lines below deeper than
// `column`: a text quoted over lines to its closing quote ('"abc\\\n  \\ K"', as PyYAML folds a long one needing
// escapes; 'abc\n\n  K'), a plain value YAML folds to its last such line; `end` otherwise.
template <typename Char>
Index value_run_on(const Char* t, Index value, Index end, Index column, Index n) {
    if (quote(t[value - 1])) {
        const Index close = quoted_over_lines(t, value - 1, column, n);
        return close >= 0 ? close : end;
    }
    const Index last = line_end(t, end, n);
    const Span lines = deeper_lines(t, last, column, n);
    if (lines.start >= 0 && t[lines.start] == '#') return end;  // a comment ends a plain value
    for (Index i = value + 1; i < last; ++i) {
        if (t[i] == '#' && scheme_gap(t[i - 1])) return end;
    }
    return std::max(end, lines.end);
}

// Where the values of a block's rows lie, each to its end on the lines below when it runs on there (a text quoted over
// lines, '"value": "abc\\\n    \\ K"'; a plain value YAML folds), the rows read from those lines passed over; a
// record's name field naming a credential stays.
template <typename Char>
void row_values(const Char* t, const std::vector<BlockLine>& lines, Index n, std::vector<Span>& spans) {
    Index covered = -1;
    for (const BlockLine& l : lines) {
        if (l.value_start < 0 || l.value_start < covered || names_a_credential(t, l)) continue;
        const Index end = value_run_on(t, l.value_start, l.value_end, l.run_on_column(), n);
        spans.push_back({l.value_start, end});
        covered = end;
    }
}

template <typename Char>
Index block_values(const Char* t, Index start, Index after, Index n, std::vector<Span>& spans, bool lists_only = false) {
    const Index scalar = block_scalar_text(t, start, after, n, spans);
    if (scalar != -2) return scalar;
    const Index indent = name_indent(t, start, n);
    const Span header = block_header_end(t, after, n);
    after = header.start;
    if (indent < 0 || !(0 <= after && after < n)) return -2;
    std::vector<BlockLine> lines;
    Index block_end = after;
    bool flat = false;  // a list's items at the name's own indent ('api_keys:\n- K', as YAML may write it)
    for (Index line = block_first_line(t, after, n).start; line < n;) {
        const Index content = run_end(t, line, n, [](char32_t c) { return scheme_gap(c); });
        Index end = content;
        if (content < n && t[content] != '\r' && t[content] != '\n' && t[content] != '#') {
            const bool item = t[content] == '-' && (content + 1 == n || scheme_gap(t[content + 1]) || t[content + 1] == '\r' ||
                                                    t[content + 1] == '\n');
            flat = flat || (lines.empty() && item && content - line == indent);
            // Told by its indent before its end is read: a long line after the block is read by none of the names
            // before it.
            if (content - line < indent || (content - line == indent && !(flat && item))) break;
            const bool row_read =
                lines.empty() && quiet_lines.text == static_cast<const void*>(t) && quiet_lines.n == n && quiet_lines.first_row == line;
            if (row_read && !(lists_only ? quiet_lines.first_dashed : quiet_lines.first_opens)) return -2;
            end = line_end(t, content, n);
            lines.push_back(block_line(t, line, content, end, n));
            block_end = end;
            if (lines.size() == 1) {
                if (quiet_lines.text != static_cast<const void*>(t) || quiet_lines.n != n) quiet_lines = QuietLines{t, n};
                quiet_lines.first_row = line;
                quiet_lines.first_dashed = lines.front().dashed;
                quiet_lines.first_opens = lines.front().opens_structure();
            }
            if (!(lists_only ? lines.front().dashed : lines.front().opens_structure())) return -2;
        } else {
            end = line_end(t, content, n);
        }
        if (end >= n) break;
        line = next_line(t, end, n);
    }
    if (lines.empty()) return -2;
    auto all_values = [&] {
        if (header.end >= 0) {  // the comment's start
            // A comment after the key is hidden with its block, as a value read there was ("api_keys:  # vault").
            Index comment_end = after;
            while (comment_end > header.end && scheme_gap(t[comment_end - 1])) --comment_end;
            spans.push_back({header.end, comment_end});
        }
        row_values(t, lines, n, spans);
        return block_end;
    };
    if (lines.size() > kBlockLookLines) return all_values();
    const Index top = lines.front().indent;
    SecuritySchemeVerdict verdict;
    bool descriptor = true, schema_keys = true, marked = false, schema_types = true;
    for (const BlockLine& l : lines) {
        if (l.indent != top) continue;
        if (l.dashed || l.key_start < 0) return all_values();
        const bool is_type = l.key_end - l.key_start == 4 && written(t, l.key_start, l.key_end, "type");
        const bool type_known =
            is_type && l.value_start >= 0 && written_among(t, l.value_start, l.value_end, kSecuritySchemeTypes);
        descriptor = descriptor && verdict.field(written_among(t, l.key_start, l.key_end, kSecuritySchemeKeys), is_type, type_known);
        schema_keys = schema_keys && written_among(t, l.key_start, l.key_end, kSchemaKeywords);
        marked = marked || written_among(t, l.key_start, l.key_end, kSchemaMarks);
        if (is_type && !(l.value_start >= 0 && (written_among(t, l.value_start, l.value_end, kJsonTypes) || t[l.value_start] == '['))) {
            schema_types = false;
        }
    }
    if (descriptor && verdict.descriptor()) return -1;
    if (!(schema_keys && marked && schema_types)) return all_values();
    // A schema describing the credential: the values of its literals ("default: K", "enum:\n  - K") are hidden.
    const size_t before = spans.size();
    bool in_literal = false;
    for (const BlockLine& l : lines) {
        if (l.indent == top) in_literal = written_among(t, l.key_start, l.key_end, kSchemaValueKeywords);
        if (in_literal && l.value_start >= 0) spans.push_back({l.value_start, l.value_end});
    }
    return spans.size() > before ? block_end : -1;
}

// Where the value after the name written at `start` and its separator (":", "=" or the "," of a pair) at
// `separator` is written; -1: nowhere. A pair's value may stand on the next line ("['--api-key',\n 'K']", as a
// pretty-printed list writes it), and a keyword's after "=" ("Secret(password=\n 'K')"); an item that ends right
// after its separator ("['--password=', 'P']") has its value in the next item; a string's prefix ("b'P'", "r'P'") is
// no part of its value.
template <typename Char>
Index value_start(const Char* t, Index start, Index separator, Index n) {
    // Where the "," after an item that ends right after its separator stands (-1: no such item).
    Index item_end = -1;
    if (start >= 1 && quote(t[start - 1]) && separator + 1 < n && t[separator + 1] == t[start - 1]) {
        item_end = run_end(t, separator + 2, n, [](char32_t c) { return scheme_gap(c); });
        if (!(item_end < n && t[item_end] == ',')) item_end = -1;
    }
    Index i;
    if (t[separator] == ',') {
        i = run_end(t, separator + 1, n, [](char32_t c) { return pair_gap(c); });
    } else if (item_end >= 0) {
        i = run_end(t, item_end + 1, n, [](char32_t c) { return pair_gap(c); });
        if (!(i < n && quote(t[i]))) return -1;
    } else {
        // A value right after its separator ('"password":"P"', as compact JSON writes it) is the value.
        i = run_end(t, separator + 1, n, [](char32_t c) { return scheme_gap(c); });
        // YAML's tag or anchor ("password: !!str P") is no part of the value.
        if (t[separator] == ':') i = flat_item(t, properties_end(t, i, n), n);
        if (t[separator] == ':' && start >= 1 && quote(t[start - 1])) {
            // A quoted name's value may stand on the next line ('{"password":\n  "P"}', as pretty-printed JSON or
            // a repr write it): a text, a mapping or a list there; a sentence after "password:" is no value.
            const Index line = lines_gap_end(t, i, n);
            if (i < line && line < n && value_on_next_line(t, line, n)) i = line;
        } else if (t[separator] == ':') {
            const Index scalar = block_scalar(t, start, i, n);
            if (scalar >= 0) i = scalar;
        } else if (i < n && (t[i] == '\n' || t[i] == '\r')) {
            // A keyword's value on the next line ("Secret(password=\n    'K')", as pprint wraps a repr): a text, a
            // mapping or a list there.
            const Index line = lines_gap_end(t, i, n);
            if (line < n && value_on_next_line(t, line, n)) i = line;
        }
    }
    return string_prefix_end(t, i, n);
}

inline bool unquoted_stop(char32_t c);

// Whether the ",", ";" or "&" at `i` stands inside an unquoted value: it opens no next key ("&user=", ";Database=",
// ",token:") and neither a blank nor a control character nor the end follows it.
template <typename Char>
bool inner_separator(const Char* t, Index i, Index n) {
    auto key_char = [](char32_t c) {
        return word(c) || c == '.' || c == '%' || c == '+' || c == '[' || c == ']' || c == '-';
    };
    if (i + 1 >= n || t[i + 1] <= ' ' || control(t[i + 1])) return false;
    Index k = i + 1;
    if (t[i] == '&') {
        for (Index e = ampersand_layer_end(t, k, n); e >= 0; e = ampersand_layer_end(t, k, n)) k = e;
    }
    const Index key_end = run_end(t, k, n, key_char);
    return !(key_end > k && key_end < n && (t[key_end] == '=' || (t[i] != '&' && t[key_end] == ':')));
}

// Whether a word goes on at `i`, after a quote inside it: a letter or a digit after punctuation or none ("it's",
// "Q7'!x9", "Q7'&;x9", "Q7'%26x"), a quote in that punctuation only after a '&' or ';' ("Q7\"&\"x"). It ends at a
// blank, a control character, a backslash, a bracket, '<' or '>' (code and markup close there), another quote or a
// ',', ';' or '&' that opens the next key ("Q7'&user=", '"P","b"').
template <typename Char>
bool word_goes_on(const Char* t, Index i, Index n) {
    static constexpr char32_t kClosers[] = U"\\()[]{}<>";
    for (Index j = i; j < n; ++j) {
        const char32_t c = t[j];
        if (digit(c) || alpha(c)) return true;
        if (quote(c)) {
            if (j == i || (t[j - 1] != '&' && t[j - 1] != ';')) return false;
        } else if (c <= ' ' || control(c) || std::char_traits<char32_t>::find(kClosers, 9, c) != nullptr) {
            return false;
        } else if ((c == ',' || c == ';' || c == '&') && !inner_separator(t, j, n)) {
            return false;
        }
    }
    return false;
}

// Whether a backslash before t[i] starts an escape of JSON or Python's repr text: of a quote, a backslash or "/", of a
// control character ("\\n", "\\t") or of a code point ("\\xe9", "\\u00e9", "\\U0001f600").
template <typename Char>
bool text_escape(const Char* t, Index i, Index n) {
    static constexpr char32_t kEscaped[] = U"\"'\\/bfnrt";
    const char32_t c = t[i];
    if (std::char_traits<char32_t>::find(kEscaped, 9, c) != nullptr) return true;
    const Index digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits == 0 || n - i - 1 < digits) return false;
    return std::all_of(t + i + 1, t + i + 1 + digits, [](char32_t d) { return hex(d); });
}

// Where the backslashes at `i` end when the unquoted value goes on past them, one or more that start no escape of JSON
// or Python's repr text, a character of the value after them ("P4\\ss", "CORP\\alice", "P4\\\\ss"); `i` when they
// start such an escape, escaped again or not ("\\n", "\\\\n", "\\x1b"), or stand before what ends the value
// ('\\\\"', "\\ ").
template <typename Char>
Index backslashes_end(const Char* t, Index i, Index n) {
    Index end = i;
    while (end < n && t[end] == '\\') ++end;
    if (end >= n || text_escape(t, end, n)) return i;
    const char32_t c = t[end];
    const bool value_char = c > ' ' && !control(c) && !quote(c) && c != ',' && c != ';' && c != '&';
    return value_char ? end : i;
}

// Where the unquoted value written at `i` ends: at a blank or a control character; at a quote that closes (the word
// does not go on after it: "it's", "ab'cd" and "Q7'&x9" run on), a backslash but for one before such a quote
// ("it\\'s") or one starting no escape of the text (`backslashes_end`: "P4\\ss"); at a ",", ";" or "&" that opens
// the next key ("&user=", ";Database=", ",token:") or stands before what ends the value, where one inside a word
// ("p&ss;x", "Q7&'x9") runs on.
template <typename Char>
Index unquoted_end(const Char* t, Index i, Index n) {
    auto alnum = [](char32_t c) { return digit(c) || alpha(c); };
    while (i < n) {
        const char32_t c = t[i];
        if (quote(c)) {
            if (word_goes_on(t, i + 1, n)) {
                ++i;
                continue;
            }
            return i;
        }
        if (c == '\\') {
            if (i + 1 < n && quote(t[i + 1])) {
                if (!word_goes_on(t, i + 2, n)) return i;
                i += 2;
                continue;
            }
            const Index past = backslashes_end(t, i, n);
            if (past == i) return i;
            i = past;
            continue;
        }
        if (c == ',' || c == ';' || c == '&') {
            if (!inner_separator(t, i, n)) return i;
            // A quote after it runs on only before a letter or a digit ("Q7&'x9"); '","b"' ends the value.
            const char32_t after = t[i + 1];
            if ((quote(after) || after == '\\') && !(quote(after) && i + 2 < n && alnum(t[i + 2]))) return i;
            ++i;
            continue;
        }
        if (c <= ' ' || control(c)) return i;
        ++i;
    }
    return i;
}

template <typename Char>
Index unquoted_value_end(const Char* t, Index start, Index name_end, Index value, Index n);

// A character of an unquoted word alone inside brackets ("(S)"): no blank, quote, separator or bracket.
inline bool bracket_word_char(char32_t c) {
    static constexpr char32_t kStops[] = U"\"'\\,;&:()[]{}";
    return c > ' ' && !control(c) && std::char_traits<char32_t>::find(kStops, 13, c) == nullptr;
}

// Where the word t[start, end) ends, its trailing punctuation left out but a close of a bracket opened in the word
// ("S(x)." ends after ")", "S(x))" after its first ")").
template <typename Char>
Index inner_closes_kept(const Char* t, Index start, Index end) {
    // How many more of each kind open than close in the word: '(', '[', '{'.
    Index opened[3] = {0, 0, 0};
    for (Index j = start; j < end; ++j) {
        const char32_t c = t[j];
        opened[0] += c == '(' ? 1 : c == ')' ? -1 : 0;
        opened[1] += c == '[' ? 1 : c == ']' ? -1 : 0;
        opened[2] += c == '{' ? 1 : c == '}' ? -1 : 0;
    }
    while (end > start && trailing_punctuation(t[end - 1])) {
        const char32_t c = t[end - 1];
        const int kind = c == ')' ? 0 : c == ']' ? 1 : c == '}' ? 2 : -1;
        if (kind >= 0) {
            if (opened[kind] >= 0) break;
            ++opened[kind];
        }
        --end;
    }
    return end;
}

// Where the unquoted credential written at `value` after the name t[start, name_end) ends when it opens with a bracket
// (blanks or separators after it or not) and a word: to the word's end ("password=(S", "password=(S user=bob)",
// "password=(S]x", trailing punctuation left out) or, the word ended by a separator, a quote, a backslash or an opening
// bracket ("password=(S, user=bob)", '{"msg": "password=(S"}', "password=(S( x"), where the word as a value ends; -1
// when the word is a number, code (a call: "password=(S(x))") or a placeholder, or a plain word whose bracket closes
// ("password=(see below)" is prose).
template <typename Char>
Index unclosed_word_end(const Char* t, Index start, Index name_end, Index value, Index n) {
    Index word_start = value + 1;
    while (word_start < n && (t[word_start] == '(' || t[word_start] == '[' || t[word_start] == '{')) ++word_start;
    const bool more = word_start > value + 1;  // brackets opened one after another ("((S")
    const Index innermost = word_start - 1;
    while (word_start < n && (t[word_start] == ' ' || t[word_start] == '\t' || t[word_start] == ',' ||
                              t[word_start] == ';' || t[word_start] == '&' || t[word_start] == ':')) {
        ++word_start;
    }
    Index i = word_start;
    while (i < n && bracket_word_char(t[i])) ++i;
    if (i == word_start) return -1;
    Index end = i;
    Index word_end = i;
    bool opened = false;  // a credential's however plain its word
    static constexpr char32_t kEnds[] = U"\"'\\,;&:";
    if (more) {
        // Brackets opened one after another before the word ("password=((S next", "token=([S(x) next"): a sequence
        // whose rules decide when each closes, a credential's when one never does, hidden to its blank, the closes
        // of the brackets it opens kept in it.
        Index last = -1;
        bool in_turn = true;
        for (Index at = innermost; at >= value; --at) {
            const Index close = bracket_close(t, at, at + 1, n, true);
            if (close < 0) {
                last = -2;  // one never closes ("([S(x))": the "[" does not)
                break;
            }
            in_turn = in_turn && (at == innermost || close == last + 1);
            last = close;
        }
        if (last >= 0) {
            // Each closing right after the one it holds ("password=((S-3:x)) for alice"): the innermost reads as one
            // bracket would, hidden through the last close; any other is the sequence's ("((get(x)) or y)").
            const Index inner_end = in_turn ? unclosed_word_end(t, start, name_end, innermost, n) : -1;
            return inner_end < 0 ? -1 : std::max(inner_end, last + 1);
        }
        opened = true;
        end = inner_closes_kept(t, value, unquoted_end(t, word_start, n));
    } else if (i < n && (t[i] == '(' || t[i] == '[' || t[i] == '{')) {
        // A word before another bracket. The value's bracket closing after the word, the inner one closed before it,
        // reads as the word alone would ("password=(S(x))", "password = (get(x) or y)" a call's), a value hidden
        // through that close or the word's end ("password=(S-6(x))"); one closing inside the word before the inner one,
        // or never, is a credential's, hidden to the word's end, the closes inside it kept ("password=(S(x) next",
        // "password=[S[0] next", "token=[S(x]y)", "password=(S(ss')", "password=(S( user=bob").
        const Index close = bracket_close(t, value, i, n, true);
        const Index inner = bracket_close(t, i, i + 1, n, true);
        const Index plain_end = unquoted_end(t, word_start, n);
        opened = close < 0 || (close < plain_end && !(inner >= 0 && inner < close));
        if (opened) {
            end = inner_closes_kept(t, word_start, plain_end);
        } else if ((end = unquoted_value_end(t, start, name_end, word_start, n)) >= 0) {
            end = std::max(end, close < plain_end ? close + 1 : inner_closes_kept(t, word_start, plain_end));
        }
    } else if (i < n && std::char_traits<char32_t>::find(kEnds, 7, t[i]) != nullptr) {
        // A flow mapping's key ("{openai: K}") or an item under "tokens" ("tokens=[T1, 5]") whose bracket closes: the
        // mapping's or the token list's rules decide.
        const bool key = t[i] == ':' && (i + 1 >= n || t[i + 1] <= ' ');
        Index bare = start;
        while (bare < name_end && t[bare] == '-') ++bare;  // an option's dashes aside ("--tokens")
        const Index close = bracket_close(t, value, i, n, true);
        // One holding a quoted text is a list or a mapping whose texts its rules hide ('(NAME, "K")').
        if (close >= 0 && (key || spells(t, bare, name_end, "tokens") || std::any_of(t + i, t + close, [](char32_t c) {
                               return quote(c);
                           }))) {
            return -1;
        }
        // A value going on past a backslash that starts no escape is a credential's however plain its word
        // ("password=(Pa\\1)", "password=(C:\\secret\\x)").
        const Index plain_end = unquoted_end(t, word_start, n);
        for (Index j = i; j < plain_end && !opened;) {
            if (t[j] != '\\') {
                ++j;
                continue;
            }
            opened = backslashes_end(t, j, n) > j;
            while (j < plain_end && t[j] == '\\') ++j;  // a run read once
        }
        end = unquoted_value_end(t, start, name_end, word_start, n);
        // Its close inside the value hidden with it ("password=(S-3:x)").
        if (end >= 0 && close >= 0 && close < plain_end) end = std::max(end, close + 1);
    } else {
        while (end > word_start && trailing_punctuation(t[end - 1])) --end;
        word_end = end;
    }
    if (end < 0 || word_end == word_start) return -1;
    if (std::all_of(t + word_start, t + word_end, [](char32_t c) { return digit(c); })) return -1;
    if (names_no_credential(t, start, name_end, word_start, word_end, n)) return -1;
    // No rule tells a word from a password: a plain word (letters, lower case past the first) or a name as code
    // writes one (a constant's, dotted: "PASSWORD", "state.auth_required") is read as prose or code when its bracket
    // closes before the text the value stands in does ("password=(see below)", "SECRETS = (PASSWORD, API_KEY)").
    const auto lower_letter = [](char32_t c) { return c >= 'a' && c <= 'z'; };
    const auto upper_name = [](char32_t c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
    const bool plain_word = alpha(t[word_start]) && std::all_of(t + word_start + 1, t + word_end, lower_letter);
    const bool constant = t[word_start] >= 'A' && t[word_start] <= 'Z' && std::all_of(t + word_start, t + word_end, upper_name);
    bool dotted = false;  // names of letters and '_' joined by '.', each not empty
    for (Index j = word_start, part = word_start; j <= word_end; ++j) {
        if (j == word_end || t[j] == '.') {
            if (j == part) {
                dotted = false;
                break;
            }
            dotted = dotted || j < word_end;
            part = j + 1;
        } else if (!alpha(t[j]) && t[j] != '_') {
            dotted = false;
            break;
        }
    }
    const bool plain = !opened && (plain_word || constant || dotted);
    return plain && bracket_close(t, value, i, n, true) >= 0 ? -1 : end;
}

// Where the unquoted credential written at `value` after the name t[start, name_end) ends when it opens with a word
// alone inside brackets ("password=(S)", "api_key=(S)x", "password: {S}": no blank, quote, separator or inner
// bracket in it, read a bounded way as _CLOSE_LOOK), to its blank, its close kept in it; -1 when it opens with none,
// or with YAML's flow list after ":" ("password: [S]"), or the word is a number ("tokens=[464]"), code or a
// placeholder ("{password}" in a template), whose list or mapping rules decide.
template <typename Char>
Index bracketed_word_end(const Char* t, Index start, Index name_end, Index value, Index n) {
    if (value >= n || (t[value] != '(' && t[value] != '[' && t[value] != '{')) return -1;
    Index before = value;
    while (before > 0 && scheme_gap(t[before - 1])) --before;
    if (t[value] == '[' && before > 0 && t[before - 1] == ':') return -1;
    auto closer = [](char32_t c) { return c == '(' ? U')' : c == '[' ? U']' : U'}'; };
    Index word = value + 1;
    while (word < n && (t[word] == '(' || t[word] == '[' || t[word] == '{')) ++word;
    Index i = word;
    // The word is read whole, however long: one past any look, a value opening with a bracket is still a value.
    while (i < n && bracket_word_char(t[i])) ++i;
    // The brackets closed in the order they opened, each by its own kind ("((S))", "[(S)]").
    const Index brackets = word - value;
    bool closed = i > word && n - i >= brackets;
    for (Index k = 0; closed && k < brackets; ++k) closed = static_cast<char32_t>(t[i + k]) == closer(t[word - 1 - k]);
    if (!closed) return unclosed_word_end(t, start, name_end, value, n);
    if (std::all_of(t + word, t + i, [](char32_t c) { return digit(c); })) return -1;
    if (names_no_credential(t, start, name_end, word, i, n)) return -1;
    const Index word_end = i + brackets;
    // A close of a bracket opened past the word's kept ("password=(S)(x) next").
    return std::max(inner_closes_kept(t, word_end, unquoted_end(t, value, n)), word_end);
}

// Where the unquoted value t[value, end) ends when it is itself a credential's name or an authorization scheme
// followed by ":" ("password: token: T", "Authorization: Bearer: T"): it opens a field of its own, whose value is
// hidden with it, the name's last, a quoted one to its closing quote; `end` when it opens none.
template <typename Char>
Index opened_field_end(const Char* t, Index value, Index end, Index n) {
    Index word = value;
    while (end < n && t[end] == ':' &&
           (is_credential_name(t, word, end) || spells(t, word, end, "bearer") || spells(t, word, end, "token") ||
            scheme_field(t, word, end))) {
        word = run_end(t, end + 1, n, [](char32_t c) { return scheme_gap(c); });
        if (word < n && quote(t[word])) {  // "password: token: 'T'"
            const Index close = quoted_end(t, word + 1, n, t[word], false, false);
            return close < n && t[close] == t[word] ? close + 1 : close;
        }
        if (word >= n || unquoted_stop(t[word])) break;
        Index next_end = unquoted_end(t, word, n);
        while (next_end > word && trailing_punctuation(t[next_end - 1])) --next_end;
        if (next_end == word) break;
        end = next_end;
    }
    return end;
}

// Where the unquoted credential t[value, end) (trailing punctuation left out) ends as masked, under a keyword's name or
// a header's alike: a field it opens taken in (opened_field_end), the closing brace of "${DB_PASSWORD:-P}" too; -1
// when it is a variable alone ("${DB_PASSWORD}"), which names where the value comes from.
template <typename Char>
Index credential_value_end(const Char* t, Index value, Index end, Index n) {
    end = opened_field_end(t, value, end, n);
    if (t[value] == '$' && value + 2 < n && t[value + 1] == '{' && (alpha(t[value + 2]) || t[value + 2] == '_')) {
        const Index name_stop = run_end(t, value + 2, n, [](char32_t c) { return alpha(c) || digit(c) || c == '_'; });
        if (name_stop < n && t[name_stop] == '}' && end <= name_stop + 1) return -1;
    }
    // None of the value's braces left behind.
    if (t[value] == '$' && value + 1 < end && t[value + 1] == '{' && end < n && t[end] == '}' &&
        std::find(t + value, t + end, static_cast<Char>('}')) == t + end) {
        ++end;
    }
    return end;
}

// Where the ":" before the value of a YAML key written after "?" stands ("? password\n: P"), the key at `start`, "?"
// alone before it on its line (or a list item's "- ?"), or the one line of a block scalar written after it ("? |\n
// password", "? >-"), which ends at `i` (or at a comment there, "? password  # old"), and the ":" opening the next
// line; `i` when there is none.
template <typename Char>
Index complex_key_colon(const Char* t, Index start, Index i, Index n) {
    const Index key = start > 0 && quote(t[start - 1]) ? start - 1 : start;  // quoted or not ("? 'password'")
    Index mark = key;
    while (mark > 0 && scheme_gap(t[mark - 1])) --mark;
    if (mark > 0 && t[mark - 1] == '\n') {
        // The key opens its line: the block scalar's indicator ends the line before ("|", ">-", "|2+").
        Index indicator = mark - 1;
        if (indicator > 0 && t[indicator - 1] == '\r') --indicator;
        while (indicator > 0 && scheme_gap(t[indicator - 1])) --indicator;
        while (indicator > 0 && (t[indicator - 1] == '+' || t[indicator - 1] == '-' || digit(t[indicator - 1]))) {
            --indicator;
        }
        if (indicator < 1 || (t[indicator - 1] != '|' && t[indicator - 1] != '>')) return i;
        mark = indicator - 1;
        while (mark > 0 && scheme_gap(t[mark - 1])) --mark;
        if (mark == indicator - 1) return i;
    } else if (mark == key) {
        return i;
    }
    for (int property = 0; property < 2 && mark > 0 && t[mark - 1] != '?'; ++property) {
        // A tag or an anchor before the key, or both ("? !!str password", as the canonical style writes it, "? &a
        // password"), each read a bounded way back.
        Index tag = mark;
        while (tag > 0 && mark - tag < 128 && t[tag - 1] > ' ' && t[tag - 1] != 0x7f) --tag;
        if (!((t[tag] == '!' || t[tag] == '&') && tag > 0 && scheme_gap(t[tag - 1]))) break;
        mark = tag;
        while (mark > 0 && scheme_gap(t[mark - 1])) --mark;
    }
    if (mark < 1 || t[mark - 1] != '?') return i;
    Index line = mark - 1;
    while (line > 0 && scheme_gap(t[line - 1])) --line;
    if (line > 0 && t[line - 1] == '-') {  // a list's item ("- ? password")
        --line;
        while (line > 0 && scheme_gap(t[line - 1])) --line;
    }
    if (line > 0 && t[line - 1] != '\r' && t[line - 1] != '\n') return i;
    if (t[i] == '#') {  // a comment after blanks runs to the line's end
        if (!scheme_gap(t[i - 1])) return i;
        Index end = i;
        while (end < n && t[end] != '\r' && t[end] != '\n') ++end;
        if (end >= n) return i;
        i = end;
    }
    const Index next = i + ((t[i] == '\r' && i + 1 < n && t[i + 1] == '\n') ? 2 : 1);
    Index colon = run_end(t, next, n, [](char32_t c) { return scheme_gap(c); });
    while (colon < n && (t[colon] == '\r' || t[colon] == '\n')) {  // blank lines before the ":" ("? |\n  key\n\n: S")
        const Index line = colon + ((t[colon] == '\r' && colon + 1 < n && t[colon + 1] == '\n') ? 2 : 1);
        colon = run_end(t, line, n, [](char32_t c) { return scheme_gap(c); });
    }
    if (colon < n && t[colon] == ':' &&
        (colon + 1 == n || t[colon + 1] == ' ' || t[colon + 1] == '\t' || t[colon + 1] == '\r' || t[colon + 1] == '\n')) {
        return colon;
    }
    return i;
}

// Where a quoted value closed at `close` ends when adjacent literals continue it ("'P1'\n    'P2'", as pprint splits
// a long text): at the last one's closing quote; `close` when none follows; the text's end when the last one opened
// is never closed (a text cut inside it), as a single unclosed literal is hidden to the end. Each piece may be
// bytes ("b'P1'\n b'P2'") or in the other quote (pprint writes a piece holding "'" in '"').
template <typename Char>
Index adjacent_literals_end(const Char* t, Index close, Index n, char32_t quote_char) {
    if (close >= n || t[close] != quote_char) return close;
    while (true) {
        const Index next = run_end(t, close + 1, n, [](char32_t c) { return pair_gap(c); });
        if (next == close + 1 || next >= n) break;
        const Index opening = string_prefix_end(t, next, n);
        if (opening >= n || !quote(t[opening])) break;
        const char32_t piece = t[opening];
        Index end = opening + 1;
        while (end < n && t[end] != piece && t[end] != '\n') end += t[end] == '\\' ? 2 : 1;
        if (end >= n) return n;
        if (t[end] != piece) break;
        close = end;
    }
    return close;
}

template <typename Char>
Index scheme_field_value(const Char* t, Index colon, Index n, std::vector<Span>& spans);

// Whether an authorization scheme's parameter starts at `i`, its name and '=' ('response="R"', "nonce=N", blanks
// around '=': "response = R"); not a token's '=' padding.
template <typename Char>
bool auth_parameter(const Char* t, Index i, Index n) {
    const Index name_end = run_end(t, i, n, [](char32_t c) { return alpha(c) || digit(c) || c == '_' || c == '.' || c == '-'; });
    const Index q = run_end(t, name_end, n, [](char32_t c) { return scheme_gap(c); });
    if (!(name_end > i && q < n && t[q] == '=')) return false;
    const Index v = run_end(t, q + 1, n, [](char32_t c) { return scheme_gap(c); });
    return v < n && t[v] != '=' && !(t[v] <= ' ' || t[v] == 0x7f);
}

// Where the credentials of a header value written at `start` (the name's first letter) lie, into
// `spans`: an authorization or API-key header's value, a cookie header's cookie values. Returns
// where the scan goes on (-1: no header value here).
template <typename Char>
Index header_values(const Char* t, Index start, Index n, std::vector<Span>& spans, Objects<Char>& objects) {
    Index i = run_end(t, start, n, [](char32_t c) { return header_name_char(c); });
    const Index name_end = i;
    const HeaderKind kind = header_kind(t, start, i);
    if (kind == HeaderKind::kNone) return -1;
    if (i < n && quote(t[i])) {
        ++i;
    } else if (i + 1 < n && t[i] == '\\' && quote(t[i + 1])) {
        i += 2;
    }
    i = run_end(t, i, n, [](char32_t c) { return scheme_gap(c); });
    if (i < n && (t[i] == '\r' || t[i] == '\n' || t[i] == '#')) i = complex_key_colon(t, start, i, n);
    if (!(i < n && (t[i] == ':' || t[i] == '=' || (t[i] == ',' && opens_pair(t, start))))) return -1;
    if (t[i] == ':') {
        const Index block = block_values(t, start, run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); }), n, spans);
        if (block != -2) return block;
    }
    i = value_start(t, start, i, n);
    if (i < 0) return -1;
    const Opening opening = opening_quote(t, i, n);
    const char32_t closing = opening.quote;  // 0: unquoted
    const bool escaped = opening.escaped;
    i = opening.start;
    if (kind == HeaderKind::kCookie || kind == HeaderKind::kSetCookie) {
        return cookie_values(t, i, n, closing, escaped, kind == HeaderKind::kSetCookie, spans);
    }
    auto stop = [&](Index j) {
        if (j >= n || control(t[j])) return true;
        const char32_t c = t[j];
        if (closing == 0) return j == unquoted_end(t, j, n);
        if (escaped) return c == '\\' && j + 1 < n && t[j + 1] == closing;
        return c == closing && !doubled_quote(t, j, n);
    };
    Index value = i;
    const Index word_end = run_end(t, i, n, [](char32_t c) { return alpha(c); });
    const bool digest = spells(t, i, word_end, "digest");
    if (word_end > i && (kind == HeaderKind::kAuthorization || key_scheme(t, i, word_end) || digest)) {
        const Index gap_end = run_end(t, word_end, n, [](char32_t c) { return scheme_gap(c); });
        if (gap_end > word_end && !stop(gap_end)) value = gap_end;
    }
    if (closing == 0 && word_end > i && (kind == HeaderKind::kAuthorization || digest)) {
        // Its whole value is the credential: after a scheme and ':' ("Digest: R", as scheme_field_value reads it as
        // any field's value), or a scheme's parameters ('Digest response="R", nonce="N"'), hidden to its line's end.
        const Index colon = run_end(t, word_end, n, [](char32_t c) { return scheme_gap(c); });
        if (colon < n && t[colon] == ':' && scheme_field(t, i, word_end)) return scheme_field_value(t, colon, n, spans);
        if (value > i && auth_parameter(t, value, n)) return scheme_field_value(t, value - 1, n, spans);
    }
    Index end = closing == 0 ? unquoted_end(t, value, n) : value;
    // Inside quotes a backslash escapes the next character ('"Digest response=\\"R\\""', as JSON writes it), and a
    // doubled quote is one of the value's ("'a''K'", as YAML writes it).
    while (closing != 0 && !stop(end)) {
        const bool pair = t[end] == '\\' ? end + 1 < n && !control(t[end + 1]) : doubled_quote(t, end, n);
        end += !escaped && pair ? 2 : 1;
    }
    if (closing == 0) {
        if (const Index word_end = bracketed_word_end(t, start, name_end, value, n); word_end >= 0) {
            spans.push_back({value, word_end});
            return word_end;
        }
        if (opens_sequence(t, value, n)) return sequence_texts(t, value, n, spans);
        if (value < n && t[value] == '{') return nested_values(t, value, n, spans, objects);
        if (const Index call = object_repr_call(t, value, n); call >= 0) return repr_texts(t, value, call, n, spans);
        if (reads_as_code(t, value, n)) return -1;
        while (end > value && trailing_punctuation(t[end - 1])) --end;
        if (end - value == 4) {
            static constexpr char32_t kNone[] = U"None";
            static constexpr char32_t kNull[] = U"null";
            if (std::equal(t + value, t + end, kNone) || std::equal(t + value, t + end, kNull)) return -1;
        }
        if (end > value && names_no_credential(t, start, name_end, value, end, n)) return -1;
        if (end > value) end = credential_value_end(t, value, end, n);
    } else if (!escaped && end > value) {
        // pprint splits a long value into adjacent literals ("'Bearer '\n 'T'"): read to the last, as a name's.
        end = adjacent_literals_end(t, end, n, closing);
        if (end < n && quote(t[end]) && t[end] != closing) {
            // Its last piece in the other quote: both outer quotes hidden with it, its scheme too (see separated_value).
            value = i - 1;
            ++end;
        }
    }
    if (end <= value) return -1;
    spans.push_back({value, end});
    return end;
}

// Whether t[start, end) is a name of one short word that, before ": ", is prose as often as a field
// ("Invalid key: ...", "Session: started"): its value is masked only when it is quoted or written with "=".
template <typename Char>
bool prose_name(const Char* t, Index start, Index end) {
    for (std::string_view name : {"key", "pass", "session", "auth", "sig", "bearer"}) {
        if (spells(t, start, end, name)) return true;
    }
    return false;
}

// Whether t[value, end) is a number of at most four digits under the name t[start, name_end) ending in "key"
// with a key of data's word before it ("sort_key=3", "page_key: 2"): an index or a count. Under any other key's name
// ("secret_key=4821", "totp_key: 4821", "key=7") the number is masked, as are a password's, a token's and a header's
// digits.
template <typename Char>
bool small_number_of_a_key(const Char* t, Index start, Index name_end, Index value, Index end) {
    // Qualifiers ending the name (a number, a version, an environment: "sort_key_2", "sort_key_prod", "pageKeyV2")
    // leave the words before them to decide, as for a credential's name; so do digits glued to it ("pageKey2").
    for (WordSpan span = last_word_span(t, start, name_end);
         span.start > start && qualifier_word(last_word(t, span.start, span.end));
         span = last_word_span(t, start, name_end)) {
        name_end = span.start;
        while (name_end > start && (t[name_end - 1] == '_' || t[name_end - 1] == '-')) --name_end;
    }
    while (name_end > start && digit(t[name_end - 1])) --name_end;
    if (name_end - start < 3 || !spells(t, name_end - 3, name_end, "key") || end - value < 1 || end - value > 4) {
        return false;
    }
    for (Index i = value; i < end; ++i) {
        if (!digit(t[i])) return false;
    }
    // The word before "key": the rest of the last word ("sortkey"), or the word before it ("sort_key", "sortKey").
    const std::string word = last_word(t, start, name_end - 3);
    for (std::string_view w : kDataKeyWords) {
        if (word == w) return true;
    }
    return false;
}

// The value inside the quotes `opening` opened, into `spans`; returns where it ends (-1: it is empty).
template <typename Char>
Index quoted_value(const Char* t, const Opening& opening, Index n, std::vector<Span>& spans) {
    const Index end = quoted_end(t, opening.start, n, opening.quote, opening.escaped, false);
    if (end <= opening.start) return -1;
    spans.push_back({opening.start, end});
    return end;
}

// What ends an unquoted value: a blank, a control character, a quote, ",", ";", "&" or a backslash.
inline bool unquoted_stop(char32_t c) {
    return c <= ' ' || control(c) || quote(c) || c == ',' || c == ';' || c == '&' || c == '\\';
}

// Where the unquoted value written at `value` after the name t[start, name_end) ends, trailing punctuation left
// out; -1 when it is no credential: empty, None or null, code or a placeholder.
template <typename Char>
Index unquoted_value_end(const Char* t, Index start, Index name_end, Index value, Index n) {
    if (reads_as_code(t, value, n)) return -1;
    Index end = unquoted_end(t, value, n);
    while (end > value && trailing_punctuation(t[end - 1])) --end;
    if (end == value) return -1;
    if (end - value == 4) {
        static constexpr char32_t kNone[] = U"None";
        static constexpr char32_t kNull[] = U"null";
        if (std::equal(t + value, t + end, kNone) || std::equal(t + value, t + end, kNull)) return -1;
    }
    if (names_no_credential(t, start, name_end, value, end, n)) return -1;
    return credential_value_end(t, value, end, n);
}

// Where the unquoted value written at `value` after the name t[start, name_end) lies, trailing punctuation left
// out: after an authorization scheme and its blanks ("token: Bearer T" masks "T", as an authorization header
// does), if a value follows them; end -1 when it is no credential: empty, None or null, code or a placeholder.
template <typename Char>
Span unquoted_value(const Char* t, Index start, Index name_end, Index value, Index n) {
    const Index scheme_end = run_end(t, value, n, [](char32_t c) { return alpha(c); });
    if (spells(t, value, scheme_end, "digest")) {
        // A Digest's parameters ("x-auth=Digest response=R, nonce=N"): hidden to the line's end, as an authorization
        // header's are.
        const Index gap_end = run_end(t, scheme_end, n, [](char32_t c) { return scheme_gap(c); });
        std::vector<Span> field;
        if (gap_end > scheme_end && auth_parameter(t, gap_end, n) && scheme_field_value(t, gap_end - 1, n, field) >= 0) {
            return field.front();
        }
    }
    if (key_scheme(t, value, scheme_end)) {
        const Index gap_end = run_end(t, scheme_end, n, [](char32_t c) { return scheme_gap(c); });
        if (gap_end > scheme_end && gap_end < n && !unquoted_stop(t[gap_end])) {
            value = gap_end;
        }
    }
    return {value, unquoted_value_end(t, start, name_end, value, n)};
}

// Whether t[value, end) is what a help text writes for the value of the option t[start, name_end): the option's name
// in capitals ("--api-key API_KEY"), or a kind of text ("TEXT", "TOKEN").
template <typename Char>
bool metavar(const Char* t, Index start, Index name_end, Index value, Index end) {
    for (std::string_view kind : {"TEXT", "STRING", "STR", "VALUE", "KEY", "TOKEN", "PASSWORD", "SECRET"}) {
        if (end - value == static_cast<Index>(kind.size()) && written(t, value, end, kind)) return true;
    }
    Index name = start;
    while (name < name_end && t[name] == '-') ++name;
    if (end - value != name_end - name) return false;
    for (Index k = 0; k < end - value; ++k) {
        const char32_t c = t[name + k];
        const char32_t upper = c == '-' ? U'_' : (c >= 'a' && c <= 'z') ? c - 32 : c;
        if (t[value + k] != upper) return false;
    }
    return true;
}

// Whether t[start, end) names a session ("session", "chat_session", qualifiers after it or not): a mapping under it
// is the session's record ('{"session": {"id": "s-1", "user": "bob"}}'), whose own names decide; a text under it is
// the session's key and hidden.
template <typename Char>
bool names_a_session(const Char* t, Index start, Index end) {
    WordSpan span = last_word_span(t, start, end);
    while (span.start < span.end && qualifier_word(last_word(t, span.start, span.end))) {
        span = last_word_span(t, start, span.start);
    }
    return span.start < span.end && without_digits(last_word(t, span.start, span.end)) == "session";
}

// Where the value of the credential named t[start, name_end) lies, by its shape, the value written from `opening`:
// a quoted text, a list or tuple and a mapping (every value inside masked), or an unquoted value (unquoted_value; a
// small number of a key of data's stays); into `spans`. Returns where the scan goes on (-1: no value here).
template <typename Char>
Index credential_value(const Char* t, Index start, Index name_end, const Opening& opening, Index n,
                       std::vector<Span>& spans, Objects<Char>& objects) {
    if (opening.quote != 0) return quoted_value(t, opening, n, spans);
    if (const Index word_end = bracketed_word_end(t, start, name_end, opening.start, n); word_end >= 0) {
        spans.push_back({opening.start, word_end});
        return word_end;
    }
    if (opens_sequence(t, opening.start, n)) return sequence_texts(t, opening.start, n, spans);
    if (opening.start < n && t[opening.start] == '{') {
        return names_a_session(t, start, name_end) ? -1 : nested_values(t, opening.start, n, spans, objects);
    }
    if (const Index mapping = mapping_call(t, opening.start, n); mapping >= 0) {
        return names_a_session(t, start, name_end) ? -1 : nested_values(t, mapping, n, spans, objects);
    }
    if (const Index call = collection_call(t, opening.start, n); call >= 0) return sequence_texts(t, call, n, spans);
    if (const Index call = object_repr_call(t, opening.start, n); call >= 0) {
        return repr_texts(t, opening.start, call, n, spans);
    }
    const auto [value, end] = unquoted_value(t, start, name_end, opening.start, n);
    if (end < 0 || small_number_of_a_key(t, start, name_end, value, end)) return -1;
    spans.push_back({value, end});
    return end;
}

// Whether the word at `start` is an item of a list or tuple written without quotes: "[" or "(" or ", " stands
// before it ("[serve, --token, T]", as a list of a command line's items is written joined).
template <typename Char>
bool unquoted_item(const Char* t, Index start) {
    Index before = start;
    while (before > 0 && scheme_gap(t[before - 1])) --before;
    return before > 0 && (t[before - 1] == '[' || t[before - 1] == '(' || t[before - 1] == ',');
}

// Where the value of a record written as text that pairs a credential's name with its value lies, into `spans`:
// "{'name': 'DB_PASSWORD', 'value': 'P'}", "Header(name='x-api-key', value='K')", '{"key": "token", "data": "T"}'
// (a name field of kRecordNameFields, quoted or a keyword, whose text at `start` names a credential, quoted or in
// YAML's flow style ("{name: DB_PASSWORD, value: P}"), then after ", " a value field of kRecordValueFields). A value
// written as a mapping or a list has every value inside it masked (nested_values). Returns where the scan goes on (-1: no such record here).
template <typename Char>
Index record_value(const Char* t, Index start, Index n, std::vector<Span>& spans, Objects<Char>& objects) {
    const bool quoted = start >= 1 && quote(t[start - 1]);
    const Index name_end = run_end(t, start, n, [](char32_t c) { return header_name_char(c); });
    if (quoted && !(name_end < n && t[name_end] == t[start - 1])) return -1;
    if (header_kind(t, start, name_end) == HeaderKind::kNone && !is_credential_name(t, start, name_end)) return -1;
    // The field before the name, read backwards: blanks, ":" or "=", blanks, its closing quote if any.
    Index j = quoted ? start - 1 : start;
    while (j > 0 && scheme_gap(t[j - 1])) --j;
    if (!(j > 0 && (t[j - 1] == ':' || t[j - 1] == '='))) return -1;
    --j;
    while (j > 0 && scheme_gap(t[j - 1])) --j;
    if (j > 0 && quote(t[j - 1])) --j;
    const Index field_end = j;
    while (j > 0 && alpha(t[j - 1])) --j;
    if (j > 0 && (word(t[j - 1]) || t[j - 1] == '-')) return -1;
    if (!spells_field(t, j, field_end, kRecordNameFields)) return -1;
    // Unquoted, the record is a mapping in YAML's flow style ("{name: DB_PASSWORD, value: K}"): its field opens it
    // or follows another's ",".
    if (!quoted) {
        Index opener = j;
        while (opener > 0 && scheme_gap(t[opener - 1])) --opener;
        if (!(opener > 0 && (t[opener - 1] == '{' || t[opener - 1] == ','))) return -1;
    }
    // The field after it.
    Index i = run_end(t, name_end + (quoted ? 1 : 0), n, [](char32_t c) { return scheme_gap(c); });
    if (!(i < n && t[i] == ',')) return -1;
    i = run_end(t, i + 1, n, [](char32_t c) { return pair_gap(c); });
    if (i < n && quote(t[i])) ++i;
    const Index field = i;
    i = run_end(t, i, n, [](char32_t c) { return alpha(c); });
    if (!spells_field(t, field, i, kRecordValueFields)) return -1;
    if (i < n && quote(t[i])) ++i;
    i = run_end(t, i, n, [](char32_t c) { return scheme_gap(c); });
    if (!(i < n && (t[i] == ':' || t[i] == '='))) return -1;
    i = run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); });
    return credential_value(t, start, name_end, opening_quote(t, i, n), n, spans, objects);
}

// Where the line holding `i` starts.
template <typename Char>
Index line_start(const Char* t, Index i) {
    while (i > 0 && t[i - 1] != '\r' && t[i - 1] != '\n') --i;
    return i;
}

// Of the line starting at `line`: where its first character after its blanks stands (`content`), and where its
// first field does (`body`), after a list item's "- " if one opens it; `blank` for a blank line.
struct ItemLine {
    bool blank;
    Index content;
    Index body;
};

template <typename Char>
ItemLine item_line(const Char* t, Index line, Index n) {
    auto gap = [](char32_t c) { return scheme_gap(c); };
    const Index content = run_end(t, line, n, gap);
    if (content >= n || t[content] == '\r' || t[content] == '\n') return {true, content, content};
    Index body = content;
    if (t[body] == '-' && body + 1 < n && scheme_gap(t[body + 1])) body = run_end(t, body + 1, n, gap);
    return {false, content, body};
}

// Where the value of a record written as YAML writes a list's item lies, when the name written at `start` ends its
// line and is a credential's, under a field of kRecordNameFields ('- name: DB_PASSWORD\n  value: K'): the inline
// value of a field of kRecordValueFields among the item's fields, before or after the name, other fields between,
// into `spans`. Returns where the scan goes on (-1: no such record here). A value written on the lines below its
// field ("valueFrom:\n    secretKeyRef: ...") names where the credential is kept, and stays.
template <typename Char>
Index block_record_value(const Char* t, Index start, Index n, std::vector<Span>& spans) {
    auto gap = [](char32_t c) { return scheme_gap(c); };
    const Index name_end = run_end(t, start, n, [](char32_t c) { return header_name_char(c); });
    Index read = name_end;
    const bool quoted = start >= 1 && quote(t[start - 1]);
    if (quoted) {
        if (!(name_end < n && t[name_end] == t[start - 1])) return -1;
        ++read;
    }
    const Index after = run_end(t, read, n, gap);
    if (after < n && t[after] != '\r' && t[after] != '\n') return -1;
    if (header_kind(t, start, name_end) == HeaderKind::kNone && !is_credential_name(t, start, name_end)) return -1;
    // The field before the name: blanks, ":", the field's name, where the line (after "- ") starts.
    Index j = start - (quoted ? 1 : 0);
    while (j > 0 && scheme_gap(t[j - 1])) --j;
    if (!(j > 0 && t[j - 1] == ':')) return -1;
    Index field_end = j - 1;
    // A quoted field ('- "name": "API_KEY"', PyYAML's default_style).
    const bool field_quoted = field_end > 0 && quote(t[field_end - 1]);
    if (field_quoted) --field_end;
    Index field = field_end;
    while (field > 0 && alpha(t[field - 1])) --field;
    if (!spells_field(t, field, field_end, kRecordNameFields)) return -1;
    if (field_quoted) {
        if (!(field > 0 && t[field - 1] == t[field_end])) return -1;
        --field;
    }
    const Index line = line_start(t, field);
    const ItemLine own = item_line(t, line, n);
    if (own.blank || own.body != field) return -1;
    const Index column = field - line;
    const size_t before = spans.size();
    // Takes the value of the line starting at `at` if it is one of the item's fields; false once the item has ended
    // (at its "- " going back, before the next item or a line less indented going on).
    auto look = [&](Index at, bool backwards) {
        const ItemLine l = item_line(t, at, n);
        if (l.blank) return true;
        if (l.content - at > column || (l.body > l.content && l.content - at >= column)) return true;  // a field's block
        if (l.body - at != column || (l.body > l.content && !backwards)) return false;
        const Index end = line_end(t, l.body, n);
        const BlockLine fields = block_line(t, at, l.body, end, n);
        if (fields.key_start < 0 || !spells_field(t, fields.key_start, fields.key_end, kRecordValueFields)) return l.body == l.content;
        if (fields.value_start >= 0) {
            const Index opening = fields.value_start - (quote(t[fields.value_start - 1]) ? 1 : 0);  // a quoted value's quote
            if (block_scalar_text(t, l.body, opening, n, spans) == -2) {
                spans.push_back({fields.value_start, continued_value(t, l.body, opening, fields.value_end, n)});
            }
        } else {
            Index colon = fields.key_end;
            while (t[colon] != ':') ++colon;
            if (run_end(t, colon + 1, n, [](char32_t c) { return scheme_gap(c); }) == end) text_below(t, l.body, n, spans);
        }
        return l.body == l.content;
    };
    if (own.content == own.body) {  // back to the item's "- "
        Index at = line;
        for (size_t k = 0; k < kBlockLookLines && at > 0; ++k) {
            at = line_start(t, at - 1);
            if (!look(at, true)) break;
        }
    }
    Index at = line_end(t, field, n);
    for (size_t k = 0; k < kBlockLookLines && at < n; ++k) {
        at = next_line(t, at, n);
        if (at >= n || !look(at, false)) break;
        at = line_end(t, at, n);
    }
    if (spans.size() == before) return -1;
    std::sort(spans.begin() + static_cast<std::ptrdiff_t>(before), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    return read;
}

// Where the "-" of a list item's "- " stands right before `i` (blanks between), or -1.
template <typename Char>
Index item_dash_before(const Char* t, Index i) {
    Index dash = i;
    while (dash > 0 && scheme_gap(t[dash - 1])) --dash;
    return dash < i && dash > 0 && t[dash - 1] == '-' ? dash - 1 : -1;
}

// Where the value of the list's item on the line after the line break at `after` lies, when its "- " stands at
// `column`: inside its quotes if it is a quoted text, else the rest of its line; {0, -1}: no such item.
template <typename Char>
Span next_item_value(const Char* t, Index after, Index column, Index n) {
    const Index line = next_line(t, after, n);
    if (line >= n) return {0, -1};
    const ItemLine item = item_line(t, line, n);
    if (item.blank || item.content - line != column || item.body == item.content) return {0, -1};
    Index end = line_end(t, item.body, n);
    const QuotedText text = quoted_text(t, item.body, n);
    if (text.found && run_end(t, text.after, n, [](char32_t c) { return scheme_gap(c); }) == end) {
        return {text.start, value_run_on(t, text.start, text.end, column, n)};
    }
    while (scheme_gap(t[end - 1])) --end;
    return {item.body, value_run_on(t, item.body, end, column, n)};
}

// Where the value of a command-line option t[start, name_end) naming a credential lies when the option is a list's
// item as YAML writes a command's arguments ('args:\n- --api-key\n- K', '  - "--password"\n  - "P"'): the next
// line's item at the column of the option's "- ", a quoted text or the rest of its line, into `spans`; returns where
// the scan goes on (-1: none). The next option and a help text's placeholder stay, as after blanks. `first`: where
// the option's item starts (its quote if quoted); `after`: the line break after it.
template <typename Char>
Index item_option_value(const Char* t, Index start, Index name_end, Index first, Index after, Index n, std::vector<Span>& spans) {
    static constexpr const char* kNoValues[] = {"None", "null", "true", "false", "True", "False"};
    const Index dash = item_dash_before(t, first);
    if (dash < 0 || !is_credential_name(t, start, name_end)) return -1;
    const Index line = line_start(t, dash);
    for (Index k = line; k < dash; ++k) {
        if (!scheme_gap(t[k])) return -1;
    }
    const auto [value, end] = next_item_value(t, after, dash - line, n);
    if (end < 0 || end == value || t[value] == '-' || metavar(t, start, name_end, value, end) || written_among(t, value, end, kNoValues)) {
        return -1;
    }
    spans.push_back({value, end});
    return end;
}

// Where a value written on the lines below its empty field lies ('value:\n    K', the field at `key`): every line
// below indented deeper than the field, when the first of them opens no mapping nor list (a "valueFrom:" naming
// where a credential is kept stays), into `spans`.
template <typename Char>
void text_below(const Char* t, Index key, Index n, std::vector<Span>& spans) {
    const Span lines = deeper_lines(t, line_end(t, key, n), name_indent(t, key, n), n);
    if (lines.start < 0) return;
    const Index line = line_start(t, lines.start);
    if (block_line(t, line, lines.start, line_end(t, lines.start, n), n).opens_structure()) return;
    spans.push_back(lines);
}

// Where the value of a pair written as YAML writes a list in a list lies, when the name written at `start` is a
// header's or a credential's and ends its line ('- - x-api-key\n  - K', '- - authorization\n  - Bearer T'): the
// next line's item at the column of the name's "- ", a quoted text or the rest of its line, masked whole, into
// `spans`. Returns where the scan goes on (-1: no such pair).
template <typename Char>
Index block_pair_value(const Char* t, Index start, Index n, std::vector<Span>& spans) {
    static constexpr const char* kNoValues[] = {"None", "null", "true", "false", "True", "False"};
    auto gap = [](char32_t c) { return scheme_gap(c); };
    const Index name_end = run_end(t, start, n, [](char32_t c) { return header_name_char(c); });
    Index first = start, after = name_end;
    if (start >= 1 && quote(t[start - 1])) {
        if (!(name_end < n && t[name_end] == t[start - 1])) return -1;
        first = start - 1;
        after = name_end + 1;
    }
    after = run_end(t, after, n, gap);
    if (!(after < n && (t[after] == '\r' || t[after] == '\n'))) return -1;
    // Before the name: "- ", "- " and blanks back to the line's start.
    const Index dash = item_dash_before(t, first);
    const Index outer = dash >= 0 ? item_dash_before(t, dash) : -1;
    if (outer < 0) return -1;
    Index k = outer;
    while (k > 0 && scheme_gap(t[k - 1])) --k;
    if (!(k == 0 || t[k - 1] == '\r' || t[k - 1] == '\n')) return -1;
    if (header_kind(t, start, name_end) == HeaderKind::kNone && !is_credential_name(t, start, name_end)) return -1;
    const Span found = next_item_value(t, after, dash - k, n);
    if (found.end < 0 || (!quote(t[found.start - 1]) && written_among(t, found.start, found.end, kNoValues))) return -1;
    spans.push_back(found);
    return found.end;
}

// How a name says the items of a list under it are credentials, the one rule for a list's name in text and in a
// record's values: kCredentials for a credential's name (is_credential_name: "api_keys", "access_tokens"), whatever
// its value; kTokens for "tokens", which names credentials only over a list ('{"tokens": ["T1", "T2"]}',
// "tokens=['T']", "tokens:\n- T"), its plain integers a model's token ids ("tokens: [464, 3797]") that stay; a
// count ("tokens: 5") or a mapping under it stays; kNone for any other name.
enum class ListName { kNone, kCredentials, kTokens };
template <typename Char>
ListName list_name(const Char* t, Index start, Index end) {
    if (is_credential_name(t, start, end)) return ListName::kCredentials;
    while (start < end && t[start] == '-') ++start;  // an option's dashes aside ("--tokens={...}")
    return spells(t, start, end, "tokens") ? ListName::kTokens : ListName::kNone;
}

// Whether the value of the name written at `start`, its separator at `separator`, is a list: a list or a tuple
// written after it ("[T1, T2]", "('T',)"), or, after a ":" ending its line, YAML's block list ("tokens:\n- T"), or its
// items joined on the name's line ("tokens: - T").
template <typename Char>
bool lists_value(const Char* t, Index start, Index separator, Index n) {
    const Index first = properties_end(t, run_end(t, separator + 1, n, [](char32_t c) { return scheme_gap(c); }), n);
    if (t[separator] == ':' && flat_item(t, first, n) > first) return true;
    const Index after = block_header_end(t, first, n).start;
    if (t[separator] == ':' && 0 <= after && after < n) {
        const Index item = block_first_line(t, after, n).end;
        if (item < n && t[item] == '-' && (item + 1 == n || scheme_gap(t[item + 1]) || t[item + 1] == '\r' || t[item + 1] == '\n')) {
            return true;
        }
    }
    const Index value = value_start(t, start, separator, n);
    return value >= 0 && (opens_sequence(t, value, n) || opens_set(t, value, n) || collection_call(t, value, n) >= 0);
}

// Whether the value of the name written at `start`, its separator at `separator`, is a mapping written after it
// ("{'access': 'T'}", "{}"): a "{" that opens no set.
template <typename Char>
bool maps_value(const Char* t, Index start, Index separator, Index n) {
    const Index value = value_start(t, start, separator, n);
    return value >= 0 && ((value < n && t[value] == '{' && !opens_set(t, value, n)) || mapping_call(t, value, n) >= 0);
}

// Whether a ":" at `separator` ends its line, a YAML block's indented lines after it, no list's ("tokens:\n
// access: T").
template <typename Char>
bool block_follows(const Char* t, Index separator, Index n) {
    if (t[separator] != ':') return false;
    const Index after = block_header_end(t, run_end(t, separator + 1, n, [](char32_t c) { return scheme_gap(c); }), n).start;
    if (!(0 <= after && after < n)) return false;
    const Span first = block_first_line(t, after, n);
    return first.start < first.end && first.end < n && t[first.end] != '-';
}

// Whether the key written before the value at `value` ("pin" in "'pin': 7", "pin=7") names a credential.
template <typename Char>
bool credential_key_before(const Char* t, Index value) {
    Index i = value;
    while (i > 0 && scheme_gap(t[i - 1])) --i;
    if (i < 1 || (t[i - 1] != ':' && t[i - 1] != '=')) return false;
    --i;
    while (i > 0 && scheme_gap(t[i - 1])) --i;
    if (i >= 1 && quote(t[i - 1])) --i;
    Index name = i;
    while (name > 0 && header_name_char(t[name - 1])) --name;
    return list_name(t, name, i) == ListName::kCredentials;
}

// Drops from spans[from, ...) the plain integers written unquoted ("464", "-1"): token ids under "tokens".
// `counts`: the value is a mapping ("tokens={'prompt': 57}"), whose integers are counts but under a credential's
// own name.
template <typename Char>
void keep_integers(const Char* t, std::vector<Span>& spans, size_t from, bool counts = false) {
    auto integer = [t, counts](const Span& s) {
        if (s.start < 1 || quote(t[s.start - 1])) return false;
        if (counts && credential_key_before(t, s.start)) return false;
        const Index digits = s.start + (t[s.start] == '-' ? 1 : 0);
        if (digits >= s.end) return false;
        for (Index k = digits; k < s.end; ++k) {
            if (!digit(t[k])) return false;
        }
        return true;
    };
    spans.erase(std::remove_if(spans.begin() + static_cast<std::ptrdiff_t>(from), spans.end(), integer), spans.end());
}

// Where the quoted text opened at `opening` (a quote, or a quote escaped with a backslash as in JSON's text) and read
// from `inside` ends on its line: past its closing quote, or at its line's end or an escaped line break.
template <typename Char>
Index parameter_quote_end(const Char* t, Index opening, Index inside, Index n) {
    const bool escaped = inside - opening > 1;
    const char32_t closing = t[inside - 1];
    Index end = inside;
    while (end < n && t[end] != '\r' && t[end] != '\n') {
        if (escaped ? t[end] == '\\' && end + 1 < n && t[end + 1] == closing : t[end] == closing) {
            return end + (escaped ? 2 : 1);
        }
        if (t[end] == '\\' && end + 1 < n) {
            if (t[end + 1] == 'n' || t[end + 1] == 'r') return end;
            end += escaped ? 1 : 2;  // an escaped character is the quoted text's
        } else {
            ++end;
        }
    }
    return end;
}

// Where the value after an authorization scheme's ':' at `colon` lies, into `spans`: the rest of its line, blanks at
// its ends left out (a Digest's parameters run on: hidden all), up to an escaped line break ("\\n", as a repr writes
// one) or a quote closing the text it stands in ("{'cfg': 'h: Basic: T', 'id': 4}"): one no parameter's value opened
// ('response="R"'), before ',', ';', a bracket or the text's end; -1: none.
template <typename Char>
Index scheme_field_value(const Char* t, Index colon, Index n, std::vector<Span>& spans) {
    const Index value = run_end(t, colon + 1, n, [](char32_t c) { return scheme_gap(c); });
    Index end = value;
    while (end < n && t[end] != '\r' && t[end] != '\n') {
        const bool backslash = t[end] == '\\' && end + 1 < n;
        if (backslash && (t[end + 1] == 'n' || t[end + 1] == 'r')) break;
        const Index at = backslash && quote(t[end + 1]) ? end + 1 : end;
        if (!quote(t[at])) {
            end += backslash ? 2 : 1;  // an escaped character is the value's
        } else if (Index before = end; end == value || [&] {
                       while (before > value && scheme_gap(t[before - 1])) --before;
                       return t[before - 1] == '=';
                   }()) {
            end = parameter_quote_end(t, end, at + 1, n);
        } else if (at + 1 >= n || t[at + 1] == ',' || t[at + 1] == ';' || t[at + 1] == ')' || t[at + 1] == ']' ||
                   t[at + 1] == '}' || t[at + 1] == '\r' || t[at + 1] == '\n') {
            break;
        } else {
            end = at + 1;
        }
    }
    while (end > value && scheme_gap(t[end - 1])) --end;
    if (end <= value) return -1;
    spans.push_back({value, end});
    return end;
}

// Whether the word at `start` is a field's value: a ':' or '=' stands before it, blanks between.
template <typename Char>
bool field_value(const Char* t, Index start) {
    Index before = start;
    while (before > 0 && scheme_gap(t[before - 1])) --before;
    return before > 0 && (t[before - 1] == ':' || t[before - 1] == '=');
}

// Where the credential starts in a text t[0, n) that is a field's value whole (a mapping's value in a record) and
// opens with an authorization scheme and ':' ("Basic: T", 'Digest: response="R"'), read as such a text quoted after a
// field's name is: after the ':' and its blanks; -1 for any other text (nothing after the ':' but blanks too).
template <typename Char>
Index scheme_field_value_start(const Char* t, Index n) {
    const Index word = run_end(t, 0, n, [](char32_t c) { return alpha(c); });
    if (!scheme_field(t, 0, word) && !spells(t, 0, word, "bearer")) return -1;
    const Index colon = run_end(t, word, n, [](char32_t c) { return scheme_gap(c); });
    if (colon >= n || t[colon] != ':') return -1;
    const Index value = run_end(t, colon + 1, n, [](char32_t c) { return scheme_gap(c); });
    for (Index i = value; i < n; ++i) {
        if (!blank(t[i])) return value;
    }
    return -1;
}

// The quote opening the field's value that the word at `start` begins ('{"header": "Basic: T"}', "h='Basic: T'",
// JSON's '\\"' in a text), and whether it is escaped with a backslash; quote 0 when the word opens no quoted value.
template <typename Char>
Opening field_quote(const Char* t, Index start) {
    if (start < 1 || !quote(t[start - 1])) return {0, false, start};
    const bool escaped = start >= 2 && t[start - 2] == '\\';
    if (!field_value(t, start - 1 - (escaped ? 1 : 0))) return {0, false, start};
    return {t[start - 1], escaped, start};
}

// Where the value after an authorization scheme's ':' at `colon` lies, into `spans`, the scheme opening the quoted
// field's value `opened`: up to the closing quote, blanks at its ends left out; -1: none.
template <typename Char>
Index quoted_scheme_value(const Char* t, Index colon, Index n, const Opening& opened, std::vector<Span>& spans) {
    const Index value = run_end(t, colon + 1, n, [](char32_t c) { return scheme_gap(c); });
    const Index close = quoted_end(t, value, n, opened.quote, opened.escaped, false);
    Index end = close;
    while (end > value && scheme_gap(t[end - 1])) --end;
    if (end <= value) return -1;
    spans.push_back({value, end});
    return close;
}

// named_value's reading of the value of the credential's name t[start, name_end), its separator at `i`; `token_list`:
// the name is "tokens" over a list, whose block lists alone are read.
template <typename Char>
Index separated_value(const Char* t, Index start, Index name_end, bool quoted_name, Index i, Index n, std::vector<Span>& spans,
                      Objects<Char>& objects, bool token_list) {
    const char32_t separator = t[i];
    // "bearer" opening its line is YAML's key ("auth:\n  bearer: T"); as a field's value it is the scheme of a header
    // written with a ':' ("header: Bearer: T"): both open a credential, no prose.
    if (separator == ':' && !quoted_name && prose_name(t, start, name_end) &&
        !(spells(t, start, name_end, "bearer") && (opens_its_line(t, start) || field_value(t, start)))) {
        return -1;
    }
    const Index key = start - (quoted_name ? 1 : 0);
    if (separator == ':' && (!quoted_name || quote(t[start - 1]))) {
        // A quoted key (PyYAML's default_style) opens a block scalar, a text quoted over lines or a list alike; a
        // mapping only when the key opens its line, as YAML writes one: after "{" or words ('{"password":\n
        // "username": "bob"}') the next line may be the next key.
        const bool lists_only = (quoted_name && !opens_its_line(t, key)) || token_list;
        const Index block =
            block_values(t, key, run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); }), n, spans, lists_only);
        if (block != -2) return block;
    }
    i = value_start(t, start, i, n);
    if (i < 0) return -1;
    const Opening opening = opening_quote(t, i, n);
    if (opening.quote != 0 && spells_field(t, start, name_end, kRecordNameFields)) {
        // A record's name field ("key", "ParameterKey") names the credential whose value the record holds
        // ('{"key": "token", "data": "T"}'): the name stays.
        if (objects.names_a_record(opening.start)) {
            return quoted_end(t, opening.start, n, opening.quote, opening.escaped, false);
        }
        const Index read = record_value(t, opening.start, n, spans, objects);
        if (read >= 0) return read;
    }
    const size_t before = spans.size();
    Index read = credential_value(t, start, name_end, opening, n, spans, objects);
    if (opening.quote != 0 && !opening.escaped && spans.size() == before + 1 && read == spans.back().end) {
        read = adjacent_literals_end(t, read, n, opening.quote);
        spans.back().end = read;
        if (read < n && quote(t[read]) && t[read] != opening.quote) {
            // Its last piece in the other quote (pprint's '"it\'s "\n \'x\''): both outer quotes hidden with it,
            // so that none is shown unmatched.
            --spans.back().start;
            spans.back().end = ++read;
            return read;
        }
    }
    if (separator == ':' && spans.size() == before + 1 && read == spans.back().end) {
        read = continued_value(t, key, i, read, n);
        spans.back().end = read;
    }
    Index dash = i;
    while (dash > 0 && scheme_gap(t[dash - 1])) --dash;
    if (--dash >= 0 && flat_item(t, dash, n) == i) {
        // The items after it on the line ("api_keys: - K1 - K2") are the list's too.
        while (read >= 0) {
            if (read < n && quote(t[read])) ++read;  // past a quoted item's closing quote
            dash = run_end(t, read, n, [](char32_t c) { return scheme_gap(c); });
            const Index item = flat_item(t, dash, n);
            if (!(dash > read && item > dash)) break;
            const Index after = credential_value(t, start, name_end, opening_quote(t, item, n), n, spans, objects);
            if (after < 0) break;
            read = after;
        }
    }
    return read;
}

// What parts words in a YAML text: blanks, line breaks, a flow collection's marks and quotes (a backslash's escape,
// "\\n" of a text's repr, parts them too).
inline bool yaml_stop(char32_t c) {
    return c <= ' ' || c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')' || c == ',' || quote(c);
}

// Whether the word t[start, end) of a YAML text stays: a key ("access:", '"access":'), a number ("4641", "-1.5"), a
// tag ("!!str"), null, true, false, or marks alone ("---", "?", "***"). `limit`: how far a key's ":" may be read.
template <typename Char>
bool yaml_word_shown(const Char* t, Index start, Index end, Index limit) {
    if (t[end - 1] == ':' || t[start] == '!') return true;
    if (spells(t, start, end, "null") || spells(t, start, end, "true") || spells(t, start, end, "false")) return true;
    const Index after = end + (end < limit && t[end] == '\\' ? 1 : 0);
    if (after + 1 < limit && quote(t[after]) && t[after + 1] == ':') return true;
    bool letters = false;
    for (Index i = start; i < end && !letters; ++i) letters = digit(t[i]) || alpha(t[i]) || other_script_alnum(t[i]);
    if (!letters) return true;
    const Index number = start + (t[start] == '+' || t[start] == '-' ? 1 : 0);
    bool digits = false;
    for (Index i = number; i < end; ++i) {
        if (!digit(t[i]) && t[i] != '.' && t[i] != '_') return false;
        digits = digits || digit(t[i]);
    }
    return digits;
}

// The plain words of the YAML text t[start, end) under "tokens" that are not a key, a number or a mark, into
// `spans`: a token's text, hidden whatever style wrote it (flow, block, canonical, "---"). `limit`: how far past
// `end` a key's closing quote and ":" may be read.
template <typename Char>
void yaml_words(const Char* t, Index start, Index end, Index limit, std::vector<Span>& spans) {
    Index i = start;
    while (i < end) {
        if (t[i] == '\\') {
            i += 2;
            continue;
        }
        if (yaml_stop(t[i])) {
            ++i;
            continue;
        }
        const Index word = i;
        while (i < end && t[i] != '\\' && !yaml_stop(t[i])) ++i;
        if (!yaml_word_shown(t, word, i, limit)) spans.push_back({word, i});
    }
}

// Whether t[start, end) (blanks and line breaks, a repr's "\\n" too, aside) opens as a YAML text does: a flow
// collection, a document's "---", a tag, a directive, a list's item, or holds a key's ":" before a blank, a line
// break or its end.
template <typename Char>
bool reads_as_yaml(const Char* t, Index start, Index end) {
    Index i = start;
    while (i < end) {
        if (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n') ++i;
        else if (t[i] == '\\' && i + 1 < end && (t[i + 1] == 'n' || t[i + 1] == 'r' || t[i + 1] == 't')) i += 2;
        else break;
    }
    if (i >= end) return false;
    const char32_t c = t[i];
    if (c == '{' || c == '[' || c == '!' || c == '%' || c == '?' || c == '#') return true;
    if (c == '-' && (i + 1 == end || t[i + 1] == ' ' || (i + 2 < end && t[i + 1] == '-' && t[i + 2] == '-'))) return true;
    for (Index j = i; j < end; ++j) {
        if (t[j] != ':') continue;
        if (j + 1 == end || t[j + 1] == ' ' || t[j + 1] == '\t' || t[j + 1] == '\r' || t[j + 1] == '\n' || t[j + 1] == '\\') return true;
    }
    return false;
}

// The plain words of a flow collection written at t[at, end) under "tokens" between the texts already in
// spans[before, ...) ("{access: T, input: 4641}", whose T no reading as code hides), into `spans`, in order.
template <typename Char>
void flow_words(const Char* t, Index at, Index end, std::vector<Span>& spans, size_t before) {
    const size_t found = spans.size();
    Index gap = at;
    for (size_t k = before; k < found; ++k) {
        const Span s = spans[k];
        yaml_words(t, gap, std::min(s.start, end), end, spans);
        gap = std::max(gap, s.end);
    }
    yaml_words(t, gap, end, end, spans);
    std::sort(spans.begin() + static_cast<std::ptrdiff_t>(before), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
}

// Whether a YAML text written right after "tokens=" opens at `at` on its first line: an entry ("access: T"), a
// list's item ("- T") or a document's start ("---", its line break a repr's "\\n" too); or, on a later line (blanks
// before it aside), an entry, an item, or the canonical style's key, value, tag or closing mark ("? ", ": ",
// "!!str", "}", "]").
template <typename Char>
bool yaml_entry_at(const Char* t, Index at, Index n, bool first) {
    const auto blank = [&](Index i) { return i < n && (t[i] == ' ' || t[i] == '\t'); };
    if (first) {
        if (at < n && t[at] == '-' && blank(at + 1)) return true;
        // A tag before a flow collection or a quoted text ("!!seq [ !!str "T" ]", the canonical style on one line).
        if (at < n && t[at] == '!') {
            Index tag = at + 1;
            while (tag < n && tag - at <= 128 && t[tag] > ' ' && t[tag] != 0x7f) ++tag;  // a bounded way
            const Index next = run_end(t, tag, n, [](char32_t c) { return c == ' ' || c == '\t'; });
            if (next > tag && next < n && (t[next] == '[' || t[next] == '{' || t[next] == '"' || t[next] == '\'')) return true;
        }
        if (at + 2 < n && t[at] == '-' && t[at + 1] == '-' && t[at + 2] == '-' &&
            (at + 3 == n || blank(at + 3) || t[at + 3] == '\r' || t[at + 3] == '\n' || t[at + 3] == '\\')) {
            return true;
        }
    } else {
        while (blank(at)) ++at;
        if (at < n && (t[at] == '-' || t[at] == '?' || t[at] == ':') && blank(at + 1)) return true;
        if (at < n && (t[at] == '!' || t[at] == '}' || t[at] == ']')) return true;
    }
    const Index key = run_end(t, at, n, [](char32_t c) { return digit(c) || alpha(c) || c == '_' || c == '-' || c == '.'; });
    return key > at && key < n && t[key] == ':' &&
           (key + 1 == n || t[key + 1] == ' ' || t[key + 1] == '\t' || t[key + 1] == '\r' || t[key + 1] == '\n');
}

// A YAML text written unquoted right after "tokens=" at `at` in any of yaml.dump's styles ("--tokens=access:
// T\ninput: 4641", "--tokens=- T\n- 464", "--tokens=---\naccess: T", an argument's item): the plain words of its
// lines into `spans`, to the first line that opens as none of its lines do; returns where the scan goes on (-1: no
// YAML text opens there). Where a quote opens the name at `start` ("['--tokens=access: T', '-v'] exited"), the text
// ends at that item's closing quote.
template <typename Char>
Index yaml_entry_lines(const Char* t, Index start, Index at, Index n, std::vector<Span>& spans) {
    if (!yaml_entry_at(t, at, n, true)) return -1;
    Opening item = start >= 2 ? opening_quote(t, start - 2, n) : Opening{0, false, start};
    // A repr's "\'" read first: its quote alone would read as unescaped.
    if (!item.escaped) item = start >= 1 ? opening_quote(t, start - 1, n) : Opening{0, false, start};
    bool closed = false;
    // Where the text's line from `line` ends: its item's closing quote on it (`closed`), or its line break.
    const auto text_line_end = [&](Index line) {
        if (item.quote != 0) {
            const Index end = quoted_end(t, line, n, item.quote, item.escaped, false);
            const bool closes = item.escaped ? end + 1 < n && t[end] == '\\' && t[end + 1] == item.quote
                                             : end < n && t[end] == item.quote;
            if (closes) {
                closed = true;
                return end;
            }
        }
        return line_end(t, line, n);
    };
    Index end = text_line_end(at);
    yaml_words(t, at, end, end, spans);
    while (!closed && end < n) {
        const Index line = next_line(t, end, n);
        if (!yaml_entry_at(t, line, n, false)) break;
        const Index next = text_line_end(line);
        yaml_words(t, line, next, next, spans);
        end = next;
    }
    return end;
}

// The texts of a list, a set or a mapping written at `at` under "tokens" (t[start, name_end)), into `spans`, but for
// its token ids and a mapping's counts; returns where the scan goes on.
template <typename Char>
Index tokens_collection_at(const Char* t, Index start, Index name_end, Index at, Index n, std::vector<Span>& spans,
                           Objects<Char>& objects) {
    const size_t before = spans.size();
    if (t[at] == '[' || opens_set(t, at, n) || collection_call(t, at, n) >= 0) {
        const Index read = credential_value(t, start, name_end, Opening{0, false, at}, n, spans, objects);
        keep_integers(t, spans, before);
        return read;
    }
    const Index read = nested_values(t, at, n, spans, objects);
    keep_integers(t, spans, before, true);
    return read;
}

// A list, a set or a mapping written from `opening` under "tokens" (t[start, name_end)), into `spans`: its texts
// hidden, but for its token ids and a mapping's counts. Quoted whole, as a shell or an argument list writes it
// ("--tokens '{"a": "T"}'", "tokens='[...]'"), it is read as a text of its own; one that does not end at the closing
// quote has the quoted text hidden whole. (Read inside its quotes alone, no text is read again past them.) Returns
// where the scan goes on; -2: no collection opens there ("--tokens 5").
template <typename Char>
Index tokens_collection(const Char* t, Index start, Index name_end, const Opening& opening, Index n,
                        std::vector<Span>& spans, Objects<Char>& objects) {
    const Index at = opening.start;
    const bool flow = at < n && (t[at] == '[' || t[at] == '{');
    const bool collection = flow || collection_call(t, at, n) >= 0;
    if (!collection && opening.quote == 0) return -2;
    if (opening.quote == 0) {
        const size_t before = spans.size();
        const Index read = tokens_collection_at(t, start, name_end, at, n, spans, objects);
        if (flow && read > at) flow_words(t, at, read, spans, before);
        return read;
    }
    Index end = quoted_end(t, at, n, opening.quote, opening.escaped, false);
    if (!collection) {
        // A YAML text quoted there, as a shell writes one on its lines ("--tokens 'access: T\ninput: 4641\n'"): its
        // plain words hidden.
        while (!opening.escaped && end < n && (t[end] == '\r' || t[end] == '\n')) {
            end = quoted_end(t, end + 1, n, opening.quote, opening.escaped, false);
        }
    }
    const Index closing = end + (opening.escaped ? 1 : 0);
    const bool closed = closing < n && t[closing] == opening.quote && (!opening.escaped || t[end] == '\\');
    if (!collection) {
        if (!closed || !reads_as_yaml(t, at, end)) return -2;
        yaml_words(t, at, end, end, spans);
        return closing + 1;
    }
    if (closed) {
        Objects<Char> own(t + at, end - at);
        std::vector<Span> inner;
        // Read under its name, which stands before the view (its offsets below 0): "tokens" decides as outside.
        if (tokens_collection_at(t + at, start - at, name_end - at, 0, end - at, inner, own) == end - at) {
            const size_t before = spans.size();
            for (const Span& s : inner) spans.push_back({s.start + at, s.end + at});
            if (flow) flow_words(t, at, end, spans, before);
            return closing + 1;
        }
    }
    return quoted_value(t, opening, n, spans);
}

// Where the value of a command-line option naming a credential lies when it follows the option t[start, name_end)
// after blanks at `i` ("--api-key K", "--password 'P'"), into `spans`; returns where the scan goes on (-1: none
// here). The next option ("--api-key --verbose") and a help text's placeholder ("--api-key API_KEY", "--token
// <token>") stay; a word after the option is masked, prose or not: no rule tells a word from a password.
template <typename Char>
Index option_value(const Char* t, Index start, Index name_end, Index i, Index n, std::vector<Span>& spans,
                   Objects<Char>& objects) {
    const ListName listed = list_name(t, start, name_end);
    if (listed == ListName::kNone) return -1;
    const Opening opening = opening_quote(t, i, n);
    const Index at = opening.start;
    if (listed == ListName::kTokens) {
        // A YAML text after "--tokens " (" ".join(argv) of a yaml.dump), as after "--tokens=".
        if (opening.quote == 0) {
            if (const Index lines = yaml_entry_lines(t, start, at, n, spans); lines >= 0) return lines;
        }
        // A list or a mapping after "--tokens", quoted or not: its texts hidden, but for token ids and counts.
        const Index read = tokens_collection(t, start, name_end, opening, n, spans, objects);
        return read == -2 ? -1 : read;
    }
    if (opening.quote == 0 && at < n && t[at] == '{') {
        // A mapping or a set after the option ("--api_keys {"a": K}"): every value hidden.
        return nested_values(t, at, n, spans, objects);
    }
    if (opening.quote != 0) return quoted_value(t, opening, n, spans);
    const auto [value, end] = unquoted_value(t, start, name_end, opening.start, n);
    if (end < 0 || t[value] == '-' || metavar(t, start, name_end, value, end)) return -1;
    spans.push_back({value, end});
    return end;
}

// Where the value of a credential's name written at `start` (the name's first letter) lies, into
// `spans`: a keyword's ("password='P'", "token=T"), a mapping's ("'password': 'P'"), a pair's
// ("('password', 'P')"), a header line's ("Ocp-Apim-Subscription-Key: K"), a URL path parameter's
// (";password=P"), an option's ("--api-key K", "['--password=', 'P']": see option_value and value_start). A
// name is a credential's when is_credential_name says so and it is no header the header rule reads. "==" is a
// comparison; an unquoted None or null and code ("self._api_key()") stay. Returns where the scan goes on (-1: no
// value here).
template <typename Char>
Index named_value(const Char* t, Index start, Index n, std::vector<Span>& spans, Objects<Char>& objects) {
    const Index name_end = run_end(t, start, n, [](char32_t c) { return header_name_char(c); });
    Index i = name_end;
    bool quoted_name = false;
    if (i < n && quote(t[i]) && start >= 1 && t[start - 1] == t[i]) {
        ++i;
        quoted_name = true;
    } else if (i + 1 < n && t[i] == '\\' && quote(t[i + 1]) && start >= 2 && t[start - 2] == '\\' &&
               t[start - 1] == t[i + 1]) {
        i += 2;
        quoted_name = true;
    }
    const Index gap = i;
    i = run_end(t, i, n, [](char32_t c) { return scheme_gap(c); });
    if (i > gap && i < n && t[i] != ':' && t[i] != '=' && t[i] != ',' && !quoted_name && t[start] == '-') {
        return option_value(t, start, name_end, i, n, spans, objects);
    }
    if (i < n && (t[i] == '\r' || t[i] == '\n') && t[start] == '-') {
        return item_option_value(t, start, name_end, start - (quoted_name ? 1 : 0), i, n, spans);
    }
    if (i < n && (t[i] == '\r' || t[i] == '\n' || t[i] == '#')) i = complex_key_colon(t, start, i, n);
    if (i >= n) return -1;
    const char32_t separator = t[i];
    if (separator != ':' && separator != '=' && separator != ',') return -1;
    if (separator == '=' && i + 1 < n && t[i + 1] == '=') return -1;
    if (separator == ',' && !quoted_name && t[start] == '-' && unquoted_item(t, start)) {
        return option_value(t, start, name_end, run_end(t, i + 1, n, [](char32_t c) { return pair_gap(c); }), n, spans, objects);
    }
    if (separator == ',' && !((quoted_name || start < 1 || !quote(t[start - 1])) && opens_pair(t, start))) return -1;
    if (header_kind(t, start, name_end) != HeaderKind::kNone) return -1;
    if (separator == ':' && !quoted_name && scheme_field(t, start, name_end) && field_value(t, start)) {
        return scheme_field_value(t, i, n, spans);
    }
    if (separator == ':' && !quoted_name && (scheme_field(t, start, name_end) || spells(t, start, name_end, "bearer"))) {
        // A quoted field's value ('{"header": "Basic: T"}'): hidden to its closing quote.
        const Opening opened = field_quote(t, start);
        if (opened.quote != 0) return quoted_scheme_value(t, i, n, opened, spans);
    }
    const ListName listed = list_name(t, start, name_end);
    const Index value = listed == ListName::kTokens ? value_start(t, start, i, n) : -1;
    if (value >= 0) {
        const Opening opening = opening_quote(t, value, n);
        const Index read = opening.quote != 0 ? tokens_collection(t, start, name_end, opening, n, spans, objects) : -2;
        if (read != -2) return read;
        // Glued to "=", or on the line of "tokens: " (a block below it is read as a block). Only the gap up to the
        // value is looked at: reading to the line's end would read a long line again for each name on it.
        if (separator == '=' || (separator == ':' && line_end(t, i, value) == value)) {
            if (const Index lines = yaml_entry_lines(t, start, value, n, spans); lines >= 0) return lines;
        }
    }
    // A mapping under "tokens" ("tokens={'access': 'T'}") holds no token ids: read as one under a credential's name,
    // but for its counts ("tokens={'prompt': 57}").
    const bool counts = listed == ListName::kTokens && (maps_value(t, start, i, n) || block_follows(t, i, n));
    const bool token_list = listed == ListName::kTokens && !counts;
    if (listed == ListName::kNone || (token_list && !lists_value(t, start, i, n))) return -1;
    const size_t before = spans.size();
    const Index read = separated_value(t, start, name_end, quoted_name, i, n, spans, objects, token_list);
    // Its items hidden as a credential's list's, but for token ids.
    if (token_list || counts) keep_integers(t, spans, before, counts);
    if (value >= 0 && read > value && (t[value] == '{' || t[value] == '[')) flow_words(t, value, read, spans, before);
    return read;
}

// Where the parameters of a Digest credential starting at `i` end ('username="u", response="R"', its names and "=",
// values quoted or a token's, ", " between): -1 when they hold no "response" (a challenge's 'realm="api"', prose).
template <typename Char>
Index digest_response_end(const Char* t, Index i, Index n) {
    Index end = -1;
    bool response = false;
    for (;;) {
        const Index name_end = run_end(t, i, n, [](char32_t c) { return alpha(c) || c == '-' || c == '_'; });
        const Index equals = run_end(t, name_end, n, [](char32_t c) { return scheme_gap(c); });  // "response = R" as well
        if (name_end == i || equals >= n || t[equals] != '=') break;
        response = response || spells(t, i, name_end, "response");
        Index v = run_end(t, equals + 1, n, [](char32_t c) { return scheme_gap(c); });  // "response= R" as well
        const bool escaped = v + 1 < n && t[v] == '\\' && t[v + 1] == '"';  // JSON's '\\"R\\"'
        const char32_t closing = escaped ? U'"' : v < n ? t[v] : 0;  // "response='R'" as well
        if (escaped || closing == '"' || closing == '\'') {
            v += escaped ? 2 : 1;
            while (v < n && !control(t[v]) && !(t[v] == closing && (!escaped || t[v - 1] == '\\'))) ++v;
            if (v < n && t[v] == closing) ++v;
        } else {
            v = run_end(t, v, n, [](char32_t c) { return token_char(c); });
        }
        end = v;
        i = run_end(t, v, n, [](char32_t c) { return scheme_gap(c); });
        if (i >= n || t[i] != ',') break;
        i = run_end(t, i + 1, n, [](char32_t c) { return scheme_gap(c); });
    }
    return response ? end : -1;
}

// Where the credential after an authorization scheme at `start` lies, when it reads as one: after "Bearer",
// "Basic", "Negotiate" or "NTLM", a token of six characters or more holding a digit, one of "-_~+/", or a
// lower-case letter before an upper-case one (not '="' alone: 'Bearer realm="api"' is a challenge's parameter;
// "Negotiate a price" is prose); after "Digest", parameters holding a "response". A ':' may stand right after the
// scheme where it is no field's value ("Basic: T" opening a text or a list's item; as a field's value,
// "h: Basic: T", the field's own reading hides the rest).
template <typename Char>
Span free_text_token(const Char* t, Index start, Index n) {
    constexpr Span kNothing{0, -1};
    const char32_t first = lower(t[start]);
    if (first != 'b' && first != 'n' && first != 'd' && t[start] != 'T') return kNothing;
    const Index word_end = run_end(t, start, n, [](char32_t c) { return alpha(c); });
    const bool digest = spells(t, start, word_end, "digest");
    // "Token" as a scheme is written so; "Token: T" is a credential's name and its value.
    static constexpr char32_t kToken[] = U"Token";
    const bool token_scheme = word_end - start == 5 && std::equal(t + start, t + word_end, kToken);
    if (!digest && !token_scheme && !spells(t, start, word_end, "bearer") && !spells(t, start, word_end, "basic") &&
        !spells(t, start, word_end, "negotiate") && !spells(t, start, word_end, "ntlm")) {
        return kNothing;
    }
    const bool colon = word_end < n && t[word_end] == ':' && !token_scheme;
    const Index gap = colon && !field_value(t, start) ? word_end + 1 : word_end;
    const Index token = run_end(t, gap, n, [](char32_t c) { return scheme_gap(c); });
    if (token == gap) return kNothing;
    if (digest) {
        const Index end = digest_response_end(t, token, n);
        return end < 0 ? kNothing : Span{token, end};
    }
    Index end = run_end(t, token, n, [](char32_t c) { return token_char(c); });
    while (end > token && t[end - 1] == '.') --end;
    if (end - token < kMinFreeTextToken) return kNothing;
    // Negotiate's and NTLM's tokens are base64, with no '.' inside: "Negotiate TLS1.3 with the server" is prose.
    if ((lower(t[start]) == 'n') && std::find(t + token, t + end, '.') != t + end) return kNothing;
    // Base64 of capitals alone, '=' padding after them, eight characters or more in fours ("ABCDEFGHIJKL"): read as a
    // token, not as a word written in capitals ("Basic AUTH").
    const Index capitals = run_end(t, token, end, [](char32_t c) { return c >= 'A' && c <= 'Z'; });
    if (end - token >= 8 && (end - token) % 4 == 0 && end - capitals <= 2 &&
        std::all_of(t + capitals, t + end, [](char32_t c) { return c == '='; })) {
        return Span{token, end};
    }
    for (Index i = token; i < end; ++i) {
        const char32_t c = t[i];
        const bool camel = i > token && t[i - 1] >= 'a' && t[i - 1] <= 'z' && c >= 'A' && c <= 'Z';
        if (digit(c) || c == '-' || c == '_' || c == '~' || c == '+' || c == '/' || camel) {
            return Span{token, end};
        }
    }
    return kNothing;
}

// Where the user part of each URL ends. The HTTP client ends an authority at its first "/", "?" or "#", and
// its user part at the authority's last "@"; a password may hold a raw "/", "?" or "#" as well
// ("http://alice:p@a:1/ss@b:2/v1"). Where an authority holds a ":" and the rest of the URL an "@" after it, the
// user part is ambiguous and runs to the last "@" of the authority after that "@"; but for an "@" in a query's
// or fragment's value (where the authority reads as a host: it holds an "@" or a port of digits) and an "@"
// before digits alone that end the URL after a host and port (a model's version tag; digits a path follows, or a
// port that is no number, are a host). An IPv6 host
// holding no "@" has no user part. The search for the first "@" of the rest of a URL serves every later
// authority before the place it stopped at: the text is read once.
struct UserParts {
    Index searched_from = -1;
    Index stop = -1;
    Index last_delimiter = -1;  // the last "?" or "#" in [searched_from, stop); -1: none
    Index last_equals = -1;     // the last "=" in [searched_from, stop); -1: none
    Index tail_checked = -1;    // the stop whose following authority was read last
    Index tail_end = -1;        // where the user part ends past it
    bool tail_digits = false;   // whether that authority is digits alone (a model's version tag, or a host)
    Index spaced_from = -1;     // the stretch [spaced_from, spaced_stop] searched for a blank password's "@"
    Index spaced_stop = -1;
    Index spaced_end = -1;      // where the user part ends past spaced_stop; -1: none

    // Of the authority t[start, authority_end) cut short by a blank: where its user part ends when its password
    // holds raw blanks ("http://alice:correct horse@host"); else -1. The password starts right after the ":"
    // ("see http://host: it works" stays prose), is no port of digits alone ("http://host:8080 is down, ask
    // bob@..."), and runs over blanks and a raw "/", "?" or "#" (as a base URL reads it: "http://u:my K/x@h"),
    // never over a line break or a closing quote, to an "@" a host follows. The search serves every later authority before the place it stopped at.
    template <typename Char>
    Index blank_password_end(const Char* t, Index start, Index authority_end, Index n) {
        if (authority_end >= n || (t[authority_end] != ' ' && t[authority_end] != '\t')) return -1;
        if (start < authority_end && t[start] == '[') return -1;
        Index colon = start;
        while (colon < authority_end && t[colon] != ':') ++colon;
        if (colon + 1 >= authority_end) return -1;  // an empty user part may stand before it ("redis://:pw")
        bool port = true;
        for (Index i = colon + 1; i < authority_end && port; ++i) port = digit(t[i]);
        if (port) return -1;
        for (Index i = start; i < authority_end; ++i) {
            if (t[i] == '@') return -1;
        }
        if (!(spaced_from <= authority_end && authority_end <= spaced_stop)) {
            spaced_from = authority_end;
            spaced_stop = authority_end;
            while (spaced_stop < n && t[spaced_stop] != '@' &&
                   !(control(t[spaced_stop]) && t[spaced_stop] != '\t') && !closing_quote(t, spaced_stop, n) &&
                   !(t[spaced_stop] == '\\' && closing_quote(t, spaced_stop + 1, n))) {
                ++spaced_stop;
            }
            spaced_end = -1;
            if (spaced_stop < n && t[spaced_stop] == '@') {
                Index last = spaced_stop, q = spaced_stop + 1;
                bool host = false;
                for (; q < n && t[q] != '/' && t[q] != '?' && t[q] != '#' && !url_end(t, q, n); ++q) {
                    if (t[q] == '@') last = q; else host = true;
                }
                if (host) spaced_end = last + 1;
            }
        }
        return spaced_end;
    }

    // The first "@" from `authority_end` on, searched once for every authority before it.
    template <typename Char>
    void search(const Char* t, Index authority_end, Index n) {
        if (searched_from <= authority_end && authority_end <= stop) return;
        searched_from = authority_end;
        stop = authority_end;
        last_delimiter = last_equals = -1;
        while (stop < n && t[stop] != '@' && !url_end(t, stop, n)) {
            if (t[stop] == '?' || t[stop] == '#') last_delimiter = stop;
            if (t[stop] == '=') last_equals = stop;
            ++stop;
        }
    }

    // Of the authority t[start, authority_end): where its user part ends when it is ambiguous; else -1.
    template <typename Char>
    Index ambiguous_end(const Char* t, Index start, Index authority_end, Index last_at, Index n) {
        if (last_at < 0 && start < authority_end && t[start] == '[') return -1;
        Index colon = start;
        while (colon < authority_end && t[colon] != ':') ++colon;
        if (colon == authority_end) return -1;
        search(t, authority_end, n);
        if (!(stop < n && t[stop] == '@')) return -1;
        bool port = colon + 1 < authority_end;
        for (Index i = colon + 1; i < authority_end && port; ++i) port = digit(t[i]);
        if ((last_at >= 0 || port) && authority_end <= last_delimiter && last_delimiter < last_equals) return -1;
        if (tail_checked != stop) {
            tail_checked = stop;
            Index last = stop, q = stop + 1;
            for (; q < n && t[q] != '/' && t[q] != '?' && t[q] != '#' && !url_end(t, q, n); ++q) {
                if (t[q] == '@') last = q;
            }
            // Digits a path follows are a host ("http://alice:pa/ss@1/v1"), not a model's version tag;
            // punctuation after them ends a sentence, not the tag ("...claude@20240620).").
            const bool path_follows = q < n && (t[q] == '/' || t[q] == '?' || t[q] == '#');
            Index shown = q;
            while (shown > stop + 1 && trailing_punctuation(t[shown - 1])) --shown;
            bool digits = shown > stop + 1 && !path_follows;
            for (Index i = stop + 1; i < shown && digits; ++i) digits = digit(t[i]);
            tail_digits = digits;
            tail_end = last + 1;
        }
        // A version tag follows a model's name after a base URL that reads as one ("h:8000/v1:claude@20240620"):
        // after a port that is no number ("http://alice:pa/ss@10") the "@" can only end a password.
        // A model's name follows a ":" after the base URL ("h:8000/v1:claude@20240620"): without one, digits after
        // the "@" end a password ("http://alice:2024/S3CRET@10").
        if (!(tail_digits && (last_at >= 0 || port))) return tail_end;
        for (Index i = authority_end; i < stop; ++i) {
            if (t[i] == ':') return -1;
        }
        return tail_end;
    }
};

// Where the user part ends of an authority after more slashes or backslashes, blanks or line breaks from `p`
// ("http:///u:pw@h", "http:// u:pw@h"): no host reads it, hidden all the same, read as without the gap (a password
// holding a raw "/" or a blank too: "http:///u:p/w@h"); -1: none.
template <typename Char>
Index gapped_user_end(const Char* t, Index p, Index n, UserParts& user_parts) {
    Index start = p;
    const auto gap = [](char32_t c) { return c == '/' || c == '\\' || c == ' ' || (c >= 0x09 && c <= 0x0d); };
    while (start < n && gap(t[start])) ++start;
    Index last_at = -1, q = start;
    for (; q < n && t[q] != '/' && t[q] != '?' && t[q] != '#' && !url_end(t, q, n); ++q) {
        if (t[q] == '@') last_at = q;
    }
    const Index ambiguous = user_parts.ambiguous_end(t, start, q, last_at, n);
    if (ambiguous >= 0) return ambiguous;
    return last_at >= 0 ? last_at + 1 : user_parts.blank_password_end(t, start, q, n);
}

// Whether a scheme and its ":" end at `p` and a slash or backslash follows other than as a URL's start
// ("http:/ /u:pw@h", "redis:/u:pw@h"): the gap rule after it too, as after "://". Its scheme: a letter, then letters,
// digits, '+', '.' or '-', two or more in all (a drive's letter alone opens a path: "C:/ dir").
template <typename Char>
bool slashed_url_start(const Char* t, Index p, Index n) {
    if (!(p >= 3 && p < n && t[p - 1] == ':' && (t[p] == '/' || t[p] == '\\'))) return false;
    if (p + 1 < n && (t[p] == '/' ? t[p + 1] == '/' : (t[p + 1] == '\\' || t[p + 1] == '/'))) return false;
    Index s = p - 1;
    while (s > 0 && (alpha(t[s - 1]) || digit(t[s - 1]) || t[s - 1] == '+' || t[s - 1] == '.' || t[s - 1] == '-')) --s;
    return p - 1 - s >= 2 && alpha(t[s]);
}

// How long the "://" that ends at `p` is, its ":" written raw or as "%3A" and each "/" raw or as "%2F" (any case), as
// quoting a URL with any safe set writes it, or encoded twice or deeper ("%253A", "%25252F"); 0 for none. `depth`:
// how deep its deepest piece is encoded (1: once or not at all). An encoded backslash stands for a "/" as well
// ("http%3A%5C%5Cu%3AP%40h"), and one alone too when no "/" or backslash follows it ("http%3A%5Cu%3AP%40h").
template <typename Char>
Index url_start_before(const Char* t, Index p, Index n, Index& depth) {
    Index q = p, piece = 0;
    depth = 1;
    const auto slash_at = [&](Index i) {  // a "/" raw, or a "/" or a backslash encoded at any depth
        Index d = 0;
        const Index h = encoded_digits(t, i, n, d);
        return (i < n && t[i] == '/') ||
               (h >= 0 && ((t[h] == '2' && (t[h + 1] | 0x20) == 'f') || (t[h] == '5' && (t[h + 1] | 0x20) == 'c')));
    };
    for (int slash = 0; slash < 2; ++slash) {
        if (q >= 1 && t[q - 1] == '/') {
            q -= 1;
        } else if (Index start = encoded_start_before(t, q, '2', 'f', piece);
                   start >= 0 || (start = encoded_start_before(t, q, '5', 'c', piece)) >= 0) {
            const bool backslash = (t[q - 2] | 0x20) != '2';
            if (slash == 0 && backslash && !slash_at(p)) {
                if (start >= 1 && t[start - 1] == ':') {
                    depth = piece;
                    return p - start + 1;
                }
                Index colon_depth = 1;
                if (const Index colon = encoded_start_before(t, start, '3', 'a', colon_depth); colon >= 0) {
                    depth = std::max(piece, colon_depth);
                    return p - colon;
                }
            }
            q = start;
            depth = std::max(depth, piece);
        } else {
            return 0;
        }
    }
    if (q >= 1 && t[q - 1] == ':') return p - q + 1;
    if (const Index start = encoded_start_before(t, q, '3', 'a', piece); start >= 0) {
        depth = std::max(depth, piece);
        return p - start;
    }
    return 0;
}

// How long the character of an encoded URL's user part at `i` is: 1, 3 for a percent-encoded byte other than an
// encoded "/", "?" or "#" (an encoded "&" is a password's: the outer query's "&" is raw; an encoded "@" may be too);
// 0 for what ends the user part, a "+" and a ";" among them, which stand for a blank and end a parameter in an
// encoded value. Of a URL encoded `depth` times, an encoded "/", "?" or "#" as deep or shallower ends it, and so does
// a shallower "@" (twice: "%40", "%252F", "%253F" and "%2523").
template <typename Char>
Index encoded_user_char(const Char* t, Index i, Index n, Index depth) {
    if (i >= n) return 0;
    const char32_t c = t[i];
    if (c < 0x80 && (alpha(c) || digit(c) || std::u32string_view(U"._~!$()*,=:-").find(c) != std::u32string_view::npos)) return 1;
    if (!(c == '%' && i + 2 < n && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0)) return 0;
    Index piece = 0;
    const Index h = encoded_digits(t, i, n, piece);
    if (h < 0) return 3;  // "%25" ending the text: an encoded "%", no delimiter (and no digits to read after it)
    const char32_t high = t[h], low = t[h + 1] | 0x20;
    const bool delimiter = (high == '2' && (low == 'f' || low == '3')) || (high == '3' && low == 'f');
    const bool ends = (delimiter && piece <= depth) || (high == '4' && low == '0' && piece < depth);
    return ends ? 0 : 3;
}

// Where the user part of a URL written percent-encoded, wholly or in part, ends when it starts at `p`: at the last
// "%40" before its authority ends ("u%3Apa%40ss%40h": a password may hold encoded "@"s), or at a raw "@" right after
// it; of a URL encoded `depth` times, at its last "@" encoded as deep ("%2540" twice). -1 for none.
template <typename Char>
Index encoded_user_end_at(const Char* t, Index p, Index n, Index depth) {
    Index q = p, last = -1;
    for (Index step = encoded_user_char(t, q, n, depth); step > 0; step = encoded_user_char(t, q, n, depth)) {
        Index piece = 0;
        const Index h = step == 3 ? encoded_digits(t, q, n, piece) : -1;
        if (h >= 0 && piece == depth && t[h] == '4' && t[h + 1] == '0' && q > p) last = q;
        q += step;
    }
    if (depth == 1 && q > p && q < n && t[q] == '@') return q;
    if (last >= 0 || q >= n || t[q] != '%') return last;
    // An encoded "/", "?" or "#" after a password (an encoded ":" no port's digits alone follow) may be the password's,
    // as a raw one may ("u%3AS%2FR%40h"): the user part runs to the last "@" encoded as deep, looked for a bounded way
    // (256 characters past it).
    Index port = -1;
    for (Index i = p; i < q && port < 0;) {
        Index piece = 0;
        const Index h = encoded_digits(t, i, n, piece);
        if (h >= 0 && h + 2 <= q && piece == depth && t[h] == '3' && (t[h + 1] | 0x20) == 'a') port = h + 2;
        i = h >= 0 ? h + 2 : i + 1;
    }
    if (port < 0 || (port < q && std::all_of(t + port, t + q, [](char32_t c) { return digit(c); }))) return -1;
    const Index limit = std::min(n, q + 256);
    while (q < limit) {
        Index piece = 0;
        const Index h = encoded_digits(t, q, n, piece);
        Index step = encoded_user_char(t, q, n, depth);
        if (step == 0 && h >= 0 && piece == depth) step = 3;  // one of its depth: "/", "?", "#"
        if (step == 0 || q + step > limit) break;
        if (step == 3 && h >= 0 && piece == depth && t[h] == '4' && t[h + 1] == '0') last = q;
        q += step;
    }
    return last;
}

// encoded_user_end_at from `p`, or after a gap there (gapped_user_end's, encoded: raw "/" and "+" (a blank), and "/", a
// backslash, a blank or a line break encoded as deep or shallower: "http%3A%2F%2F%2Fu%3APW%40h").
template <typename Char>
Index encoded_user_end(const Char* t, Index p, Index n, Index depth) {
    const Index user_end = encoded_user_end_at(t, p, n, depth);
    if (user_end >= 0) return user_end;
    Index q = p;
    while (q < n) {
        if (t[q] == '/' || t[q] == '+') {
            ++q;
            continue;
        }
        Index piece = 0;
        const Index h = encoded_digits(t, q, n, piece);
        if (h < 0 || piece > depth) break;
        const char32_t high = t[h], low = t[h + 1] | 0x20;
        const bool gap = (high == '2' && (low == 'f' || low == '0')) || (high == '5' && low == 'c') ||
                         (high == '0' && (low == '9' || (low >= 'a' && low <= 'd')));
        if (!gap) break;
        q = h + 2;
    }
    return q > p ? encoded_user_end_at(t, q, n, depth) : -1;
}

// The scan of mask_url_secrets, made twice: with the word rules, and without them for the
// usual text that holds no piece of a header's name or scheme (the scan as it was before them).
template <bool kWords, typename Char>
bool scan_secrets(const Char* t, Index n, std::u32string& out) {
    const LongLineScope long_lines;
    Index copied = 0;
    bool found = false;
    std::vector<Span> spans;  // of one header's or cookie object's credentials
    JarCookieEnds jar_ends;
    UserParts user_parts;
    Objects<Char> objects(t, n);
    // The values of records read ahead (Objects::record_values), by where they start: masked as the scan passes.
    std::priority_queue<AheadValue, std::vector<AheadValue>, std::greater<AheadValue>> ahead;
    Index scanned = 0;  // where the values read ahead were masked up to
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
    std::vector<Span> ahead_spans;
    // Masks the values read ahead that start before `limit`, then one text at [from, end) unless it lies in what was
    // masked (from -1: none).
    auto mask = [&](auto& self, Index limit, Index from, Index end) -> void {
        while (!ahead.empty() && ahead.top().start < limit) {
            const AheadValue value = ahead.top();
            ahead.pop();
            if (value.start < copied) continue;
            if (value.bracket) {
                ahead_spans.clear();
                const Index read = bracketed_texts(t, value.start, n, ahead_spans, t[value.start] == '{');
                const std::vector<Span> inside = ahead_spans;
                for (const Span& span : inside) self(self, span.start, span.start, span.end);
                scanned = std::max(scanned, read);
            } else {
                self(self, value.start, value.start, value.end);
            }
            scanned = std::max(scanned, copied);
        }
        if (from >= copied) replace(from, U"***", end);
    };
    // Whether a query key and its "=" follow `p`: only then is an escaped "&" before it looked for, so the walk back
    // over its layers is made once for each key, not at each layer.
    const auto keyed = [t, n](Index p) {
        Index q = p;
        while (q < n && query_key(t[q])) ++q;
        return q < n && t[q] == '=';
    };
    for (Index p = 0; p < n;) {
        if constexpr (kWords) {
            mask(mask, p, -1, 0);
            if (p < scanned) {
                p = scanned;
                continue;
            }
        }
        if (p >= 3 && t[p - 1] == '/' && t[p - 2] == '/' && t[p - 3] == ':') {
            // The user part: up to the last "@" of the authority.
            Index last_at = -1;
            Index q = p;
            for (; q < n && t[q] != '/' && t[q] != '?' && t[q] != '#' && !url_end(t, q, n); ++q) {
                if (t[q] == '@') last_at = q;
            }
            const Index ambiguous = user_parts.ambiguous_end(t, p, q, last_at, n);
            if (ambiguous >= 0) last_at = ambiguous - 1;
            if (last_at < 0) last_at = user_parts.blank_password_end(t, p, q, n) - 1;
            if (last_at < 0 && q == p) last_at = gapped_user_end(t, p, n, user_parts) - 1;
            if (last_at >= 0) {
                replace(p, U"***@", last_at + 1);
                p = last_at + 1;
                continue;
            }
            // No "@": the URL may be a parameter's value quoted with ":" and "/" kept ("http://u:P%40h/").
            const Index user_end = encoded_user_end(t, p, n, 1);
            if (user_end >= 0) {
                replace(p, U"***", user_end);
                p = user_end;
                continue;
            }
        } else if (p >= 3 && t[p - 3] == ':' && t[p - 2] == '\\' && (t[p - 1] == '\\' || t[p - 1] == '/')) {
            // "//" written with backslashes ("http:\\u:pw@h", JSON's "http:\/\/u:pw@h").
            const Index user_end = gapped_user_end(t, p, n, user_parts);
            if (user_end >= 0) {
                replace(p, U"***@", user_end);
                p = user_end;
                continue;
            }
        } else if (slashed_url_start(t, p, n)) {
            // A scheme, then a slash or backslash other than a URL's start ("http:/ /u:pw@h").
            const Index user_end = gapped_user_end(t, p, n, user_parts);
            if (user_end >= 0) {
                replace(p, U"***@", user_end);
                p = user_end;
                continue;
            }
        } else if (p >= 1 && t[p - 1] == ';' && !(keyed(p) && html_escaped_ampersand(t, p))) {
            // A path parameter naming a session: its value runs to the next parameter, segment, query or fragment.
            Index q = p;
            while (q < n && query_key(t[q])) ++q;
            if (q < n && t[q] == '=' && named_among(t, p, q, kSessionParameters)) {
                Index v = q + 1;
                while (v < n && t[v] != ';' && t[v] != '/' && t[v] != '?' && t[v] != '#' && t[v] != '&' &&
                       !url_end(t, v, n)) {
                    ++v;
                }
                while (v > q + 1 && trailing_punctuation(t[v - 1])) --v;
                replace(q + 1, U"***", v);
                p = v;
                continue;
            }
        } else if (p >= 1 && (t[p - 1] == '?' || t[p - 1] == '&' || t[p - 1] == '#' || t[p - 1] == ';' ||
                              (digit(t[p - 1]) && ampersand_layer_start(t, p) >= 0 && keyed(p) &&
                               html_escaped_ampersand(t, p)) ||
                              json_escaped_ampersand(t, p - 6, n))) {
            // (";": of an HTML-escaped "&amp;", the other ";" went to the path parameters above; a digit: of "&#38"
            // without its ";", or of JSON's "\u0026".)
            Index q = p;
            while (q < n && query_key(t[q])) ++q;
            if (q < n && t[q] == '=' && query_secret_key(t, p, q)) {
                Index v = q + 1;
                while (v < n && t[v] != '&' && t[v] != '#' && !url_end(t, v, n) && !json_escaped_ampersand(t, v, n)) {
                    ++v;
                }
                while (v > q + 1 && trailing_punctuation(t[v - 1])) --v;
                replace(q + 1, U"***", v);
                p = v;
                continue;
            }
        } else if (Index depth = 1; url_start_before(t, p, n, depth) > 3) {
            // A URL percent-encoded as a parameter's value ("?next=http%3A%2F%2Fu%3AP%40h%2F", "http%3A//u%3AP%40h/"),
            // once or deeper: its user part runs to the last "@" encoded as deep before its authority ends.
            const Index user_end = encoded_user_end(t, p, n, depth);
            if (user_end >= 0) {
                replace(p, U"***", user_end);
                p = user_end;
                continue;
            }
        } else if (Index opened = 0; encoded_char_before(t, p, n, opened) != 0 &&
                                     encoded_char_before(t, p, n, opened) != '=' &&
                                     encoded_char_before(t, p, n, opened) != '/') {
            // A query key (or, after an encoded ";", a path parameter naming a session) of a URL percent-encoded as a
            // parameter's value, once or deeper: its "=" is "%3D", "%253D"..., and its value runs to the next encoded
            // or raw "&" or "#" (and ";", "/", "?" of a path parameter) as deep as the "=" or shallower. The key
            // holds no encoded delimiter, so each character is read once here.
            const bool parameter = encoded_char_before(t, p, n, opened) == ';';
            auto key_end = [&](Index i) {
                Index length = 0;
                const char32_t c = encoded_char(t, i, n, length);
                return c == '?' || c == '=' || c == '&' || c == '#';
            };
            Index q = p;
            while (q < n && query_key(t[q]) && !key_end(q)) ++q;
            Index equals = 0;
            if (encoded_char(t, q, n, equals) == '=' &&
                (parameter ? named_among(t, p, q, kSessionParameters) : query_secret_key(t, p, q))) {
                auto value_end = [&](Index i) {
                    Index length = 0;
                    const char32_t c = encoded_char(t, i, n, length);
                    if (length > equals) return false;
                    return c == '&' || c == '#' || (parameter && (c == ';' || c == '/' || c == '?'));
                };
                Index v = q + equals;
                while (v < n && t[v] != '&' && t[v] != '#' && !url_end(t, v, n) && !value_end(v) &&
                       !(parameter && (t[v] == ';' || t[v] == '/' || t[v] == '?'))) {
                    ++v;
                }
                while (v > q + equals && trailing_punctuation(t[v - 1])) --v;
                replace(q + equals, U"***", v);
                p = v;
                continue;
            }
        } else if (p >= 1 && t[p - 1] == '<') {
            spans.clear();
            const Index read = cookie_object(t, p, n, jar_ends, spans);
            if (read >= 0) {
                for (const Span& span : spans) replace(span.start, U"***", span.end);
                p = read;
                continue;
            }
        }
        if constexpr (kWords) {
            if (t[p] == '{' || t[p] == '(') {  // an object may start: a record's values may stand before its name
                objects.record_values(p, ahead);
                ++p;
                continue;
            }
            // Written out: this runs at every character, and the core is built for size, where small
            // helpers stay calls.
            const char32_t folded_here = t[p] | 0x20;
            const char32_t before = p > 0 ? t[p - 1] : 0;
            const char32_t folded_before = before | 0x20;
            // The letter of an escaped line break or tab ("\\r\\nX-Auth-Token: T") is no part of a name: a
            // name starts after it, none at it.
            const bool after_escape = p >= 2 && t[p - 2] == '\\' && (before == 'n' || before == 'r' || before == 't');
            const bool escape_letter = before == '\\' && (t[p] == 'n' || t[p] == 'r' || t[p] == 't');
            // Nor is the "u" of JSON's "\u0026" before a query key: the query rule read that key.
            const bool ampersand_letter = before == '\\' && (t[p] == 'u' || t[p] == 'U') && json_escaped_ampersand_key(t, p - 1, n);
            const bool word_before = !after_escape && (escape_letter || (folded_before >= 'a' && folded_before <= 'z') ||
                                                       (before >= '0' && before <= '9') || before == '_' || before == '-');
            // A name may start with "_" or "-" before its first letter (a private attribute's "_api_key", an
            // option's "--password"); the run is read at its first character only, so the scan stays linear.
            Index letter = p;
            while (!word_before && letter < n && (t[letter] == '_' || t[letter] == '-')) ++letter;
            const char32_t folded_letter = letter < n ? (t[letter] | 0x20) : 0;
            if (!word_before && !ampersand_letter && folded_letter >= 'a' && folded_letter <= 'z') {
                // Most words are neither a header's name (six characters or more, ending in "n", "y" or
                // "kie") nor "Bearer"/"Basic": settled here without a call.
                Index q = p + 1;
                while (q < n && header_name_char(t[q])) ++q;
                const char32_t last = lower(t[q - 1]);
                const bool name_like = q - p >= 6 && (last == 'n' || last == 'y' ||
                                                      (last == 'e' && lower(t[q - 2]) == 'i' && lower(t[q - 3]) == 'k'));
                // A name's value follows a quote, a blank, ":", "=" or "," after it.
                const char32_t after = q < n ? t[q] : 0;
                const bool value_like = after == ':' || after == '=' || after == ',' || after == '\'' ||
                                        after == '"' || after == '\\' || after == ' ' || after == '\t' ||
                                        after == '\r' || after == '\n' || q == n;
                if (name_like || folded_here == 'b' || value_like) {
                    spans.clear();
                    Index read = header_values(t, p, n, spans, objects);
                    if (read < 0) read = cookie_fields(t, p, n, spans);
                    if (read < 0) {
                        const Span token = free_text_token(t, p, n);
                        if (token.end >= 0) spans.push_back(token);
                        read = token.end;
                    }
                    if (read < 0) read = named_value(t, p, n, spans, objects);
                    if (read < 0) read = record_value(t, p, n, spans, objects);
                    if (read < 0) read = block_record_value(t, p, n, spans);
                    if (read < 0) read = block_pair_value(t, p, n, spans);
                    if (read >= 0) {
                        for (const Span& span : spans) mask(mask, span.start, span.start, span.end);
                        p = read;
                        continue;
                    }
                }
            }
        }
        ++p;
    }
    if (found) out.append(t + copied, t + n);
    return found;
}

// ---- provider keys -----------------------------------------------------------
// A model provider's API key written anywhere, under no name or one the rules do not know (a provider's
// "Incorrect API key provided: sk-proj-…", "api key: sk-…"): "sk-" where a word starts, followed by 20 or more
// letters, digits, "-" and "_", becomes "sk-***".

constexpr Index kMinProviderKey = 20;
inline bool provider_key_char(char32_t c) { return digit(c) || alpha(c) || c == '-' || c == '_'; }

// Copies the text from `copied` to `start` into `out`, then "***" for t[start:end]; `out` is started afresh on the
// first run `found`.
template <typename Char>
void hide_run(const Char* t, Index n, Index start, Index end, Index& copied, bool& found, std::u32string& out) {
    if (!found) {
        out.clear();
        out.reserve(static_cast<size_t>(n));
        found = true;
    }
    out.append(t + copied, t + start);
    out.append(U"***");
    copied = end;
}

// The byte percent-encoded at any depth (see encoded_digits) that ends at `p` ("%3F", "%253F": '?'); -1 for none.
template <typename Char>
int encoded_byte_before(const Char* t, Index p) {
    if (p < 3 || hex_value(t[p - 2]) < 0 || hex_value(t[p - 1]) < 0) return -1;
    Index depth = 0;
    if (encoded_start_before(t, p, t[p - 2], t[p - 1] | 0x20, depth) < 0) return -1;
    return hex_value(t[p - 2]) * 16 + hex_value(t[p - 1]);
}

// The character a backslash escape as JSON or a repr writes it stands for ("\\t", "\\u00a0", "\\xa0"), the escape
// ending at `p`; -1 for none.
template <typename Char>
long escaped_char_before(const Char* t, Index p) {
    if (p >= 2 && t[p - 2] == '\\') {
        switch (t[p - 1]) {
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            default: break;
        }
    }
    for (const Index length : {Index{6}, Index{4}}) {
        if (p < length || t[p - length] != '\\' || t[p - length + 1] != (length == 6 ? 'u' : 'x')) continue;
        long value = 0;
        for (Index k = p - length + 2; k < p && value >= 0; ++k) {
            const int h = hex_value(t[k]);
            value = h < 0 ? -1 : value * 16 + h;
        }
        if (value >= 0) return value;
    }
    return -1;
}

// Whether a key may start at `i`: no letter, digit, "-" or "_" stands before it, raw, percent-encoded (an encoded
// query's "%3Fsk-…", "q=hello%20sk-…" are "?sk-…" and "hello sk-…") or escaped ('"bad key:\\tsk-…"' in JSON).
template <typename Char>
bool provider_key_starts(const Char* t, Index i) {
    if (i == 0 || !provider_key_char(t[i - 1])) return true;
    const int before = encoded_byte_before(t, i);
    if (before >= 0 && !provider_key_char(static_cast<char32_t>(before))) return true;
    const long escaped = escaped_char_before(t, i);
    return escaped >= 0 && !provider_key_char(static_cast<char32_t>(escaped));
}

// The text with its provider keys masked into `out`; false (and `out` untouched) when there is none.
template <typename Char>
bool mask_provider_keys(const Char* t, Index n, std::u32string& out) {
    bool found = false;
    Index copied = 0;
    for (Index i = 0; i + 3 + kMinProviderKey <= n; ++i) {
        if (t[i] != 's' || t[i + 1] != 'k' || t[i + 2] != '-' || !provider_key_starts(t, i)) continue;
        Index end = i + 3;
        while (end < n && provider_key_char(t[end])) ++end;
        if (end - (i + 3) >= kMinProviderKey) hide_run(t, n, i + 3, end, copied, found, out);
        i = end - 1;  // no key starts inside the run: a letter, digit, "-" or "_" stands before it
    }
    if (found) out.append(t + copied, t + n);
    return found;
}

// ---- private keys ------------------------------------------------------------
// A private key written as PEM under any name or none ("pem: |", "data:", a message's words, a repr's "\\n"): after
// "-----BEGIN <LABEL>-----", when the label (capitals, digits and blanks) holds "PRIVATE KEY" ("RSA PRIVATE KEY",
// "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK"), the body becomes "***": base64, its headers' ":", "," and ".",
// blanks and escaped line breaks (escaped once or deeper, as a repr of a repr writes them: "\\n", "\\\\n",
// "\\\\r\\\\n"), up to "-----END " or, in a key cut short, the first other character (a closing quote: the text around
// it stays readable to the other rules). Blanks and escaped line breaks around the body stay.
// A certificate or a public key stays.

// Whether t[i, ...) spells `word` exactly.
template <typename Char>
bool spelled_at(const Char* t, Index i, Index n, std::string_view word) {
    if (n - i < static_cast<Index>(word.size())) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        if (t[i + static_cast<Index>(k)] != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
}

// Where the "-----" closing the label of a private key's opening line written at `i` ("-----BEGIN ") ends; -1 when
// none does there.
template <typename Char>
Index private_key_begin_end(const Char* t, Index i, Index n) {
    if (!spelled_at(t, i, n, "-----BEGIN ")) return -1;
    const Index label = i + 11;
    const Index end = run_end(t, label, n, [](char32_t c) { return (c >= 'A' && c <= 'Z') || digit(c) || c == ' '; });
    if (!spelled_at(t, end, n, "-----")) return -1;
    for (Index k = label; k + 11 <= end; ++k) {
        if (spelled_at(t, k, end, "PRIVATE KEY")) return end + 5;
    }
    return -1;
}

// Whether a blank or an escaped line break or tab ("\\n" of a repr, "\\\\n" of a repr of a repr) ends at `end` (its
// length, or 0).
template <typename Char>
Index gap_before(const Char* t, Index start, Index end) {
    if (end > start && blank(t[end - 1])) return 1;
    if (end - 1 <= start || t[end - 2] != '\\' || (t[end - 1] != 'n' && t[end - 1] != 'r' && t[end - 1] != 't')) return 0;
    Index k = end - 2;
    while (k > start && t[k - 1] == '\\') --k;
    return end - k;
}

// Where an escaped line break or tab written at `i` ("\\n", "\\\\n") ends; -1 when none is.
template <typename Char>
Index escaped_gap_end(const Char* t, Index i, Index n) {
    const Index k = run_end(t, i, n, [](char32_t c) { return c == '\\'; });
    return k > i && k < n && (t[k] == 'n' || t[k] == 'r' || t[k] == 't') ? k + 1 : -1;
}

// The text with the bodies of its private keys replaced, into `out`; false (and `out` untouched) when there is none.
template <typename Char>
bool mask_private_keys(const Char* t, Index n, std::u32string& out) {
    bool found = false;
    Index copied = 0;
    for (Index i = 0; i + 11 <= n; ++i) {
        if (t[i] != '-') continue;
        const Index body = private_key_begin_end(t, i, n);
        if (body < 0) continue;
        Index close = body;
        while (close < n && !spelled_at(t, close, n, "-----END ")) {
            const char32_t c = t[close];
            if (alpha(c) || digit(c) || blank(c) || c == '+' || c == '/' || c == '=' || c == ':' || c == ',' || c == '.' ||
                c == '-') {
                ++close;
            } else if (const Index gap = escaped_gap_end(t, close, n); gap >= 0) {
                close = gap;
            } else {
                break;
            }
        }
        Index start = body;
        while (start < close) {
            Index g = 0;
            if (blank(t[start])) {
                g = 1;
            } else if (const Index gap = escaped_gap_end(t, start, close); gap >= 0) {
                g = gap - start;
            }
            if (g == 0) break;
            start += g;
        }
        Index end = close;
        for (Index g = gap_before(t, start, end); g > 0; g = gap_before(t, start, end)) end -= g;
        const bool masked_before = end - start == 3 && t[start] == '*' && t[start + 1] == '*' && t[start + 2] == '*';
        if (end > start && !masked_before) hide_run(t, n, start, end, copied, found, out);
        i = close - 1;  // the scan goes on at the closing line, which opens no key
    }
    if (found) out.append(t + copied, t + n);
    return found;
}

// ---- key-shaped bare pieces of a URL -------------------------------------------
// A key pasted into a URL as a query's piece with no "=" or as its fragment ("?<key>", "&<key>", "#<key>"): such a
// piece shaped as a key is hidden, where the piece follows a "://" or a request target's "/" (request_target_at) in
// the same run of non-blank characters. No rule of the maskers judges a bare word fit here ("section-2" holds a
// digit and a "-"), so a key's shape is: 20 or more letters, digits, "-", "_", "." and "~" holding both a letter and a digit, and no "=" after it. Flags and
// anchors ("?download", "#section-2", "#L10-L20", "#/route/users") stay; a UUID is hidden as a key may be one.
// A URL percent-encoded as a query's value is read as its raw form: its "://" and a piece's "?", "&" or "#" encoded
// at any depth ("?next=https%3A%2F%2Fh%2Fv1%3F<key>"), and an encoded "=" after such a piece makes it a name.

constexpr Index kMinUrlPieceKey = 20;
inline bool url_piece_char(char32_t c) { return digit(c) || alpha(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The text with its key-shaped bare URL pieces masked into `out`; false (and `out` untouched) when there is none.
template <typename Char>
bool mask_url_pieces(const Char* t, Index n, std::u32string& out) {
    bool found = false;
    bool in_url = false;  // a "://" stands before, in this run of non-blank characters
    Index copied = 0;
    for (Index i = 0; i < n; ++i) {
        const char32_t c = static_cast<char32_t>(t[i]);
        if (c <= 0x20) {
            in_url = false;
            continue;
        }
        // A "://" as JSON may write it ("https:\\/\\/h\\/v1?<key>") opens a URL too.
        const bool escaped_slashes = c == ':' && i + 4 < n && t[i + 1] == '\\' && t[i + 2] == '/' && t[i + 3] == '\\' &&
                                     t[i + 4] == '/';
        if ((c == ':' && i + 2 < n && t[i + 1] == '/' && t[i + 2] == '/') || escaped_slashes ||
            (c == '/' && request_target_at(t, i))) {
            in_url = true;
            continue;
        }
        if (Index depth = 1; !in_url && (c == '/' || hex(c)) && url_start_before(t, i + 1, n, depth) > 0) {
            in_url = true;  // a "://" percent-encoded ("https%3A%2F%2Fh%2Fv1%3F<key>")
            continue;
        }
        if (!in_url) continue;
        Index length = 1;  // an opener percent-encoded at any depth is read as its character ("%3F<key>")
        const char32_t opener = c == '%' ? encoded_char(t, i, n, length) : c;
        if (opener != '?' && opener != '&' && opener != '#') continue;
        Index end = i + length;
        const Index piece = end;
        bool letter = false, number = false;
        while (end < n && url_piece_char(static_cast<char32_t>(t[end]))) {
            letter = letter || alpha(static_cast<char32_t>(t[end]));
            number = number || digit(static_cast<char32_t>(t[end]));
            ++end;
        }
        // An encoded opener's piece followed by an encoded "=" is a name, as a raw one followed by "=" is.
        Index after = 0;
        const bool name = end < n && (t[end] == '=' || (c == '%' && encoded_char(t, end, n, after) == '='));
        if (end - piece >= kMinUrlPieceKey && letter && number && !name) hide_run(t, n, piece, end, copied, found, out);
        i = end - 1;  // the piece holds no blank and no "://"
    }
    if (found) out.append(t + copied, t + n);
    return found;
}

// The text with its secrets (of URLs, of headers written as text, after "Bearer"/"Basic", a provider's
// key, a key-shaped bare piece of a URL) replaced, into `out`; false (and `out` untouched) when there is none.
template <typename Char>
bool mask_named_secrets(const Char* t, Index n, std::u32string& out) {
    bool found = word_rule_possible(t, n) ? scan_secrets<true>(t, n, out) : scan_secrets<false>(t, n, out);
    std::u32string masked;
    if (!found) {
        found = mask_provider_keys(t, n, out);
    } else if (mask_provider_keys(out.data(), static_cast<Index>(out.size()), masked)) {
        out = std::move(masked);
    }
    if (!found) return mask_url_pieces(t, n, out);
    if (mask_url_pieces(out.data(), static_cast<Index>(out.size()), masked)) out = std::move(masked);
    return true;
}

// ---- YAML in a quoted text with escaped line breaks ----------------------------
// A repr or a JSON string holding YAML writes its line breaks as "\\n" ("'api_keys:\\n- K\\npassword: |\\n  P'"):
// such a quoted text (opened by a quote after no letter, digit or "_", or after a bytes repr's "b"; closed by its
// quote not escaped with a backslash, or cut short by the text's end) that holds an escaped line break ("\\n",
// "\\r") and no raw one is masked as the text it stands for, its escaped line breaks read as line breaks (the
// rules of a block under a name then see its lines), and written back escaped. "\\\\n" is a backslash and an "n".
// A quoted text holding a raw line break is left to the rules that read the whole text. Encodings nest (a repr of a
// repr, a tool call's JSON arguments inside a logged JSON body): a quoted text holding a line break escaped twice
// ("\\\\n", "\\\\r", deeper "\\\\\\\\n") and only the escapes a repr or JSON writes for a printable text is read
// once, and the quoted texts it stands for are read the same way, each at its own depth.

template <typename Char>
bool mask_lines_and_named_secrets(const Char* t, Index n, std::u32string& out, bool found_before);

// Whether the quote at `i` opens a quoted text.
template <typename Char>
bool opens_quoted_text(const Char* t, Index i) {
    if (i == 0 || !word(t[i - 1])) return true;
    return (t[i - 1] == 'b' || t[i - 1] == 'B') && (i == 1 || !word(t[i - 2]));
}

// The content t[start, end) of a quoted text holding escaped line breaks, closed by `quote`, masked as the text it
// stands for and escaped again, appended to `out`; false (and `out` untouched) when nothing in it is masked. Its
// escaped line breaks and quotes are read as themselves; when every escape in it is one a repr or JSON writes for a
// printable text ("\\n", "\\r", "\\t", "\\\\", the quote's) and it holds no raw tab, its backslashes and tabs too
// (a YAML document's own escapes, '"pw\\tK"', then read as it wrote them); the codes a repr or JSON writes for other
// characters ("\\u00e9", "\\x1b") count as such escapes and are read as their characters when each character is
// written one way only (never raw too, nor by another escape), so they are written back as they were; any other
// escape ("\\N{...}", "\\u00e9" beside a raw "é") is kept. One holding no escaped line break (`escaped_break`
// false), only one escaped twice, is read when its backslashes are (it is then a repr's or JSON's text standing for
// quoted texts with escaped line breaks).

// The length of the code written after a backslash at t[i] ("x1b", "u00e9", "U0001f600"), with the character it
// writes in `c`; 0 when none is.
template <typename Char>
Index code_escape_length(const Char* t, Index i, Index end, char32_t& c) {
    const Index digits = t[i] == 'x' ? 2 : t[i] == 'u' ? 4 : t[i] == 'U' ? 8 : 0;
    if (digits == 0 || end - i - 1 < digits) return 0;
    std::uint32_t code = 0;
    for (Index k = i + 1; k <= i + digits; ++k) {
        const int value = hex_value(t[k]);
        if (value < 0) return 0;
        code = code * 16 + static_cast<std::uint32_t>(value);
    }
    c = code;
    return code <= 0x10FFFF ? digits + 1 : 0;
}

template <typename Char>
bool mask_escaped_lines(const Char* t, Index start, Index end, char32_t quote, bool escaped_break, std::u32string& out) {
    bool every_escape = true;
    std::unordered_map<char32_t, Span> coded;  // a character written by its code -> where the escape writing it lies
    for (Index j = start; j < end; ++j) {
        if (t[j] == '\t') every_escape = false;
        if (t[j] != '\\') continue;
        const char32_t c = j + 1 < end ? t[j + 1] : 0;
        char32_t code = 0;
        if (const Index length = c == 0 ? 0 : code_escape_length(t, j + 1, end, code); length > 0) {
            // A character the escapes above write ("\\u000a"), or one written by two escapes, could not come back as it was.
            const Span spelled{j, j + 1 + length};
            bool one_way = !(code == '\n' || code == '\r' || code == '\t' || code == '\\' || code == quote);
            if (one_way) {
                const auto [at, added] = coded.try_emplace(code, spelled);
                one_way = added || (at->second.end - at->second.start == spelled.end - spelled.start &&
                                    std::equal(t + spelled.start, t + spelled.end, t + at->second.start));
            }
            every_escape &= one_way;
            j += length;
            continue;
        }
        every_escape &= c == 'n' || c == 'r' || c == 't' || c == '\\' || c == quote;
        ++j;
    }
    for (Index j = start; every_escape && !coded.empty() && j < end; ++j) {  // a character written by its code and raw too
        char32_t code = 0;
        if (t[j] == '\\') {
            j += j + 1 < end ? std::max<Index>(1, code_escape_length(t, j + 1, end, code)) : 0;
        } else if (coded.count(t[j]) != 0) {
            every_escape = false;
        }
    }
    if (!escaped_break && !every_escape) return false;
    std::u32string lines;
    lines.reserve(static_cast<size_t>(end - start));
    for (Index j = start; j < end; ++j) {
        const char32_t c = j + 1 < end && t[j] == '\\' ? t[j + 1] : 0;
        char32_t code = 0;
        if (const Index length = every_escape && c != 0 ? code_escape_length(t, j + 1, end, code) : 0; length > 0) {
            lines.push_back(code);
            j += length - 1;  // and the escape's letter below
        } else if (c == 'n' || c == 'r') {
            lines.push_back(c == 'n' ? U'\n' : U'\r');
        } else if (c != 0 && (c == quote || (every_escape && (c == '\\' || c == 't')))) {
            lines.push_back(c == 't' ? U'\t' : c);
        } else if (c != 0) {
            lines.push_back(t[j]);
            lines.push_back(c);
        } else {
            lines.push_back(t[j]);
            continue;
        }
        ++j;
    }
    std::u32string masked;
    // Its backslashes read: the quoted texts it stands for, one depth down.
    const bool nested = every_escape && lines.find(U'\\') != std::u32string::npos;
    const Index length = static_cast<Index>(lines.size());
    const bool found = nested ? mask_lines_and_named_secrets(lines.data(), length, masked, false)
                              : mask_named_secrets(lines.data(), length, masked);
    if (!found) return false;
    for (const char32_t c : masked) {
        if (c == U'\n') {
            out.append(U"\\n");
        } else if (c == U'\r') {
            out.append(U"\\r");
        } else if (c == quote || (every_escape && c == U'\\')) {
            out.push_back(U'\\');
            out.push_back(c);
        } else if (every_escape && c == U'\t') {
            out.append(U"\\t");
        } else if (const auto at = coded.empty() || !every_escape ? coded.end() : coded.find(c); at != coded.end()) {
            out.append(t + at->second.start, t + at->second.end);
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// The text with the secrets of its quoted texts holding escaped line breaks masked (see above), into `out`; false
// (and `out` untouched) when nothing is masked.
template <typename Char>
bool mask_quoted_lines(const Char* t, Index n, std::u32string& out) {
    std::vector<std::pair<Span, std::u32string>> masked_texts;  // each quoted text's content masked, by where it lies
    Index i = 0;
    while (i < n) {
        const char32_t q = t[i];
        if (!quote(q) || !opens_quoted_text(t, i)) {
            ++i;
            continue;
        }
        const Index start = i + 1;
        Index j = start;
        bool escaped_break = false;
        bool nested_break = false;  // a line break escaped twice or deeper ("\\\\n")
        while (j < n && t[j] != q && t[j] != '\n' && t[j] != '\r') {
            if (t[j] == '\\' && j + 1 < n && t[j + 1] != '\n' && t[j + 1] != '\r') {
                escaped_break |= t[j + 1] == 'n' || t[j + 1] == 'r';
                nested_break |= t[j + 1] == '\\' && j + 2 < n && (t[j + 2] == 'n' || t[j + 2] == 'r');
                j += 2;
            } else {
                ++j;
            }
        }
        if (j < n && t[j] != q) {  // a raw line break: no repr's or JSON string's text; the scan goes on from it
            i = j;
            continue;
        }
        std::u32string content;
        if ((escaped_break || nested_break) && mask_escaped_lines(t, start, j, q, escaped_break, content)) {
            masked_texts.emplace_back(Span{start, j}, std::move(content));
        }
        i = j + 1;
    }
    if (masked_texts.empty()) return false;
    out.clear();
    Index copied = 0;
    for (const auto& [span, content] : masked_texts) {
        out.append(t + copied, t + span.start);
        out.append(content);
        copied = span.end;
    }
    out.append(t + copied, t + n);
    return true;
}

// The text's quoted texts holding escaped line breaks masked (mask_quoted_lines), then its named secrets, into
// `out`; false (and `out` untouched) when nothing is masked and `found_before` is false.
template <typename Char>
bool mask_lines_and_named_secrets(const Char* t, Index n, std::u32string& out, bool found_before) {
    std::u32string lines_masked;
    if (mask_quoted_lines(t, n, lines_masked)) {
        if (!mask_named_secrets(lines_masked.data(), static_cast<Index>(lines_masked.size()), out)) out = std::move(lines_masked);
        return true;
    }
    if (mask_named_secrets(t, n, out)) return true;
    if (found_before) out.assign(t, t + n);
    return found_before;
}

// The text with its secrets replaced, into `out`: the bodies of private keys first, whatever names them, then the
// named secrets; false (and `out` untouched) when there is none.
template <typename Char>
bool mask_url_secrets(const Char* t, Index n, std::u32string& out) {
    std::u32string keys_masked;
    const bool keys_found = mask_private_keys(t, n, keys_masked);
    if (keys_found) return mask_lines_and_named_secrets(keys_masked.data(), static_cast<Index>(keys_masked.size()), out, true);
    return mask_lines_and_named_secrets(t, n, out, false);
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
        for (Index s = 0; s + 11 <= n_;) {
            Index end = -1;
            std::string_view tag;
            if (digit(t_[s])) {
                if ((end = tax_number_at(s)) >= 0) {
                    tag = kNpwp;
                } else if ((end = card_number_at(s)) >= 0) {
                    tag = kCard;
                } else if ((end = social_security_number_at(s)) >= 0) {
                    tag = kSsn;
                }
            }
            if (end < 0) {
                ++s;
                continue;
            }
            scan_segment(segment, s, found);
            found.push_back({s, end, tag});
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
        if (s + 20 > n_ || (s > 0 && digit(t_[s - 1]))) return -1;
        static constexpr char kShape[] = "dd.ddd.ddd.d-ddd.ddd";
        for (Index i = 0; i < 20; ++i) {
            const char32_t c = t_[s + i];
            if (kShape[i] == 'd' ? !digit(c) : c != static_cast<char32_t>(kShape[i])) return -1;
        }
        return digit_at(s + 20, n_) ? -1 : s + 20;
    }

    // The length of a separator between a card number's groups at `i` (0: none): a blank, a no-break space, a
    // dash, or a blank as a URL writes it ("+", "%20"; "%C2%A0" for a no-break space).
    Index card_separator_at(Index i) const {
        if (i >= n_) return 0;
        const char32_t c = t_[i];
        if (card_separator(c)) return 1;
        if (c != '%') return 0;
        if (i + 3 <= n_ && t_[i + 1] == '2' && t_[i + 2] == '0') return 3;
        if (i + 6 <= n_ && lower(t_[i + 1]) == 'c' && t_[i + 2] == '2' && t_[i + 3] == '%' && lower(t_[i + 4]) == 'a' &&
            t_[i + 5] == '0') {
            return 6;
        }
        return 0;
    }

    // Whether a group of four digits, standing apart from other digits, is joined by a dash to a card's shape
    // ending at `end` ("-1111") or starting at `start` ("1111-").
    bool dash_group_after(Index end) const {
        return end < n_ && t_[end] == '-' && digits(end + 1, 4, n_) && !digit_at(end + 5, n_);
    }
    bool dash_group_before(Index start) const {
        return start >= 5 && t_[start - 1] == '-' && digits(start - 5, 4, n_) && !(start >= 6 && digit(t_[start - 6]));
    }

    // A payment card's number in groups (4-4-4-4, or 4-6-5) split by separators, whose digits pass the Luhn check:
    // ordinary numbers in that shape seldom do. A percent escape's digit may stand before it ("card%204111%20...").
    // Other groups beside it do not make it readable ("4111 1111 1111 1111 1227" is a card and its expiry), but for
    // a run of five or more groups of four joined by dashes alone ("4111-1111-1111-1111-1111"): an id.
    Index card_number_at(Index s) const {
        const bool escape_before = s >= 3 && t_[s - 3] == '%' && hex_value(t_[s - 2]) >= 0 && hex_value(t_[s - 1]) >= 0;
        if ((s > 0 && digit(t_[s - 1]) && !escape_before) || !digits(s, 4, n_)) return -1;
        static constexpr Index kShapes[][4] = {{4, 4, 4, 4}, {4, 6, 5, 0}};
        for (const auto& shape : kShapes) {
            Index i = s;
            bool fits = true, dashes_only = shape[3] == 4;
            char number[16];
            int count = 0;
            for (int g = 0; g < 4 && shape[g] > 0 && fits; ++g) {
                if (g > 0) {
                    const Index separator = card_separator_at(i);
                    fits = separator > 0;
                    dashes_only = dashes_only && separator == 1 && t_[i] == '-';
                    i += separator;
                }
                fits = fits && digits(i, shape[g], n_);
                for (Index j = 0; fits && j < shape[g]; ++j) number[count++] = static_cast<char>(t_[i + j] - '0');
                i += shape[g];
            }
            if (!fits || digit_at(i, n_)) continue;
            if (dashes_only && (dash_group_before(s) || dash_group_after(i))) continue;
            if (passes_luhn(number, count)) return i;
        }
        return -1;
    }

    static bool passes_luhn(const char* number, int count) {
        int sum = 0;
        for (int place = 0; place < count; ++place) {
            int d = number[count - 1 - place];
            if (place % 2 == 1) d = d > 4 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        return sum % 10 == 0;
    }

    // A US social security number, "ddd-dd-dddd", with no digit or dash on either side.
    Index social_security_number_at(Index s) const {
        if (s + 11 > n_ || (s > 0 && (digit(t_[s - 1]) || t_[s - 1] == '-'))) return -1;
        static constexpr char kShape[] = "ddd-dd-dddd";
        for (Index i = 0; i < 11; ++i) {
            const char32_t c = t_[s + i];
            if (kShape[i] == 'd' ? !digit(c) : c != static_cast<char32_t>(kShape[i])) return -1;
        }
        return s + 11 < n_ && (digit(t_[s + 11]) || t_[s + 11] == '-') ? -1 : s + 11;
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
    // digit or a "+": an Indonesian one, else a North American one (after no dash), else a British one.
    Index phone_at(Index s, Index bound) const {
        if (s > 0 && (digit(t_[s - 1]) || t_[s - 1] == '+')) return -1;
        Index end = local_phone_at(s, bound);
        if (end < 0 && !(s > 0 && t_[s - 1] == '-')) end = north_american_phone_at(s, bound);
        return end >= 0 ? end : british_phone_at(s, bound);
    }

    bool digit_from(Index i, Index bound, char32_t lowest) const { return i < bound && digit(t_[i]) && t_[i] >= lowest; }

    // A North American number: "(212) 555-0147" or "212-555-0147", after "+1" and a blank or dash or not, or "+1" and
    // ten digits in a row; its area code and exchange start with 2-9, and no digit or dash stands beside it.
    Index north_american_phone_at(Index s, Index bound) const {
        Index i = s;
        // "+1" and ten digits in a row, as an international number is stored ("+12125550147").
        if (at(i, bound, '+') && at(i + 1, bound, '1') && digit_from(i + 2, bound, '2') && digits(i + 3, 2, bound) &&
            digit_from(i + 5, bound, '2') && digits(i + 6, 6, bound) && !digit_at(i + 12, bound) && !at(i + 12, bound, '-')) {
            return i + 12;
        }
        if (at(i, bound, '+') && at(i + 1, bound, '1')) {
            i += 2;
            if (at(i, bound, ' ') || at(i, bound, '-')) ++i;
        }
        if (at(i, bound, '(')) {
            if (!digit_from(i + 1, bound, '2') || !digits(i + 2, 2, bound) || !at(i + 4, bound, ')')) return -1;
            i += 5;
            if (at(i, bound, ' ')) ++i;
        } else {
            if (!digit_from(i, bound, '2') || !digits(i + 1, 2, bound) || !at(i + 3, bound, '-')) return -1;
            i += 4;
        }
        if (!digit_from(i, bound, '2') || !digits(i + 1, 2, bound) || !at(i + 3, bound, '-') || !digits(i + 4, 4, bound)) {
            return -1;
        }
        i += 8;
        return digit_at(i, bound) || at(i, bound, '-') ? -1 : i;
    }

    // A British number: "+44", then ten digits, the first no zero (the trunk's zero written before it or not: "0",
    // "(0)"), single blanks or dashes between them.
    Index british_phone_at(Index s, Index bound) const {
        if (!at(s, bound, '+') || !at(s + 1, bound, '4') || !at(s + 2, bound, '4')) return -1;
        Index i = s + 3;
        if (at(i, bound, ' ') || at(i, bound, '-')) ++i;
        if (at(i, bound, '(') && at(i + 1, bound, '0') && at(i + 2, bound, ')')) {
            i += 3;
            if (at(i, bound, ' ') || at(i, bound, '-')) ++i;
        } else if (at(i, bound, '0')) {
            ++i;
        }
        if (!digit_from(i, bound, '1')) return -1;
        ++i;
        for (int count = 0; count < 9; ++count) {
            if ((at(i, bound, ' ') || at(i, bound, '-')) && digit_at(i + 1, bound)) ++i;
            if (!digit_at(i, bound)) return -1;
            ++i;
        }
        return digit_at(i, bound) ? -1 : i;
    }

    // An Indonesian number. Its start: "+62" or "62" (an optional separator, then "8" or "(8"), "08", or "(08";
    // an opening bracket closes after the first group ("(0812) 3456-7890", "+62 (812) 3456-7890").
    Index local_phone_at(Index s, Index bound) const {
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
