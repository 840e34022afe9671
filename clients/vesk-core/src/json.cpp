#include "json.h"

#include <set>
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

template <class J>
Result<J> parse_impl(std::string_view text) {
    // One set of seen keys per open object; a repeated key stops the parse.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool has_duplicate = false;
    auto callback = [&](int, nlohmann::json::parse_event_t event, J& parsed) -> bool {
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
    try {
        J value = J::parse(text.begin(), text.end(), callback, true, false);
        if (has_duplicate) return std::unexpected(error(fmt::format("duplicate field `{}`", duplicate)));
        return value;
    } catch (const nlohmann::json::exception& e) {
        if (has_duplicate) return std::unexpected(error(fmt::format("duplicate field `{}`", duplicate)));
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

template <class J>
std::string dump_impl(const J& value, bool ascii) {
    return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_impl<Value>(text); }
Result<Ordered> parse_ordered(std::string_view text) { return parse_impl<Ordered>(text); }

std::string dump(const Value& value, bool ascii) { return dump_impl(value, ascii); }
std::string dump(const Ordered& value, bool ascii) { return dump_impl(value, ascii); }

}  // namespace vesk::json
