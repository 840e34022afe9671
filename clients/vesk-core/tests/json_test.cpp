/*
 * Checks which JSON texts are taken or refused, how values are built, compared and written, and
 * that several ways of reading agree with each other. Small tables test `parse` and the typed
 * readers directly, while the larger tests feed one text through `CutPieces` in many cuts and
 * compare the outcome with a reference, either `parse` on the whole text or the event parser on
 * the same pieces. `shape` makes that comparison stricter than `==`, since it also shows number
 * types and capacities. `TextMaker` supplies random, partly damaged texts from a fixed seed. The
 * helpers use fatal assertions, which leave only the helper itself, so a caller that must stop has
 * to check for the failure.
 */
#include "json.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace vesk::json {
namespace {

// Keys are compared within one object only: `x` may come twice in `[{"x":1},{"x":2}]`, but `b` may
// not inside the object held by `a`. The last two cases tell text after the value, which is
// refused, from blanks around it, which are not.
TEST(Json, RejectsDuplicateKeysAtAnyDepthButNotAcrossObjects) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"b":1}})", false},
        {R"([{"x":1},{"x":2}])", true},
        {R"({"a":{"x":1},"b":{"x":2}})", true},
        {R"({"a":1} trailing)", false},
        {R"(  {"a":1}  )", true},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (!v) {
            // Duplicates and trailing text must give the same error type and kind, so a caller
            // needs no separate handling for them.
            EXPECT_TRUE(v.error().is<JsonError>());
            EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData);
        }
    }
}

// Limits are tested in pairs, the last value that fits and the first that does not. A reader also
// refuses a value of another type even where a conversion would lose nothing, as with `1.0` for an
// integer or `0` for a bool.
TEST(Json, TypedReadersRefuseOverflowInsteadOfConverting) {
    // The number itself must parse, or `value()` would throw here; the refusal belongs to `to_u64`
    // on the next line.
    auto big = parse("18446744073709551616").value();  // 2^64
    EXPECT_FALSE(to_u64(big, "n"));
    EXPECT_EQ(to_u64(parse("18446744073709551615").value(), "n").value(), UINT64_MAX);
    EXPECT_FALSE(to_u64(parse("-1").value(), "n"));
    EXPECT_FALSE(to_u64(parse("1.0").value(), "n"));
    // This is 2^63, one above INT64_MAX, while its negative in the next line is exactly INT64_MIN
    // and must be read.
    EXPECT_FALSE(to_i64(parse("9223372036854775808").value(), "n"));
    EXPECT_EQ(to_i64(parse("-9223372036854775808").value(), "n").value(), INT64_MIN);
    EXPECT_EQ(to_u32(parse("4294967295").value(), "n").value(), UINT32_MAX);
    EXPECT_FALSE(to_u32(parse("4294967296").value(), "n"));
    EXPECT_FALSE(to_string(parse("1").value(), "s"));
    EXPECT_FALSE(to_bool(parse("0").value(), "b"));
}

// Arrays or objects opened `depth` times around a 0.
std::string nested(std::size_t depth, bool objects) {
    // For depth 2 with objects this gives `{"a":{"a":0}}`. All levels are of one kind, so the
    // closers need no reversing, and depth 0 leaves a bare `0`.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

// The bound is inclusive: MAX_DEPTH levels are read and one more is refused, for arrays and
// objects alike.
TEST(Json, NestingIsBoundedWhereTextIsRead) {
    for (bool objects : {false, true}) {
        const std::string deepest = nested(MAX_DEPTH, objects);
        auto v = parse(deepest);
        ASSERT_TRUE(v) << v.error().message();
        // What the reader takes, the library copies, writes and compares.
        Value copy = *v;
        EXPECT_EQ(copy, *v);
        EXPECT_EQ(dump(copy), deepest);

        // One level too many tests the exact bound; 100000 levels would expose a reader that
        // recursed through the whole text before looking at the depth.
        for (std::size_t depth : {MAX_DEPTH + 1, std::size_t{100000}}) {
            const std::string text = nested(depth, objects);
            auto refused = parse(text);
            ASSERT_FALSE(refused) << depth;
            EXPECT_TRUE(refused.error().is<JsonError>());
            // The number is spelled out in this text and again in `expect_as_by_events`, so a
            // change of the bound or the wording has to reach both places.
            EXPECT_EQ(refused.error().message(), "JSON nested deeper than 512 levels");
            io::SliceReader reader(text);
            // The same bound has to hold when the text comes through a reader and when an
            // insertion-ordered value is built.
            EXPECT_FALSE(parse_reader(reader, 7)) << depth;
            EXPECT_FALSE(parse_ordered_for_testing(text)) << depth;
        }
    }
}

// The pieces of a text cut at the given ends, then (with `fails`) a failure instead of the rest;
// with `restartable`, they can be given again from the first.
class CutPieces final : public PieceReader {
public:
    // `cuts` holds end offsets in ascending order, the last one being the text's size when nothing
    // is to be left out. Only a view of the text is kept, so the text must outlive this object.
    CutPieces(std::string_view text, std::vector<std::size_t> cuts, bool fails, bool restartable = false)
        : text_(text), cuts_(std::move(cuts)), fails_(fails), restartable_(restartable) {}

    // Counts each call of `next`, including the one that gives the end or the failure, and is not
    // reset by `restart`.
    std::size_t asked = 0;
    // Counts the pieces the reader wanted to hold on to; `expect_as_by_events` demands zero for a
    // restartable text.
    std::size_t kept = 0;
    std::size_t restarts = 0;

    std::string keep(std::string_view piece) override {
        ++kept;
        return std::string(piece);
    }
    bool restartable() const override { return restartable_; }
    // Only the position goes back. The counters run on, so they cover all passes over the text.
    void restart() override {
        ++restarts;
        index_ = 0;
    }

    // With cuts {2, 4} over `[1,2` the calls give `[1`, then `,2`, then the end or the failure.
    // The index stays put after that, so further calls give the same answer again.
    Result<std::string_view> next() override {
        ++asked;
        // An empty view stands for the end. Two equal cuts would give an empty piece that a reader
        // cannot tell from it, so cuts have to be distinct.
        if (index_ == cuts_.size()) {
            if (fails_) return std::unexpected(Error(ErrorKind::ConnectionReset, "piece lost"));
            return std::string_view();
        }
        const std::size_t start = index_ ? cuts_[index_ - 1] : 0;
        const std::size_t end = cuts_[index_++];
        return text_.substr(start, end - start);
    }

private:
    std::string_view text_;
    std::vector<std::size_t> cuts_;
    std::size_t index_ = 0;
    bool fails_;
    bool restartable_;
};

TEST(Json, PiecesParseAsTheWholeTextWhereverCut) {
    const std::string text = R"( [{"kind":"file","path":"名字/a b","size":18446744073709551615,"t":-1.5e3},null,true] )";
    const Value whole = parse(text).value();
    // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts fall inside
    // the multi-byte characters, the 20-digit number, the exponent and the literals as well as
    // between tokens.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        CutPieces pieces(text, {cut, text.size()}, false);
        auto v = parse_pieces(pieces);
        ASSERT_TRUE(v) << cut << ": " << v.error().message();
        EXPECT_EQ(*v, whole) << cut;
    }
    // The counts show how far reading goes. `[1,2]` given whole still costs 2 calls, because what
    // follows the value has to be looked at and there the read fails. `[1,x` fails within the
    // first piece, so 1 call is enough. `[1,2` takes both pieces and then the empty one that shows
    // the text is unfinished, so 3.
    struct Case {
        std::string text;
        std::vector<std::size_t> cuts;
        bool fails;
        std::string message;    // empty: the parse's own text, as `parse` gives it
        std::size_t asked;      // pieces asked for
    } cases[] = {
        // A read failure is reported as such, also when the text so far is complete.
        {"[1,2]", {3}, true, "piece lost", 2},
        {"[1,2]", {5}, true, "piece lost", 2},
        // A parse failing inside a piece asks for no further one.
        {R"([{"a":1,"a":2},3,4,5])", {15, 22}, false, "duplicate field `a`", 1},
        {"[1,x,3,4]", {4, 9}, false, "", 1},
        {"[1,2", {2, 4}, false, "", 3},
    };
    for (const auto& k : cases) {
        CutPieces pieces(k.text, k.cuts, k.fails);
        auto v = parse_pieces(pieces);
        ASSERT_FALSE(v) << k.text;
        EXPECT_TRUE(v.error().is<JsonError>()) << k.text;
        EXPECT_EQ(v.error().message(), k.message.empty() ? parse(k.text).error().message() : k.message) << k.text;
        // A cause is attached just when reading failed, which lets a caller tell a lost connection
        // from bad JSON although both are a `JsonError`.
        EXPECT_EQ(v.error().cause() != nullptr, k.fails) << k.text;
        EXPECT_EQ(pieces.asked, k.asked) << k.text;
    }
}

// The value with every number's type and how each held array is sized: two values of the same
// shape were built alike (numbers of different types compare equal as values).
std::string shape(const Value& v) {
    // An object `{"a":1}` without spare room gives `{a:u1,}`, and an array holding just that 1
    // with room for one element gives `[1 u1,]`. The output is meant for comparing, not for
    // parsing.
    switch (v.type()) {
        case Value::value_t::object: {
            const auto& members = v.get_ref<const Value::object_t&>();
            // Objects are compared by whether spare room is left, not by its amount; the word
            // `slack` makes such an object differ from a trimmed one.
            std::string out = members.capacity() == members.size() ? "{" : "{slack ";
            for (const auto& [key, member] : members) out += std::string(key) + ":" + shape(member) + ",";
            return out + "}";
        }
        case Value::value_t::array: {
            // The capacity is written in full, so an array that grew in other steps or was not
            // trimmed shows up even when its elements are equal.
            std::string out = fmt::format("[{} ", v.get_ref<const Value::array_t&>().capacity());
            for (const auto& element : v) out += shape(element) + ",";
            return out + "]";
        }
        case Value::value_t::string:
            return fmt::format("s{}:{}", v.get_ref<const std::string&>().capacity(), v.get_ref<const std::string&>());
        // The prefix separates what `==` treats as equal: 1 held as unsigned gives `u1`, as a
        // double `f1.0`.
        case Value::value_t::number_unsigned: return "u" + v.dump();
        case Value::value_t::number_integer: return "i" + v.dump();
        case Value::value_t::number_float: return "f" + v.dump();
        default: return v.dump();
    }
}

// `parse_pieces` of `pieces` gives what `parse` gives for the whole text: the same value built
// alike, or the same error.
void expect_as_parsed(std::string_view text, CutPieces& pieces, std::string_view where) {
    auto whole = parse(text);
    auto got = parse_pieces(pieces);
    // On a mismatch this leaves the helper before a missing value or error is read, but the
    // calling test goes on with its next cut.
    ASSERT_EQ(got.has_value(), whole.has_value()) << where;
    if (whole) {
        EXPECT_EQ(*got, *whole) << where;
        // Run after the plain comparison, so a failure of this line alone means equal values that
        // were built differently.
        EXPECT_EQ(shape(*got), shape(*whole)) << where;
        return;
    }
    EXPECT_EQ(got.error().message(), whole.error().message()) << where;
    EXPECT_EQ(got.error().kind(), whole.error().kind()) << where;
    ASSERT_TRUE(got.error().is<JsonError>()) << where;
    EXPECT_EQ(got.error().get<JsonError>()->eof, whole.error().get<JsonError>()->eof) << where;
    // Nothing may be reported as a read failure here, so `pieces` has to be made with `fails` off.
    EXPECT_EQ(got.error().cause(), nullptr) << where;
}

// `parse_plain_for_testing` answers on two levels: an empty optional means the scanner left the
// text alone, otherwise it holds the scanner's value or error. Each text is first checked that way
// against `parse`, then read through `parse_pieces` whole, cut in two at each place, and, if
// short, byte by byte.
TEST(Json, PlainTextsAreScannedIntoTheValueTheParserBuildsAndOthersLeftToIt) {
    const std::string digest(64, 'e');
    std::string entries = "[";
    for (int i = 0; i < 12; ++i)
        entries += fmt::format(R"({}{{"kind":"file","mtime_ns":{},"path":"d/f{}.txt","size":4096,"weave_digest":"{}"}})",
                               i ? "," : "", 1766779391123456789 + i, i, digest);
    entries += "]";
    // Grown to room for 64, trimmed when it closes.
    std::string numbers = "[0";
    for (int i = 1; i < 40; ++i) numbers += fmt::format(",{}", i);
    numbers += "]";
    const std::string nested_plain = std::string(30, '[') + "1" + std::string(30, ']');
    const std::string nested_deep = std::string(40, '[') + "{\"a\":1}" + std::string(40, ']');
    // One bracket past the bound is enough; no value is needed inside, since the error is due at
    // the last opening one.
    const std::string too_deep = std::string(MAX_DEPTH + 1, '[') + std::string(MAX_DEPTH + 1, ']');
    const std::string long_text = "[\"" + std::string(600, 'x') + "\u00e9\",{\"" + std::string(40, 'k') + "\":[]}]";
    // MAX_DEPTH - 2 arrays, the object and the array inside it add up to exactly MAX_DEPTH, so
    // this is the deepest text that must still be read.
    const std::string deepest = std::string(MAX_DEPTH - 2, '[') + "{\"a\":[1.5,\"\\u00e9\"]}" + std::string(MAX_DEPTH - 2, ']');
    const std::string deeper_objects = nested(MAX_DEPTH + 1, true);
    struct Case {
        std::string text;
        bool scanned;  // the scanner gives the value or its own error (else it leaves the text to the parser)
    } cases[] = {
        // What a service sends, and what else JSON allows.
        {entries, true}, {numbers, true},
        {R"([{"kind":"dir","mtime_ns":0,"path":"名字/ü 😀","size":0,"weave_digest":null}])", true},
        {" [ {\n\"b\" : 1 ,\t\"a\":[ ] ,\"c\":{\"z\":null,\"y\":true,\"x\":false}} , { } ]\r\n", true},
        {"{\"\":-1,\"n\":-123456789012345678,\"u\":9999999999999999999,\"z\":0,\"del\":\"\x7f\"}", true},
        {"\"x\"", true}, {"5", true}, {"null", true}, {"[]", true}, {"{}", true},
        {nested_plain, true}, {long_text, true},
        // Longer strings, read eight bytes at a time up to the first byte that needs a look.
        {"[\"abcdefghijklmnopqrstuvwxyz\xC3\xA9" "abcdefgh\",\"ijklmnop\x7f ~!#$%&'()*+qrstuvwxyz\"]", true},
        {"[\"abcdefghijklmn\\\"op\"]", true}, {"[\"abcdefghijk\x01lmnop\"]", false},
        {"[\"abcdefghijklmnopq\xC3\"]", false}, {"[\"abcdefghijklmnopqrstuvw\\u0041bcdefgh\"]", true},
        // Escapes, as the parser decodes them.
        {R"(["a\"b"])", true}, {R"(["\u00e9"])", true}, {R"({"a\\":1})", true},
        {R"(["\"\\\/\b\f\n\r\t","\u0000\u001F\u007f\u0080\u07FF\u0800\uFFFF\uD800\uDC00\uDBFF\uDFFF\ud83d\ude00"])", true},
        {R"({"\u0061":1,"b\n":"x\u00e9y\\"})", true}, {R"(["\\u00e9"])", true},
        // Numbers of every form, read by the parser token by token.
        {"[1.5]", true}, {"[1e3]", true}, {"[1E3]", true}, {"[-0]", true}, {"[0.0]", true}, {"[18446744073709551615]", true},
        {"[18446744073709551616]", true}, {"[-9223372036854775808]", true}, {"[-9223372036854775809]", true},
        {"[-1234567890123456789]", true}, {"[0,-0.0,1E+2,2e-2,0e0,-1.5e-3,1e-400,123456789012345678901234567890.5]", true},
        {"[1.7976931348623157e308,4.9e-324,0.1,1.0000000000000002,9007199254740993]", true},
        {"{\"t\":1766779391.123456789,\"n\":[12345678901234567890,-12345678901234567890]}", true},
        {nested_deep, true}, {deepest, true}, {"\xEF\xBB\xBF[1]", true},
        // Faults the parser ends with errors of its own, given by the scanner alike.
        {R"({"a":1,"a":2})", true}, {R"([{"b":1,"a":2,"b":3}])", true}, {R"({"x":{"a":1,"a":2}})", true},
        {R"({"a":1,"\u0061":2})", true}, {R"({"a":1,"a":2 x)", true}, {R"({"a":1,"b":2,"a")", true},
        {too_deep, true}, {deeper_objects, true}, {too_deep.substr(0, MAX_DEPTH + 1) + "x", true},
        // Faults, each left to the parser and refused as it refuses them.
        {"[\"\xC0\x80\"]", false}, {"[\"\xED\xA0\x80\"]", false}, {"[\"\xF4\x90\x80\x80\"]", false},
        {"[\"\xE6\x97\"]", false}, {"[\"\x80\"]", false}, {"[\"a\x01\"]", false}, {"[\"a\tb\"]", false},
        {"{\"\xFF\":1}", false}, {"[01]", false}, {"[-01]", false}, {"[1.]", false}, {"[-]", false}, {"[+1]", false},
        {"[1] x", false}, {"[1]]", false}, {"[1,]", false}, {"[,1]", false}, {R"({"a"})", false},
        {R"({"a":})", false}, {"{1:2}", false}, {"", false}, {"   ", false}, {"[", false}, {R"({"a":1)", false},
        {"tru", false}, {"nul", false}, {"truex", false}, {"[true false]", false}, {"/*x*/[1]", false},
        {"[NaN]", false}, {"[1,\0]", false}, {"[\"open", false}, {"[.5]", false}, {"[1e]", false}, {"[1e+]", false},
        {"[1.e3]", false}, {"[0x1]", false}, {"[1E3.5]", false}, {"[--1]", false}, {"[-.5]", false},
        {R"(["\x"])", false}, {R"(["\U0041"])", false}, {R"(["\u00g0"])", false}, {R"(["\u00e"])", false},
        {R"(["\ud800"])", false}, {R"(["\udc00"])", false}, {R"(["\ud800\u0041"])", false}, {R"(["\ud800\n"])", false},
        {R"(["\ud800x"])", false}, {R"(["\udbff\udbff"])", false}, {R"(["\ude00\ud83d"])", false},
        {"[\"\\", false}, {"[\"\\u12", false}, {"[\"\\ud83d\\", false}, {"[\"\xC3\\u00a9\"]", false},
        {"[\"\xE6\x97\\n\"]", false}, {"\xEF\xBB[1]", false}, {" \xEF\xBB\xBF[1]", false},
        {std::string(MAX_DEPTH, '[') + "x", false},
    };
    for (const auto& k : cases) {
        const std::string_view text = k.text;
        auto quick = parse_plain_for_testing(text);
        // Both directions matter: a text the scanner should handle must not fall through to the
        // parser, and one it cannot judge must not get an answer from it.
        EXPECT_EQ(quick.has_value(), k.scanned) << text.substr(0, 200);
        if (quick) {
            auto parsed = parse(text);
            ASSERT_EQ(quick->has_value(), parsed.has_value()) << text.substr(0, 200);
            // `*quick` is the result inside the optional and `**quick` the value inside that, so
            // an error from the scanner goes to the other branch, where its message has to match
            // the one from `parse`.
            if (*quick)
                EXPECT_EQ(shape(**quick), shape(*parsed)) << text.substr(0, 200);
            else
                EXPECT_EQ(quick->error().message(), parsed.error().message()) << text.substr(0, 200);
        }
        CutPieces whole(text, {text.size()}, false);
        expect_as_parsed(text, whole, text);
        // Two pieces at each possible cut put the boundary once inside each token, escape and
        // multi-byte character of the text.
        for (std::size_t cut = 1; cut < text.size(); ++cut) {
            CutPieces two(text, {cut, text.size()}, false);
            expect_as_parsed(text, two, fmt::format("{} cut at {}", text.substr(0, 200), cut));
        }
        std::vector<std::size_t> bytes;
        // The size test is part of the loop condition: at 400 bytes or more, as for an empty text,
        // the list stays empty and the byte-by-byte pass below is skipped.
        for (std::size_t end = 1; end <= text.size() && text.size() < 400; ++end) bytes.push_back(end);
        if (!bytes.empty()) {
            CutPieces each(text, bytes, false);
            expect_as_parsed(text, each, fmt::format("{} byte by byte", text));
        }
    }
}

// Random texts near JSON: every kind of string, escape and number, objects that may give a key
// twice, nesting now and then around the bound, and some texts damaged by a byte.
class TextMaker {
public:
    // A seed repeats the same texts on each run with one standard library. The engine's numbers
    // are fixed by the standard but the distributions' are not, so round numbers need not match
    // between libraries.
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    // Draws follow each other from one engine, so adding, removing or reordering a draw here or in
    // the helpers changes all later texts, not only the current one.
    std::string text() {
        std::string out;
        if (one_in(40)) out += "\xEF\xBB\xBF";
        if (one_in(12)) {
            // Gives MAX_DEPTH - 2 to MAX_DEPTH + 1 levels. The value inside starts at depth 3 and
            // can add one container more, so the totals lie on both sides of the bound.
            const std::size_t levels = MAX_DEPTH - 2 + pick(4);
            std::string close;
            for (std::size_t i = 0; i < levels; ++i) {
                const bool object = one_in(3);
                out += object ? "{\"k\":" : "[";
                // Closers are gathered in opening order and appended backwards: `[{"k":` gathers
                // `]}` and ends with `}]`.
                close += object ? '}' : ']';
            }
            value(out, 3);
            out.append(close.rbegin(), close.rend());
        } else {
            value(out, 0);
        }
        if (!out.empty() && one_in(3)) {
            // The literal is split because a hex escape takes all hex digits that follow, so the
            // `e` would otherwise become part of `\xED`.
            static constexpr std::string_view BYTES = "x,:[]{}\"\\ \x01\x80\xC3\xED" "e.-0u9";
            // The position is always that of an existing byte, so each kind of damage is in range.
            // Cutting the text off here drops at least one byte and may leave it empty.
            const std::size_t at = pick(out.size());
            switch (pick(4)) {
                case 0: out.resize(at); break;
                case 1: out.insert(at, 1, BYTES[pick(BYTES.size())]); break;
                case 2: out.erase(at, 1); break;
                default: out[at] = BYTES[pick(BYTES.size())]; break;
            }
        }
        return out;
    }

private:
    // Needs `n` above zero: with 0 the upper bound n - 1 would wrap round to the largest size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool one_in(std::size_t n) { return pick(n) == 0; }
    template <std::size_t N>
    void any_of(std::string& out, const std::array<std::string_view, N>& choices) {
        out += choices[pick(N)];
    }
    void blank(std::string& out) {
        // Four choices leave out the literal's closing null byte.
        if (one_in(4)) out += " \t\n\r"[pick(4)];
    }

    void value(std::string& out, int depth) {
        blank(out);
        // Past depth 3 only the three scalar kinds can be drawn, which ends the recursion: from
        // depth 0 at most four containers lie inside each other.
        switch (pick(depth > 3 ? 3 : 5)) {
            case 0: string(out); break;
            case 1: number(out); break;
            // The size is given explicitly because a braced list does not let the compiler deduce
            // it.
            case 2: any_of<3>(out, {"true", "false", "null"}); break;
            case 3: {
                out += '[';
                const std::size_t n = pick(4);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                }
                out += ']';
                break;
            }
            default: {
                out += '{';
                const std::size_t n = pick(4);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    blank(out);
                    any_of<8>(out, {R"("a")", R"("b")", R"("path")", R"("\u0061")", R"("é")", R"("\u00e9")",
                                    R"("a\nb")", R"("")"});
                    blank(out);
                    out += ':';
                    value(out, depth + 1);
                }
                out += '}';
            }
        }
        blank(out);
    }

    void string(std::string& out) {
        static constexpr std::array<std::string_view, 24> GOOD = {
            "abc", "d/f.txt", "é", "名字", "😀", "\x7f", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
            "\\u0041", "\\u00e9", "\\u00E9", "\\u0000", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\\u7f16", "\\u001f",
            "abcdefghijklmnopqrstuvwxyz0123456789", "\\uFFFF"};
        static constexpr std::array<std::string_view, 16> BAD = {
            "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800\\n", "\\x", "\\u12g4", "\x01", "\t", "\xC3", "\x80",
            "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80", "\xE6\x97", "\xF0\x9F\x98", "\\U0041"};
        out += '"';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (one_in(25))
                any_of(out, BAD);
            else
                any_of(out, GOOD);
        }
        out += '"';
    }

    void number(std::string& out) {
        static constexpr std::array<std::string_view, 26> GOOD = {
            "0", "-0", "7", "-7", "42", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", "1234567890123456789", "12345678901234567890123", "1.5", "-0.25", "1e3",
            "1E+3", "2e-7", "-1.5E-3", "0.0", "1766779391123456789", "3.141592653589793", "1e308", "1e-400",
            "0e0", "-0.0", "9007199254740993", "999999999999999999"};
        // The last two are well formed and merely too large for a double, which
        // `ANumberTooLargeForADoubleSaturates` wants accepted, so drawing from this list does not
        // always mean an error.
        static constexpr std::array<std::string_view, 9> BAD = {"01", "1.", "-", "+1", ".5", "1e", "1e+", "1e400", "-1e999"};
        if (one_in(20))
            any_of(out, BAD);
        else
            any_of(out, GOOD);
    }

    std::mt19937 rng_;
};

// `parse_pieces` gives what the event parser alone gives over the same pieces (the same value
// built alike, or the same error with the same end-of-text flag and cause), asks for no other
// piece, and reads a restartable text again only where it is no JSON, keeping none of its pieces.
void expect_as_by_events(std::string_view text, const std::vector<std::size_t>& cuts, bool fails,
                         const std::string& where) {
    CutPieces by_events(text, cuts, fails);
    // The reference reads the very same cuts and failure, since the pieces asked for and the cause
    // depend on them and not on the text alone.
    auto want = parse_events_for_testing(by_events);
    // The value and the parser's own errors come from the scanner; the parser reads again a text
    // that is no JSON, and one that is none before a failed read (or whose token cut off by the
    // failure cannot follow the one before it).
    std::optional<std::size_t> restarts;
    // For example `{"a":1,"a":2}` allows no restart and `[1,x]` needs exactly one. After a failed
    // read the count stays unset, and further down either 0 or 1 is accepted.
    if (want) {
        restarts = 0;
    } else if (const std::string& m = want.error().message();
               m.starts_with("duplicate field `") || m == "JSON nested deeper than 512 levels") {
        restarts = 0;
    } else if (!want.error().cause()) {
        restarts = 1;
    }
    for (bool restartable : {false, true}) {
        CutPieces pieces(text, cuts, fails, restartable);
        auto got = parse_pieces(pieces);
        ASSERT_EQ(got.has_value(), want.has_value()) << where << (got ? "" : ": " + got.error().message());
        if (want) {
            // Comparing shapes covers the values too, as all keys, strings and numbers are written
            // into them.
            EXPECT_EQ(shape(*got), shape(*want)) << where;
        } else {
            EXPECT_EQ(got.error().message(), want.error().message()) << where;
            ASSERT_TRUE(got.error().is<JsonError>()) << where;
            EXPECT_EQ(got.error().get<JsonError>()->eof, want.error().get<JsonError>()->eof) << where;
            // Fatal, because the cause is dereferenced right after.
            ASSERT_EQ(got.error().cause() != nullptr, want.error().cause() != nullptr) << where;
            if (want.error().cause()) {
                EXPECT_EQ(got.error().cause()->message(), want.error().cause()->message()) << where;
            }
        }
        if (restartable) {
            EXPECT_EQ(pieces.kept, 0u) << where;
            if (restarts)
                EXPECT_EQ(pieces.restarts, *restarts) << where;
            else
                EXPECT_LE(pieces.restarts, 1u) << where;
        } else {
            // Compared only where no restart is possible, as `asked` would otherwise include the
            // second pass.
            EXPECT_EQ(pieces.asked, by_events.asked) << where;
        }
    }
}

TEST(Json, ScannerGivesWhatTheEventParserGivesForRandomTexts) {
    // Texts and cuts come from separate engines, so a change in how cuts are drawn leaves the
    // texts as they were.
    TextMaker maker(20261228);
    std::mt19937 cutter(7);
    // Counted so that the check at the end notices a generator that has drifted to nearly all
    // valid or nearly all broken texts, which would leave one side of the comparison hardly
    // tested.
    std::size_t values = 0, errors = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string text = maker.text();
        const std::string shown = fmt::format("#{} {}", round, text.substr(0, 300));
        // With up to three cut sets, failing or not, restartable or not, one text is read through
        // `parse_pieces` up to 12 times.
        std::vector<std::vector<std::size_t>> cut_sets = {{text.size()}};
        // Cuts are drawn from 1 to size - 1, a range that is empty for shorter texts.
        if (text.size() > 1) {
            std::vector<std::size_t> random;
            for (std::size_t i = 0; i < 4; ++i)
                random.push_back(std::uniform_int_distribution<std::size_t>(1, text.size() - 1)(cutter));
            // Draws of 9, 3, 9, 5 in a text of 20 bytes become {3, 5, 9, 20}: ascending and
            // distinct, as `CutPieces` needs, with the size added as the last end.
            std::sort(random.begin(), random.end());
            random.erase(std::unique(random.begin(), random.end()), random.end());
            random.push_back(text.size());
            cut_sets.push_back(random);
        }
        if (text.size() < 200) {
            std::vector<std::size_t> bytes;
            // An empty text adds an empty list here, and its first piece is then already the end
            // or the failure.
            for (std::size_t end = 1; end <= text.size(); ++end) bytes.push_back(end);
            cut_sets.push_back(bytes);
        }
        for (const auto& cuts : cut_sets) {
            for (bool fails : {false, true}) {
                expect_as_by_events(text, cuts, fails, fmt::format("{} in {} pieces{}", shown, cuts.size(), fails ? ", failing" : ""));
                // A fatal assertion in the helper returns only from the helper, so without this
                // line thousands of rounds would go on after the first one.
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        (parse(text) ? values : errors) += 1;
    }
    // Both kinds come up often.
    EXPECT_GT(values, 1000u);
    EXPECT_GT(errors, 1000u);
}

// Too large a number becomes the largest finite double of its sign instead of an error or
// infinity, and too small a one becomes 0.
TEST(Json, ANumberTooLargeForADoubleSaturates) {
    // `long` is a 1 with 400 zeros, hence 1e400 written without an exponent: far above the limit
    // of about 1.8e308, which has to be noticed without an `e` to hint at it.
    auto v = parse(R"({"big":1e400,"small":-2.5E+999,"long":1)" + std::string(400, '0') +
                   R"(,"tiny":1e-400,"text":"1e400","n":[7,-0.5]})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)["big"].get<double>(), std::numeric_limits<double>::max());
    EXPECT_EQ((*v)["small"].get<double>(), -std::numeric_limits<double>::max());
    EXPECT_EQ((*v)["long"].get<double>(), std::numeric_limits<double>::max());
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
    // The same characters inside a string are text and must come through unchanged, as must the
    // ordinary numbers next to the large ones.
    EXPECT_EQ((*v)["text"], "1e400");
    EXPECT_EQ(dump((*v)["n"]), "[7,-0.5]");
    // The rest of the text still has to be JSON.
    EXPECT_FALSE(parse("[1e400,]"));
    // A number that saturates does not loosen the grammar for what follows: a leading zero, a bare
    // point and a repeated key are still refused.
    EXPECT_FALSE(parse("[1e400,01e400]"));
    EXPECT_FALSE(parse("[1e400,1.e400]"));
    EXPECT_FALSE(parse(R"({"a":1e400,"a":1})"));
}

TEST(Json, BothKeyOrdersAndCompactOutput) {
    Value byte_order;
    byte_order["path"] = "a";
    byte_order["drifts"] = Value::array();
    byte_order["Z"] = 1;
    // Byte order puts `Z` (0x5A) before all lowercase letters, whatever the order of insertion.
    EXPECT_EQ(dump(byte_order), R"({"Z":1,"drifts":[],"path":"a"})");

    Ordered declared;
    declared["path"] = "a";
    declared["drifts"] = Ordered::array();
    EXPECT_EQ(dump(declared), R"({"path":"a","drifts":[]})");

    // Parsing must keep the order of the text too, not only building by hand.
    auto reparsed = parse_ordered_for_testing(R"({"b":1,"a":2})").value();
    EXPECT_EQ(dump(reparsed), R"({"b":1,"a":2})");
}

// Objects are sorted arrays of members: the text they write, their lookups and their refusals
// match those of a map keyed by byte strings (nlohmann's own map-based value is the reference).
TEST(Json, ObjectsAreSortedMemberArraysInByteOrder) {
    const char* texts[] = {
        R"({})",
        R"({"path":"a","kind":"file","size":1,"mtime_ns":2,"weave_digest":null})",
        R"({"b":1,"a":2,"c":{"z":[],"y":{"x":1,"w":2}}})",
        R"({"a/b":1,"a.b":2,"a":3,"ab":4,"A":5,"":6,"\u00e9":7,"\ud83d\ude00":8,"\u007f":9})",
        R"([{"z":1,"a":2},{"m":{}}])",
    };
    for (const char* text : texts) {
        const Value v = parse(text).value();
        // The reference keeps its objects in a map ordered by bytes, so equal text means the same
        // member order and the same escaping.
        EXPECT_EQ(dump(v), nlohmann::json::parse(text).dump()) << text;
        EXPECT_EQ(dump(parse(dump(v)).value()), dump(v)) << text;
    }

    // The repeated key never directly follows its first use in the first two cases, so comparing
    // each key only with the one read before it would miss them.
    struct Case {
        const char* text;
        const char* duplicate;
    } refused[] = {
        {R"({"b":1,"a":2,"b":3})", "b"},
        {R"({"a":1,"c":2,"b":3,"c":4})", "c"},
        {R"({"x":{"b":1,"a":2,"a":3}})", "a"},
    };
    for (const auto& c : refused) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().message(), std::string("duplicate field `") + c.duplicate + "`") << c.text;
    }

    Value built;
    // Seven assignments leave five members: the second `a` and `m` find the existing member and
    // overwrite it.
    for (const char* key : {"m", "z", "a", "q", "b", "a", "m"}) built[key] = key;
    EXPECT_EQ(dump(built), R"({"a":"a","b":"b","m":"m","q":"q","z":"z"})");
    EXPECT_EQ(built, parse(R"({"z":"z","q":"q","m":"m","b":"b","a":"a"})").value());
    for (std::string_view key : {"a", "b", "m", "q", "z"}) {
        ASSERT_NE(member(built, key), nullptr) << key;
        EXPECT_EQ(*member(built, key), std::string(key));
    }
    // Absent keys are chosen for each kind of gap in the sorted array: before the first member,
    // between `b` and `m`, just after `m`, and past `z`.
    for (std::string_view key : {"", "0", "c", "zz", "mm", "A"}) {
        EXPECT_EQ(member(built, key), nullptr) << key;
        EXPECT_FALSE(built.contains(key)) << key;
    }
    // An existing key makes `emplace` report false and keep the old value, unlike assignment
    // through `[]`.
    EXPECT_TRUE(built.emplace("q", 7).second == false && built["q"] == "q");

    EXPECT_EQ(built.erase("m"), 1u);
    EXPECT_EQ(built.erase("m"), 0u);
    // Erasing by iterator and by key must both close the gap without disturbing the order of the
    // rest.
    built.erase(built.find("a"));
    built.erase("z");
    EXPECT_EQ(dump(built), R"({"b":"b","q":"q"})");
    built.update(parse(R"({"c":1,"a":2})").value());
    EXPECT_EQ(dump(built), R"({"a":2,"b":"b","c":1,"q":"q"})");
    // The keys decide before the values do: `a` sorts below `b` although 1 is greater than 0.
    EXPECT_LT(parse(R"({"a":1})").value(), parse(R"({"b":0})").value());
}

TEST(Json, KeysLongShortAndPastTheSharedOnesBehaveAlike) {
    // More distinct short keys than are ever shared, and keys longer than a shared one.
    std::string text = "{";
    std::vector<std::string> keys;
    // Zero padding makes the numeric order of these keys also their byte order.
    for (std::size_t i = 0; i < detail::SHARED_KEYS + 300; ++i) keys.push_back(fmt::format("k{:05}", i));
    // This key has exactly the longest length that is shared and the next one is a byte longer, so
    // both sides of that limit are covered.
    keys.push_back(std::string(detail::SHARED_KEY_BYTES, 'x'));
    keys.push_back(std::string(detail::SHARED_KEY_BYTES + 1, 'x'));
    keys.push_back("weave_digest_of_a_long_member_name");
    // The text has to list its keys in byte order, or the dump could not equal it. The values are
    // positions after sorting, which the lookups below rely on.
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i) text += fmt::format("{}\"{}\":{}", i ? "," : "", keys[i], i);
    text += "}";

    const Value parsed = parse(text).value();
    EXPECT_EQ(dump(parsed), text);
    Value copied = parsed;
    Value moved = std::move(copied);
    EXPECT_EQ(moved, parsed);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_NE(member(moved, keys[i]), nullptr) << keys[i];
        EXPECT_EQ(*member(moved, keys[i]), i) << keys[i];
    }
    std::vector<std::string> seen;
    for (const auto& [key, value] : moved.items()) seen.push_back(key);
    EXPECT_EQ(seen, keys);

    // Keys made on other threads compare and look up as the same keys.
    Value from_threads = Value::object();
    // The vector gets its full size first and each thread writes only its own slot, so no lock is
    // needed; `t` is captured by value because the loop goes on changing it.
    std::vector<Value> parts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parts.size(); ++t)
        threads.emplace_back([&, t] { parts[t] = parse(fmt::format(R"({{"path":"p{}","kind":"file","k00001":1}})", t)).value(); });
    // All threads must be done before any part is read.
    for (auto& th : threads) th.join();
    for (const auto& part : parts) {
        EXPECT_TRUE(text_is(part, "kind", "file"));
        // The first 28 characters end right after the `p` of `path`, before the part that differs
        // from thread to thread. `k00001` is a key the main thread has already used above.
        EXPECT_EQ(dump(part).substr(0, 28), R"({"k00001":1,"kind":"file","p)");
    }
}

// The emoji U+1F600 lies past 16 bits and becomes a pair: less 0x10000 it is 0xF600, whose upper
// bits 0x3D give `d83d` and whose lower ten bits 0x200 give `de00`. The slash stays as it is, and
// the tab keeps its short escape in both forms.
TEST(Json, AsciiFormEscapesFromDelUpInLowercase) {
    Value s = std::string("é\x7f") + "\xF0\x9F\x98\x80" + "/\t";
    EXPECT_EQ(dump(s, true), R"("\u00e9\u007f\ud83d\ude00/\t")");
    EXPECT_EQ(dump(s), "\"é\x7f\xF0\x9F\x98\x80/\\t\"");
}

// Fields are addressed by their place in the list of names, whichever form the input has. An
// object may carry unknown members, such as `extra`.
TEST(Json, FieldsReadObjectOrPositionalArray) {
    auto obj = parse(R"({"digest":"d","bytes":3,"extra":true,"nonce":null})").value();
    auto f = Fields<Value>::read(obj, {"digest", "bytes", "nonce"}, "drift").value();
    EXPECT_EQ(*f.get(0), "d");
    EXPECT_EQ(f.get(2), nullptr);  // null reads as absent
    EXPECT_TRUE(f.required(1));
    // Since null counts as absent, asking for it as a required field fails although the key is
    // there.
    EXPECT_FALSE(f.required(2));

    auto arr = parse(R"(["d",3,null])").value();
    auto g = Fields<Value>::read(arr, {"digest", "bytes", "nonce"}, "drift").value();
    EXPECT_EQ(*g.get(1), 3);
    // An array must have an element for each name: two for three names are refused, so an absent
    // last field has to be written as null.
    EXPECT_FALSE(Fields<Value>::read(parse(R"(["d",3])").value(), {"digest", "bytes", "nonce"}, "drift"));
    EXPECT_FALSE(Fields<Value>::read(parse("7").value(), {"digest"}, "drift"));
}

}  // namespace
}  // namespace vesk::json
