// A strict JSON reader for the tests of the analyzer's JSON output (RFC 8259):
// objects, arrays, strings with every escape, numbers, true, false and null.
// Written for checking, not for speed: it refuses what a lenient reader would
// let pass (control characters and bytes that are not UTF-8 in strings,
// leading zeros, trailing commas, text after the value) and, because a
// consumer keeps only one of them, two members of one object with the same
// name.
#ifndef NALSCOPE_TEST_JSON_H
#define NALSCOPE_TEST_JSON_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace testjson {

// Turns JSON text into a tree of Value nodes that tests can query by name or index. parse() clears
// the caller's Value and hands it to a Parser, a recursive descent reader whose methods share one
// position in the text and append what they decode straight into the node they are given. A reader
// that meets bad input records the reason through fail() and returns false, which each caller
// passes up at once. In a Value, kind tells which of the other fields carry meaning; lookups that
// miss give a shared null node, so chained lookups need no checks in between.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    // A number: is_integer when it has no fraction or exponent and fits a
    // long long, which then holds it; real always holds it.
    bool is_integer = false;
    // Stays 0 when is_integer is false, so 1.5 and an out-of-range integer both read 0 here; test
    // is_int() first.
    long long integer = 0;
    double real = 0;
    std::string string;
    std::vector<Value> items;                             // an array's values
    std::vector<std::pair<std::string, Value>> members;  // an object's, in order

    bool is_null() const { return kind == Null; }
    bool is_bool() const { return kind == Bool; }
    bool is_number() const { return kind == Number; }
    bool is_int() const { return kind == Number && is_integer; }
    bool is_string() const { return kind == String; }
    bool is_array() const { return kind == Array; }
    bool is_object() const { return kind == Object; }

    // The member of that name, or null when there is none (or this is no
    // object).
    const Value* find(const std::string& key) const
    {
        // The pointer returned leads into members, so it holds only as long as this Value lives
        // and its members are not changed.
        if (kind != Object) return nullptr;
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
    // Tells a member that is present with the value null from one that is absent; operator[] gives
    // a null value for both.
    bool has(const std::string& key) const { return find(key) != nullptr; }
    // The member of that name, or a null value.
    const Value& operator[](const std::string& key) const
    {
        const Value* v = find(key);
        return v ? *v : null_value();
    }
    // An array's entry, or a null value past its end.
    const Value& operator[](size_t i) const { return kind == Array && i < items.size() ? items[i] : null_value(); }
    // Counts entries of arrays and objects only: a string gives 0, whatever its length.
    size_t size() const { return kind == Array ? items.size() : kind == Object ? members.size() : 0; }

    static const Value& null_value()
    {
        // One static object outlives every caller, which is what lets both operator[] overloads
        // return a reference even on a miss.
        static const Value v;
        return v;
    }
};

namespace detail {

// Reads one text once: the position and the first error are not reset, so each text needs a new
// Parser. On entry to a reader, i_ stands on the first character of its construct; on success it
// stands just after the last one.
class Parser {
public:
    Parser(const std::string& text, int max_depth) : s_(text), max_depth_(max_depth) {}

    bool parse(Value* out, std::string* error)
    {
        // White space is skipped here and around the tokens inside arrays and objects, because
        // value() itself expects to start on a token.
        skip_space();
        bool ok = value(out, 0);
        if (ok) {
            skip_space();
            // value() stops after the first complete value, so "1 2" gets this far with i_ on the
            // 2 and is refused here.
            if (i_ != s_.size()) ok = fail("text after the value");
        }
        if (!ok && error) *error = error_ + " at byte " + std::to_string(error_at_);
        return ok;
    }

private:
    bool fail(const std::string& why)
    {
        // Only the first failure is kept, with the position at that moment, so a later call cannot
        // replace the original cause.
        if (error_.empty()) {
            error_ = why;
            error_at_ = i_;
        }
        return false;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Gives 0 at the end, which matches no character the grammar looks for, so callers can compare
    // without testing the end first. The cast keeps bytes from 0x80 up positive where char is
    // signed.
    unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }
    void skip_space()
    {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
    }
    // Checks the word's letters only, not what follows: "truex" passes here and fails in the
    // caller, which finds an x where a separator or the end should be.
    bool literal(const char* word)
    {
        for (const char* w = word; *w; w++, i_++)
            if (at_end() || s_[i_] != *w) return fail(std::string("expected ") + word);
        return true;
    }

    bool value(Value* v, int depth)
    {
        // The outermost value has depth 0 and each container adds 1. With a limit of 1, "[[]]"
        // passes but "[[1]]" fails, as the 1 sits at depth 2. This bounds the recursion on hostile
        // nesting.
        if (depth > max_depth_) return fail("nesting too deep");
        switch (peek()) {
        case '{': return object(v, depth);
        case '[': return array(v, depth);
        case '"': v->kind = Value::String; return string(&v->string);
        case 't': v->kind = Value::Bool; v->boolean = true; return literal("true");
        case 'f': v->kind = Value::Bool; v->boolean = false; return literal("false");
        case 'n': v->kind = Value::Null; return literal("null");
        // Anything else goes to number(), including the end of the text and a stray ']' or ','; it
        // answers "expected a value".
        default: return number(v);
        }
    }

    bool object(Value* v, int depth)
    {
        v->kind = Value::Object;
        i_++;  // {
        skip_space();
        // The empty object is handled before the loop, so that inside it a '}' right after a comma
        // is refused as a missing name.
        if (peek() == '}') {
            i_++;
            return true;
        }
        for (;;) {
            skip_space();
            if (peek() != '"') return fail("expected a member name");
            std::string key;
            if (!string(&key)) return false;
            for (const auto& m : v->members)
                if (m.first == key) return fail("member \"" + key + "\" twice in one object");
            skip_space();
            if (peek() != ':') return fail("expected ':'");
            i_++;
            skip_space();
            Value member;
            if (!value(&member, depth + 1)) return false;
            v->members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (peek() == ',') {
                i_++;
                continue;
            }
            if (peek() == '}') {
                i_++;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(Value* v, int depth)
    {
        v->kind = Value::Array;
        i_++;  // [
        skip_space();
        // As with objects, ']' is accepted here only for an empty array; after a comma it reaches
        // value() and fails, which rules out "[1,]".
        if (peek() == ']') {
            i_++;
            return true;
        }
        for (;;) {
            skip_space();
            Value item;
            if (!value(&item, depth + 1)) return false;
            v->items.push_back(std::move(item));
            skip_space();
            if (peek() == ',') {
                i_++;
                continue;
            }
            if (peek() == ']') {
                i_++;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    static void put_utf8(std::string* out, uint32_t c)
    {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    bool hex4(uint32_t* c)
    {
        *c = 0;
        // Exactly four digits are taken, the highest first, so "00e9" gives 0xE9; at the end of
        // the text peek() gives 0, which is no digit, and the escape fails.
        for (int k = 0; k < 4; k++, i_++) {
            unsigned char h = peek();
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return fail("bad \\u escape");
            *c = *c << 4 | static_cast<uint32_t>(d);
        }
        return true;
    }

    // One UTF-8 sequence as it stands in the text: shortest form, no
    // surrogates, at most U+10FFFF.
    bool utf8(std::string* out)
    {
        unsigned char c = peek();
        // n is the number of continuation bytes. Lead bytes C0 and C1 are left out because they
        // could only start overlong forms; F5 and above fall into the n = 2 case and are refused
        // by the next line.
        int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
        if (c >= 0xF5 || n < 0) return fail("a byte that is not UTF-8");
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 1, 2 or 3.
        // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = c & (0x3F >> n);
        size_t start = i_++;
        for (int k = 0; k < n; k++, i_++) {
            unsigned char t = peek();
            if ((t & 0xC0) != 0x80) return fail("a truncated UTF-8 sequence");
            cp = cp << 6 | (t & 0x3F);
        }
        // The lead byte does not settle these cases: E0 80 80 decodes to 0 and is overlong, while
        // ED A0 80 decodes to 0xD800, a surrogate.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return fail("an overlong or invalid UTF-8 sequence");
        out->append(s_, start, static_cast<size_t>(n + 1));
        return true;
    }

    bool string(std::string* out)
    {
        i_++;  // "
        for (;;) {
            // This must come before the control character test, since peek() gives 0 at the end
            // and would be reported as a control character.
            if (at_end()) return fail("unterminated string");
            unsigned char c = peek();
            if (c == '"') {
                i_++;
                return true;
            }
            if (c < 0x20) return fail("a control character in a string");
            if (c >= 0x80) {
                if (!utf8(out)) return false;
                continue;
            }
            if (c != '\\') {
                *out += static_cast<char>(c);
                i_++;
                continue;
            }
            i_++;
            unsigned char e = peek();
            // Steps past the escape letter so that hex4() starts on the first digit; at the end of
            // the text this goes one beyond it, and the default case steps back before reporting.
            i_++;
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!hex4(&cp)) return false;
                // A low surrogate is valid only as the second half, which the next block consumes
                // itself, so meeting one here means it has no partner.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo;
                    if (peek() != '\\') return fail("a high surrogate without its pair");
                    i_++;
                    if (peek() != 'u') return fail("a high surrogate without its pair");
                    i_++;
                    if (!hex4(&lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("a high surrogate without its pair");
                    // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: i_--; return fail("an unknown escape");
            }
        }
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool number(Value* v)
    {
        size_t start = i_;
        if (peek() == '-') i_++;
        if (!digit(peek())) return fail("expected a value");
        if (peek() == '0') {
            i_++;
            // A zero must stand alone before the fraction or exponent: 0, -0 and 0.5 pass, 01 does
            // not.
            if (digit(peek())) return fail("a number with a leading zero");
        } else {
            while (digit(peek())) i_++;
        }
        // Decided by the notation, not by the value: 1.0 and 1e2 are not integers here.
        bool integer = true;
        if (peek() == '.') {
            integer = false;
            i_++;
            if (!digit(peek())) return fail("a fraction without digits");
            while (digit(peek())) i_++;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            i_++;
            if (peek() == '+' || peek() == '-') i_++;
            if (!digit(peek())) return fail("an exponent without digits");
            while (digit(peek())) i_++;
        }
        // The grammar is checked before conversion, so strtod and strtoll see only plain decimal
        // text and not the other forms they accept, such as hexadecimal or "inf".
        std::string text = s_.substr(start, i_ - start);
        v->kind = Value::Number;
        v->real = strtod(text.c_str(), nullptr);
        if (integer) {
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure. For 9223372036854775808 it reports ERANGE, and the number
            // is kept in real alone.
            errno = 0;
            long long n = strtoll(text.c_str(), nullptr, 10);
            if (errno == 0) {
                v->is_integer = true;
                v->integer = n;
            }
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the Parser.
    const std::string& s_;
    size_t i_ = 0;
    int max_depth_;
    std::string error_;
    size_t error_at_ = 0;
};

}  // namespace detail

// Parses one JSON text (with optional white space around it).  False, with
// the reason and its byte offset in *error, when it is not valid JSON.
inline bool parse(const std::string& text, Value* out, std::string* error = nullptr, int max_depth = 256)
{
    *out = Value();
    // The Value was reset first because the readers append to its string, items and members. On
    // failure it may hold the part read so far, so use it only when this returns true.
    return detail::Parser(text, max_depth).parse(out, error);
}

}  // namespace testjson

#endif
