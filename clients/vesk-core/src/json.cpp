#include "json.h"

#include <istream>
#include <optional>
#include <set>
#include <span>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

namespace vesk::json {

Error error(std::string message) {
    return Error::with_payload(ErrorKind::InvalidData, std::move(message), JsonError{});
}

namespace detail {

std::string type_name_of(nlohmann::json::value_t t) {
    switch (t) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a floating-point number";
        case nlohmann::json::value_t::binary: return "binary data";
        case nlohmann::json::value_t::discarded: return "nothing";
    }
    return "unknown";
}

std::string array_length_message(std::string_view record, std::size_t want, std::size_t got) {
    return fmt::format("{}: expected an array of {} elements, found {}", record, want, got);
}

}  // namespace detail

namespace {

Error eof_error(std::string message) {
    JsonError payload;
    payload.eof = true;
    return Error::with_payload(ErrorKind::InvalidData, std::move(message), payload);
}

// Builds the value through nlohmann's DOM builder and stops at the first key given twice in one
// object. (Its callback parser would do the same, but it rescans the enclosing array at the end of
// every object, which makes long arrays of objects cost quadratic time.)
template <class J>
class StrictSax {
public:
    explicit StrictSax(J& result) : dom_(result, true) {}

    bool has_duplicate = false;
    std::string duplicate;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
    bool string(typename J::string_t& v) { return dom_.string(v); }
    bool binary(typename J::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        open_objects_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(typename J::string_t& k) {
        if (!open_objects_.empty() && !open_objects_.back().insert(k).second) {
            has_duplicate = true;
            duplicate = k;
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        if (!open_objects_.empty()) open_objects_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        return dom_.parse_error(position, last_token, ex);  // throws `ex`
    }

    Error duplicate_error() const { return error(fmt::format("duplicate field `{}`", duplicate)); }

private:
    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::vector<std::set<std::string>> open_objects_;
};

// `consumed` is the number of input bytes the parser was given: an error reported one past them
// happened at the end of the text.
Error parse_failure(const nlohmann::json::parse_error& e, std::size_t consumed) {
    if (e.byte == consumed + 1) return eof_error(e.what());
    return error(e.what());
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    J value;
    StrictSax<J> sax(value);
    try {
        J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
        if (sax.has_duplicate) return std::unexpected(sax.duplicate_error());
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(parse_failure(e, text.size()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

// A stream buffer over an io::Reader that remembers the first read failure.
class ReaderBuf final : public std::streambuf {
public:
    ReaderBuf(io::Reader& reader, std::size_t size) : reader_(reader), buf_(size ? size : 1) {}

    std::optional<Error> failure;
    std::size_t total = 0;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (failure) return traits_type::eof();
        auto n = reader_.read(std::span<char>(buf_.data(), buf_.size()));
        if (!n) {
            failure = std::move(n).error();
            return traits_type::eof();
        }
        if (*n == 0) return traits_type::eof();
        total += *n;
        setg(buf_.data(), buf_.data(), buf_.data() + *n);
        return traits_type::to_int_type(*gptr());
    }

private:
    io::Reader& reader_;
    std::vector<char> buf_;
};

template <class J>
std::string dump_impl(const J& value, bool ascii) {
    return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_impl<Value>(text); }
Result<Ordered> parse_ordered(std::string_view text) { return parse_impl<Ordered>(text); }

Result<Value> parse_reader(io::Reader& reader, std::size_t buffer_size) {
    ReaderBuf buf(reader, buffer_size);
    std::istream in(&buf);
    Value value;
    StrictSax<Value> sax(value);
    auto read_failure = [&]() {
        Error e = error(buf.failure->message());
        e.set_cause(*buf.failure);
        return e;
    };
    try {
        Value::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true, false);
        if (sax.has_duplicate) return std::unexpected(sax.duplicate_error());
        if (buf.failure) return std::unexpected(read_failure());
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        if (buf.failure) return std::unexpected(read_failure());
        return std::unexpected(parse_failure(e, buf.total));
    } catch (const nlohmann::json::exception& e) {
        if (buf.failure) return std::unexpected(read_failure());
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

std::string dump(const Value& value, bool ascii) { return dump_impl(value, ascii); }
std::string dump(const Ordered& value, bool ascii) { return dump_impl(value, ascii); }

}  // namespace vesk::json
