// A buffered text writer: output of millions of short lines goes to its
// file in blocks.
#ifndef NALSCOPE_TOOLS_OUT_BUFFER_H
#define NALSCOPE_TOOLS_OUT_BUFFER_H

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <string>

class out_buffer {
public:
    explicit out_buffer(FILE* f = nullptr) : file_(f) {}
    ~out_buffer() { flush(); }
    out_buffer(const out_buffer&) = delete;
    out_buffer& operator=(const out_buffer&) = delete;

    void put(const char* s, size_t n)
    {
        if (n > sizeof buf_ - len_) {
            flush();
            if (n > sizeof buf_) {
                write(s, n);
                return;
            }
        }
        memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void put(const std::string& s) { put(s.data(), s.size()); }

    // False once a write has failed.
    bool flush()
    {
        if (len_ > 0) {
            write(buf_, len_);
            len_ = 0;
        }
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    void write(const char* s, size_t n)
    {
        if (file_ == nullptr || failed_) return;
        if (fwrite(s, 1, n, file_) != n) failed_ = true;
    }

    FILE* file_;
    size_t len_ = 0;
    bool failed_ = false;
    char buf_[1 << 16];
};

// A growable text buffer for building a line: appending is a capacity test
// and a copy, with no other bookkeeping (a std::string's appends cost more
// than the JSON they carry).
class text_buf {
public:
    text_buf() { grow(4096); }
    void clear() { len_ = 0; }
    size_t size() const { return len_; }
    const char* data() const { return p_.get(); }
    void append(const char* s, size_t n)
    {
        if (n > cap_ - len_) grow(n);
        memcpy(p_.get() + len_, s, n);
        len_ += n;
    }
    text_buf& operator+=(char c)
    {
        if (len_ == cap_) grow(1);
        p_[len_++] = c;
        return *this;
    }
    text_buf& operator+=(const char* s)
    {
        append(s, strlen(s));
        return *this;
    }
    text_buf& operator+=(const std::string& s)
    {
        append(s.data(), s.size());
        return *this;
    }
    // A decimal number, formatted in place.
    void put_int(long long v)
    {
        if (24 > cap_ - len_) grow(24);
        char* at = p_.get() + len_;
        len_ = static_cast<size_t>(std::to_chars(at, at + 24, v).ptr - p_.get());
    }

private:
    void grow(size_t n)
    {
        size_t cap = cap_ ? cap_ : 1;
        while (cap - len_ < n) cap *= 2;
        std::unique_ptr<char[]> p(new char[cap]);
        if (len_) memcpy(p.get(), p_.get(), len_);
        p_ = std::move(p);
        cap_ = cap;
    }
    std::unique_ptr<char[]> p_;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// Appends JSON text to a string or a text_buf: keys, numbers, and strings
// escaped so that any bytes give valid JSON.
namespace json {

template <class S>
inline void put_int(S& s, long long v)
{
    char t[24];
    auto r = std::to_chars(t, t + sizeof t, v);
    s.append(t, static_cast<size_t>(r.ptr - t));
}
inline void put_int(text_buf& s, long long v) { s.put_int(v); }

template <class S>
inline void put_string(S& s, const char* v)
{
    static constexpr char hex[] = "0123456789abcdef";
    s += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
    for (;;) {
        // Printable ASCII other than the quote and the backslash goes out as
        // it is, a run at a time: element names are nothing else.
        const unsigned char* run = p;
        while (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') p++;
        s.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        unsigned char c = *p++;
        if (c == 0) break;
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else {
            // Control characters, and every byte outside ASCII, so that the
            // line is valid UTF-8 whatever the text held.
            s.append("\\u00", 4);
            s += hex[c >> 4];
            s += hex[c & 15];
        }
    }
    s += '"';
}

template <class S>
inline void put_key(S& s, const char* key)
{
    put_string(s, key);
    s += ':';
}

template <class S>
inline void put_hex(S& s, const uint8_t* data, int size)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    s += '"';
    for (int i = 0; i < size; i++) {
        s += hex[data[i] >> 4];
        s += hex[data[i] & 15];
    }
    s += '"';
}

// Members of objects and entries of arrays, each after a comma but the
// first of its object or array; a null key writes an array entry.  Only
// the current level needs to know whether it has a member yet: the level a
// container closes into has one, the container.  `first` false goes on
// with an object or array that already has members.
class writer {
public:
    explicit writer(std::string& s, bool first = true) : s_(s), first_(first) {}
    writer& begin_object(const char* key = nullptr) { return open(key, '{'); }
    writer& begin_array(const char* key = nullptr) { return open(key, '['); }
    writer& end_object() { return close('}'); }
    writer& end_array() { return close(']'); }
    writer& num(const char* key, long long v)
    {
        item(key);
        put_int(s_, v);
        return *this;
    }
    writer& str(const char* key, const char* v)
    {
        item(key);
        put_string(s_, v);
        return *this;
    }
    writer& boolean(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
    // Text that is JSON already: null, a formatted number, a whole object.
    writer& raw(const char* key, const char* json)
    {
        item(key);
        s_ += json;
        return *this;
    }
    writer& raw(const char* key, const std::string& json)
    {
        item(key);
        s_ += json;
        return *this;
    }

private:
    void item(const char* key)
    {
        if (!first_) s_ += ',';
        first_ = false;
        if (key != nullptr) put_key(s_, key);
    }
    writer& open(const char* key, char c)
    {
        item(key);
        s_ += c;
        first_ = true;
        return *this;
    }
    writer& close(char c)
    {
        s_ += c;
        first_ = false;
        return *this;
    }

    std::string& s_;
    bool first_;
};

}  // namespace json

#endif
