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

// Rejects a key given twice in one object while nlohmann's parser runs.
template <class J>
struct DuplicateCheck {
    // One set of seen keys per open object; a repeated key is remembered.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool has_duplicate = false;

    auto callback() {
        return [this](int, nlohmann::json::parse_event_t event, J& parsed) -> bool {
            using E = nlohmann::json::parse_event_t;
            switch (event) {
                case E::object_start: open_objects.emplace_back(); break;
                case E::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case E::key:
                    if (!open_objects.empty() && parsed.is_string()) {
                        auto key = parsed.template get<std::string>();
                        if (!open_objects.back().insert(key).second && !has_duplicate) {
                            has_duplicate = true;
                            duplicate = std::move(key);
                        }
                    }
                    break;
                default: break;
            }
            return true;
        };
    }
    Error duplicate_error() const { return error(fmt::format("duplicate field `{}`", duplicate)); }
};

// `consumed` is the number of input bytes the parser was given: an error reported one past them
// happened at the end of the text.
Error parse_failure(const nlohmann::json::parse_error& e, std::size_t consumed) {
    if (e.byte == consumed + 1) return eof_error(e.what());
    return error(e.what());
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    DuplicateCheck<J> check;
    try {
        J value = J::parse(text.begin(), text.end(), check.callback(), true, false);
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
        return std::unexpected(parse_failure(e, text.size()));
    } catch (const nlohmann::json::exception& e) {
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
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
    DuplicateCheck<Value> check;
    auto read_failure = [&]() {
        Error e = error(buf.failure->message());
        e.set_cause(*buf.failure);
        return e;
    };
    try {
        Value value = Value::parse(in, check.callback(), true, false);
        if (buf.failure) return std::unexpected(read_failure());
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        if (buf.failure) return std::unexpected(read_failure());
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
        return std::unexpected(parse_failure(e, buf.total));
    } catch (const nlohmann::json::exception& e) {
        if (buf.failure) return std::unexpected(read_failure());
        if (check.has_duplicate) return std::unexpected(check.duplicate_error());
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

std::string dump(const Value& value, bool ascii) { return dump_impl(value, ascii); }
std::string dump(const Ordered& value, bool ascii) { return dump_impl(value, ascii); }

}  // namespace vesk::json
