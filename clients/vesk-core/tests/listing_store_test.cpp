// The compact store of a listing's entries against the JSON value the general parser builds: the
// same entries, the same members under the typed reads, the same texts written, and the same
// refusals with the same error texts, over random and hostile entry arrays cut in random pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json.h"
#include "listing_store.h"

namespace {

using vesk::Result;
using vesk::json::PieceReader;
using vesk::json::Value;
using vesk::listing::EntryStore;
using vesk::listing::ListingView;
using vesk::listing::ServerListing;
using vesk::listing::MemberRef;
using vesk::listing::Name;
using vesk::listing::NAME_TEXTS;
using vesk::listing::NAMES;

// A text handed over in pieces cut at the given places, failing after `fail_after` pieces when set;
// with `restartable`, one that can be given again from its first piece.
class CutPieces final : public PieceReader {
public:
    // `cuts` are offsets into the text and should ascend, as the reader only moves forward.
    CutPieces(std::string text, std::vector<std::size_t> cuts, std::optional<std::size_t> fail_after = std::nullopt,
              bool restartable = false)
        : text_(std::move(text)), cuts_(std::move(cuts)), fail_after_(fail_after), restartable_(restartable) {
        // The end of the text becomes the last cut, so the rest is handed over too: no cuts give
        // one piece, and three cuts give four.
        cuts_.push_back(text_.size());
    }
    bool restartable() const override { return restartable_; }
    // Only the position goes back. `fail_after_` stays, so a reader set to fail does so again at
    // the same piece.
    void restart() override {
        at_ = 0;
        given_ = 0;
    }
    Result<std::string_view> next() override {
        // Tested before the end of the text, so a failure can also take the place of the closing
        // empty piece: with one cut there are two pieces, and `fail_after` 2 fails where the end
        // would have been told.
        if (fail_after_ && given_ == *fail_after_)
            return std::unexpected(vesk::Error(vesk::ErrorKind::Other, "page lost"));
        // An empty piece is how a reader learns that the text has ended.
        if (at_ >= text_.size() || given_ >= cuts_.size()) return std::string_view();
        // Clamped to the range from `at_` to the text's end. A cut at 0 or a repeated one
        // therefore gives an empty piece, which ends the reading early: ten bytes cut at {4, 4}
        // read as the first four.
        const std::size_t end = std::max(at_, std::min(cuts_[given_], text_.size()));
        // The view returned below points into `piece_`, which the next call replaces. Code that
        // holds on to an earlier piece without copying it reads stale memory, and that is part of
        // what these tests exercise.
        piece_ = text_.substr(at_, end - at_);
        at_ = end;
        ++given_;
        return std::string_view(piece_);
    }

private:
    std::string text_;
    std::vector<std::size_t> cuts_;
    std::optional<std::size_t> fail_after_;
    bool restartable_;
    std::size_t at_ = 0;
    // Both the index of the next cut and the count compared with `fail_after_`; empty pieces count
    // too.
    std::size_t given_ = 0;
    std::string piece_;
};

// What the engine takes today: the general reading of the pieces, which must give an array.
Result<Value> expected_entries(PieceReader& pieces) {
    // A parse error is passed on untouched, since its text and kind are compared with those of the
    // store's parser.
    auto v = vesk::json::parse_pieces(pieces);
    if (!v) return v;
    // A well-formed text of another type is refused in the words `parse_entries` has to use,
    // because `both_read` compares the messages exactly.
    if (!v->is_array())
        return std::unexpected(vesk::json::error(fmt::format("invalid type: {}, expected a sequence",
                                                             vesk::json::detail::type_name_of(v->type()))));
    return v;
}

// Every read of the store's entry `i` equals what the value `want` gives.
void expect_same_entry(const EntryStore& store, std::size_t i, const Value& want, const std::string& context) {
    SCOPED_TRACE(context + fmt::format(" entry {}: {}", i, vesk::json::dump(want)));
    EXPECT_EQ(store.value(i), want);
    std::string text;
    // The call appends, so `text` has to start empty for the comparison to hold.
    store.append_text(i, text);
    EXPECT_EQ(text, vesk::json::dump(want));
    EXPECT_EQ(store.is_object(i), want.is_object());
    // Walks the known names by index, which relies on `Name` counting from 0 in the order of
    // `NAME_TEXTS`.
    for (std::size_t n = 0; n < NAMES; ++n) {
        const auto name = static_cast<Name>(n);
        const Value* m = vesk::json::member(want, NAME_TEXTS[n]);
        const MemberRef got = store.member(i, name);
        // Fatal rather than an expectation: the reads that follow make sense only when both sides
        // agree that the member is there.
        ASSERT_EQ(got.absent(), m == nullptr) << NAME_TEXTS[n];
        if (!m) continue;
        EXPECT_EQ(got.is_null(), m->is_null());
        EXPECT_EQ(got.is_string(), m->is_string());
        EXPECT_EQ(got.is_boolean(), m->is_boolean());
        EXPECT_EQ(got.is_number_unsigned(), m->is_number_unsigned());
        EXPECT_EQ(got.is_number_integer(), m->is_number_integer());
        EXPECT_EQ(got.is_number(), m->is_number());
        EXPECT_EQ(got.value(), *m);
        // Read as unsigned first, because the maker writes values up to 18446744073709551615,
        // which do not fit a signed 64-bit integer.
        if (m->is_number_unsigned()) EXPECT_EQ(got.unsigned_value(), m->get<std::uint64_t>());
        // An unsigned number also counts as an integer, so it is excluded here and the signed read
        // is left to the numbers held as signed.
        if (m->is_number_integer() && !m->is_number_unsigned()) EXPECT_EQ(got.signed_value(), m->get<std::int64_t>());
        const std::string* s = vesk::json::string_member(want, NAME_TEXTS[n]);
        // A text is given just for a string member; for null, a number or a nested value the store
        // must answer with nothing.
        const auto t = store.text(i, name);
        ASSERT_EQ(t.has_value(), s != nullptr);
        if (s) EXPECT_EQ(*t, *s);
    }
}

// Whether both readings took the text; where either refused it, checks that both did, with the
// same error text and kind.
template <class A, class B>
bool both_read(const Result<A>& got, const Result<B>& want, const std::string& context) {
    // On a disagreement the message of whichever side refused is printed, which shows the cause
    // without a rerun.
    EXPECT_EQ(got.has_value(), want.has_value()) << context << (want ? "" : " want " + want.error().message())
                                                 << (got ? "" : " got " + got.error().message());
    if (got.has_value() != want.has_value()) return false;
    // Two equal refusals pass, but still return false: there are no values to compare, and callers
    // stop on it before they dereference either result.
    if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message()) << context;
        EXPECT_EQ(got.error().kind(), want.error().kind()) << context;
        return false;
    }
    return true;
}

// Parses `text` cut at `cuts` both ways and checks that they agree on everything.
void expect_same(const std::string& text, const std::vector<std::size_t>& cuts,
                 std::optional<std::size_t> fail_after = std::nullopt) {
    // Shortened to 200 characters, as a generated text may hold a string of 70000.
    const std::string context = fmt::format("text {:.200}", text);
    // Reading uses a reader up, so each parser gets its own with the same cuts and the same
    // failure.
    CutPieces a(text, cuts, fail_after);
    CutPieces b(text, cuts, fail_after);
    auto want = expected_entries(a);
    auto got = vesk::listing::parse_entries(b);
    // Read with the pieces let go as they are passed, and read again where the scan gives up.
    std::size_t readers = 0;
    // The factory is called once per reading and starts each time from the first piece. `readers`
    // counts the calls: one for the scan and at most one more for the second reading.
    auto dropping = vesk::listing::parse_entries_again([&]() -> std::unique_ptr<PieceReader> {
        ++readers;
        return std::make_unique<CutPieces>(text, cuts, fail_after);
    });
    ASSERT_LE(readers, 2u);
    ASSERT_EQ(dropping.has_value(), want.has_value()) << context;
    if (want) {
        EXPECT_EQ(dropping->to_value(), *want) << context;
    } else {
        EXPECT_EQ(dropping.error().message(), want.error().message()) << context;
    }
    // Past this point both results hold a value; two refusals have already been compared inside
    // `both_read`.
    if (!both_read(got, want, context)) return;
    ASSERT_EQ(got->size(), want->size()) << context;
    bool ordered = true;
    std::string last;
    for (std::size_t i = 0; i < want->size(); ++i) {
        const Value& e = (*want)[i];
        expect_same_entry(*got, i, e, context);
        const std::string* path = vesk::json::string_member(e, "path");
        // Path order means that each entry has a string path strictly greater than the one before.
        // Paths a, b are in order; a, a are not, nor is an array with a pathless entry. An empty
        // array counts as ordered. Once false, `ordered` stays so, and an outdated `last` does no
        // harm.
        if (!path || (i > 0 && !(last < *path))) ordered = false;
        if (path) last = *path;
    }
    EXPECT_EQ(got->in_path_order(), ordered) << context;
    EXPECT_EQ(got->to_value(), *want) << context;
    // Built from the value, the store reads the same.
    EntryStore again = EntryStore::from_value(*want);
    ASSERT_EQ(again.size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) expect_same_entry(again, i, (*want)[i], context + " (from value)");
}

// Makes random JSON texts from a seed. All draws come from one generator, so a draw added or moved
// changes the rest of that seed's text. A seed is repeatable within one build only: the library's
// distributions and the order in which parts of an expression are evaluated may differ between
// compilers.
class Maker {
public:
    explicit Maker(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. `n` must be at least 1, since 0 would wrap round to the largest size.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // True once in `in` calls on average.
    bool chance(std::size_t in) { return below(in) == 0; }

    // Three of the seven choices are empty, so tokens often touch and often do not.
    std::string blank() {
        static const char* const BLANKS[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        return BLANKS[below(std::size(BLANKS))];
    }

    // A string's text as JSON writes it; `hostile` allows escapes and the odd broken byte.
    std::string string(bool hostile) {
        // Characters of one to four UTF-8 bytes, so that a cut can fall inside a character.
        static const char* const PARTS[] = {"a", "B", "small", "/", "d0", ".txt", " ", "é", "名", "😀", "~", "\x7f", "-"};
        // The two raw bytes are never valid UTF-8 here: \xff cannot occur in it, and no part
        // begins with the continuation byte that \xc3 needs. The escapes are valid and test the
        // decoding.
        static const char* const HOSTILE[] = {"\\\"", "\\\\", "\\u00e9", "\\n", "\xff", "\xc3", "\\ud83d\\ude00"};
        std::string out = "\"";
        // One string in forty is empty; the others have 1 to 12 parts.
        const std::size_t n = chance(40) ? 0 : 1 + below(12);
        for (std::size_t i = 0; i < n; ++i) out += hostile && chance(25) ? HOSTILE[below(std::size(HOSTILE))] : PARTS[below(std::size(PARTS))];
        if (chance(300)) out += std::string(70000, 'x');  // longer than a record holds
        return out + "\"";
    }

    std::string number(bool hostile) {
        // The order of the cases matters: a tame text draws from the first six, which are integers
        // within 64 bits. Only a hostile one reaches the fraction, the exponent and 012, whose
        // leading zero JSON forbids.
        switch (below(hostile ? 9 : 6)) {
            case 0: return "0";
            case 1: return std::to_string(rng_() % 5000);
            case 2: return "1766779391123456789";
            case 3: return "-" + std::to_string(1 + rng_() % 1000000);
            case 4: return "18446744073709551615";
            case 5: return "-922337203685477580";
            case 6: return "1.5";
            case 7: return "1e3";
            default: return "012";
        }
    }

    std::string scalar(bool hostile) {
        switch (below(7)) {
            case 0: return "null";
            case 1: return chance(2) ? "true" : "false";
            case 2:
            case 3: return number(hostile);
            default: return string(hostile);
        }
    }

    std::string nested(bool hostile, int depth = 0) {
        // Stops at depth 3, so a value has at most three containers around its innermost scalar
        // and the recursion ends.
        if (depth > 2 || chance(3)) return scalar(hostile);
        if (chance(2)) {
            std::string out = "[" + blank();
            const std::size_t n = below(3);
            for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + nested(hostile, depth + 1);
            return out + "]";
        }
        return "{" + blank() + "\"k" + std::to_string(below(3)) + "\":" + nested(hostile, depth + 1) + "}";
    }

    // One entry: mostly the listing's shape, its members in any order and of any type.
    std::string entry(std::size_t index, bool hostile) {
        if (chance(30)) return nested(hostile);  // not an object, or an odd one
        std::vector<std::string> members;
        // Zero padding makes byte order equal to index order: index 123 gives
        // "small/d001/s00123.txt". Arrays whose entries keep these paths are therefore in path
        // order, and the store's order check sees both outcomes.
        const std::string path = fmt::format("\"small/d{:03}/s{:05}.txt\"", index / 100, index);
        auto value_of = [&](std::size_t n) -> std::string {
            // One value in eight ignores the type usual for its name, so the typed reads also meet
            // members of the wrong type.
            if (chance(8)) return chance(4) ? nested(hostile) : scalar(hostile);
            switch (n) {
                case 0: {
                    static const char* const KINDS[] = {"\"file\"", "\"dir\"", "\"Dir\"", "\"retired-dir\"", "\"\""};
                    return KINDS[below(std::size(KINDS))];
                }
                case 1: return number(false);
                case 2: return chance(10) ? string(hostile) : path;
                case 3: return std::to_string(rng_() % 100000);
                // Four groups of 16 hex digits make 64. The generator gives 32 bits a draw, so the
                // upper half of each group is zeros.
                default: return chance(4) ? "null" : fmt::format("\"{:016x}{:016x}{:016x}{:016x}\"", rng_(), rng_(), rng_(), rng_());
            }
        };
        // Each known name is left out once in twelve, which gives entries with absent members.
        for (std::size_t n = 0; n < NAMES; ++n)
            if (!chance(12)) members.push_back(fmt::format("\"{}\"{}:{}{}", NAME_TEXTS[n], blank(), blank(), value_of(n)));
        if (chance(15)) members.push_back("\"weave\":" + nested(hostile));
        if (chance(25)) members.push_back("\"extra\":" + scalar(hostile));
        if (hostile && chance(30) && !members.empty()) members.push_back(members[below(members.size())]);  // a key twice
        std::shuffle(members.begin(), members.end(), rng_);
        std::string out = "{" + blank();
        for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," + blank() : "") + members[i] + blank();
        return out + "}";
    }

    std::string array(std::size_t count, bool hostile) {
        std::string out = blank() + "[" + blank();
        for (std::size_t i = 0; i < count; ++i) out += (i ? "," + blank() : "") + entry(i, hostile) + blank();
        out += "]" + blank();
        // The length drawn runs from 0 to the full size, so the text may vanish altogether or stay
        // whole.
        if (hostile && chance(10)) out = out.substr(0, below(out.size() + 1));  // cut short
        if (hostile && chance(20)) out += "x";                                  // something after it
        return out;
    }

    // A listing object: a head, mostly an entry array, and in a hostile one "entries" of another
    // type or given twice, a key given twice, no object at all, a text cut short or run on.
    std::string listing(bool hostile) {
        std::vector<std::string> members = {R"("channel":"personal")", R"("id":"00ff")", R"("snapshotPages":1)"};
        if (chance(3)) members.push_back("\"weave\":" + nested(hostile));
        // A tame listing draws 0 to 4: no entries, entries of a random type, or in three cases of
        // five a real array. Only a hostile one draws 5 to 7, where 5 falls through to write
        // "entries" three times and 6 twice.
        switch (below(hostile ? 8 : 5)) {
            case 0: break;
            case 1: members.push_back("\"entries\":" + nested(hostile)); break;
            case 5: members.push_back("\"entries\":" + array(below(5), false)); [[fallthrough]];
            case 6: members.push_back("\"entries\":" + nested(hostile)); [[fallthrough]];
            default: members.push_back("\"entries\":" + array(below(30), hostile));
        }
        // The repeated member may be "entries" itself, which adds one more way to give it twice.
        if (hostile && chance(10)) members.push_back(members[below(members.size())]);
        std::shuffle(members.begin(), members.end(), rng_);
        std::string out = blank() + "{" + blank();
        for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," + blank() : "") + members[i] + blank();
        out += "}" + blank();
        // Replaces the whole listing by a bare array or a random value, so the parser also meets
        // texts that are no listing object.
        if (hostile && chance(15)) out = chance(2) ? array(below(5), false) : nested(hostile);
        if (hostile && chance(10)) out = out.substr(0, below(out.size() + 1));
        if (hostile && chance(20)) out += "x";
        return out;
    }

    // Up to five sorted offsets. Zero and repeats are possible, and through `CutPieces` they end
    // the text early, so even tame texts are sometimes refused; the parsers compared are given the
    // same cuts and must refuse alike.
    std::vector<std::size_t> cuts(std::size_t size) {
        std::vector<std::size_t> out;
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) out.push_back(size ? below(size) : 0);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::mt19937 rng_;
};

TEST(EntryStore, ReadsEveryEntryAsTheParsedValueOverRandomArrays) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        Maker m(seed);
        const std::string text = m.array(m.below(40), false);
        expect_same(text, m.cuts(text.size()));
        // Stops at the first failing seed and names it, rather than burying it under the failures
        // of later ones.
        if (testing::Test::HasFailure()) FAIL() << "seed " << seed;
    }
}

TEST(EntryStore, RefusesOrTakesHostileArraysAsTheGeneralParserDoes) {
    for (std::uint32_t seed = 1; seed <= 600; ++seed) {
        Maker m(seed);
        const std::string text = m.array(m.below(20), true);
        auto cuts = m.cuts(text.size());
        std::optional<std::size_t> fail_after;
        // The text comes in `cuts.size()` + 1 pieces. With three cuts the draw is 0 to 4: 0 fails
        // at once, 4 fails after the fourth piece, where the end would have been told.
        if (m.chance(10)) fail_after = m.below(cuts.size() + 2);
        expect_same(text, cuts, fail_after);
        if (testing::Test::HasFailure()) FAIL() << "seed " << seed;
    }
}

// Every read of the two views is the same.
void expect_same_views(const ListingView& want, const ListingView& got, const std::string& context) {
    SCOPED_TRACE(context);
    // Fatal, like the size check below, since the loop over the entries indexes both views by the
    // size of `want`.
    ASSERT_EQ(got.has_entry_array(), want.has_entry_array());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.is_object(), want.is_object());
    EXPECT_EQ(got.in_path_order(), want.in_path_order());
    for (const char* name : {"id", "channel", "snapshotPages", "directoryMove"}) {
        const Value* a = vesk::json::member(want.head(), name);
        const Value* b = vesk::json::member(got.head(), name);
        // Absence is compared first, so that neither pointer is dereferenced when null.
        ASSERT_EQ(a == nullptr, b == nullptr) << name;
        if (a) EXPECT_EQ(*a, *b) << name;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Value e = want.value(i);
        EXPECT_EQ(got.value(i), e);
        EXPECT_EQ(got.is_object(i), e.is_object());
        std::string a, b;
        want.append_text(i, a);
        got.append_text(i, b);
        EXPECT_EQ(a, b);
        // `texts` reads three members in one call and must give what three single `text` calls
        // give; this is checked for both views.
        const auto t = got.texts(i);
        EXPECT_EQ(t.path, want.text(i, Name::Path));
        EXPECT_EQ(t.kind, want.text(i, Name::Kind));
        EXPECT_EQ(t.weave_digest, want.text(i, Name::WeaveDigest));
        const auto u = want.texts(i);
        EXPECT_EQ(u.path, want.text(i, Name::Path));
        EXPECT_EQ(u.kind, want.text(i, Name::Kind));
        EXPECT_EQ(u.weave_digest, want.text(i, Name::WeaveDigest));
        for (std::size_t n = 0; n < NAMES; ++n) {
            const auto name = static_cast<Name>(n);
            EXPECT_EQ(got.member(i, name).value(), want.member(i, name).value());
            // The type is compared on its own, so that numbers that compare equal but are held
            // under different types still show up.
            EXPECT_EQ(got.member(i, name).type(), want.member(i, name).type());
            EXPECT_EQ(got.text(i, name), want.text(i, name));
        }
    }
}

TEST(ListingView, AListingHeldCompactReadsAsTheListingValue) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        Maker m(seed);
        // Left open on purpose: the switch adds the entries, if any, and the brace is closed after
        // it.
        std::string text = R"({"channel":"personal","id":"00ff","snapshotPages":1)";
        // Four of the six draws give a real entry array.
        switch (m.below(6)) {
            case 0: break;                                  // no entries
            case 1: text += R"(,"entries":{"path":"a"})"; break;  // entries no array
            default: text += ",\"entries\":" + m.array(m.below(30), false);
        }
        text += "}";
        auto value = vesk::json::parse(text);
        if (!value) continue;  // a long text cut short by the maker
        const ServerListing compact = ServerListing::from_value(*value);
        expect_same_views(ListingView(*value), ListingView(compact), fmt::format("seed {}", seed));
        EXPECT_EQ(compact.to_value(), *value);

        // Entries taken out, as the separation of excluded entries takes them.
        if (!compact.has_entry_array()) continue;
        std::vector<bool> goes;
        for (std::size_t i = 0; i < compact.entries().size(); ++i) goes.push_back(m.chance(3));
        // The expected listing is worked out with plain JSON operations, independently of the
        // store: the entries that stay are copied in order, then put in place of the old array.
        Value kept = *value;
        Value left = Value::array();
        for (std::size_t i = 0; i < goes.size(); ++i)
            if (!goes[i]) left.push_back(kept["entries"][i]);
        kept["entries"] = left;
        ServerListing taken = ServerListing::from_value(*value);
        // `goes[i]` true takes entry `i` out; the entries left close up and are counted from 0
        // again.
        taken.entries().take_out(goes);
        expect_same_views(ListingView(kept), ListingView(taken), fmt::format("seed {} taken out", seed));
        // Twice: the second taking works on what the first left.
        std::vector<bool> again(left.size(), false);
        // Sized by what the first taking left, and takes its first entry. An empty vector has no
        // front, hence the guard here and at the matching erase below.
        if (!again.empty()) again.front() = true;
        Value kept_again = kept;
        if (!again.empty()) kept_again["entries"].erase(0);
        taken.entries().take_out(again);
        expect_same_views(ListingView(kept_again), ListingView(taken), fmt::format("seed {} taken out twice", seed));
        if (testing::Test::HasFailure()) FAIL() << "seed " << seed;
    }
    // Listings without an entry array, most of them no usable object at all, must also read alike
    // in both forms.
    for (const char* text : {"[]", "null", R"({"entries":null})", R"({"id":"x"})"}) {
        const Value value = vesk::json::parse(text).value();
        expect_same_views(ListingView(value), ListingView(ServerListing::from_value(value)), text);
    }
}

// A listing text read in pieces by `parse_listing` gives what the general parser's value gives as a
// `ServerListing`, or its very error.
void expect_same_listing(const std::string& text, const std::vector<std::size_t>& cuts,
                         std::optional<std::size_t> fail_after, bool restartable) {
    const std::string context = fmt::format("listing {:.300} in {} pieces{}", text, cuts.size() + 1,
                                            restartable ? ", restartable" : "");
    // Only the reader under test is given `restartable`; whether pieces can be given again must
    // not change the result.
    CutPieces a(text, cuts, fail_after);
    CutPieces b(text, cuts, fail_after, restartable);
    auto want = vesk::json::parse_pieces(a);
    auto got = vesk::listing::parse_listing(b);
    if (!both_read(got, want, context)) return;
    EXPECT_EQ(got->to_value(), *want) << context;
    const ServerListing expected = ServerListing::from_value(*want);
    // The heads are compared whole here, which also covers members that `expect_same_views` does
    // not look up by name.
    EXPECT_EQ(got->head(), expected.head()) << context;
    expect_same_views(ListingView(expected), ListingView(*got), context);
}

// Cuts every `width` bytes.
std::vector<std::size_t> every(std::size_t size, std::size_t width) {
    std::vector<std::size_t> out;
    for (std::size_t at = width; at < size; at += width) out.push_back(at);
    return out;
}

TEST(ServerListing, ParsedInPiecesAsTheGeneralParserReadsTheListing) {
    for (std::uint32_t seed = 1; seed <= 500; ++seed) {
        Maker m(seed);
        // Even seeds are hostile, odd ones tame.
        const bool hostile = seed % 2 == 0;
        const std::string text = m.listing(hostile);
        std::optional<std::size_t> fail_after;
        // May lie beyond the number of pieces, in which case nothing fails; with narrow pieces it
        // strikes within the first few bytes.
        if (hostile && m.chance(8)) fail_after = m.below(6);
        for (const bool restartable : {false, true}) {
            expect_same_listing(text, m.cuts(text.size()), fail_after, restartable);
            // Width 1 splits each token and each multi-byte character; the wide ones leave most
            // texts in one piece.
            for (const std::size_t width : {1, 7, 512, 8192})
                expect_same_listing(text, every(text.size(), width), fail_after, restartable);
        }
        if (testing::Test::HasFailure()) FAIL() << "seed " << seed;
    }
    // Fixed texts: "entries" given twice in either form, of another type, or missing.
    for (const char* text : {R"({"entries":[],"entries":[]})", R"({"entries":null,"entries":[]})",
                             R"({"entries":[{"path":"a"}],"entries":5})", R"({"entries":{"path":"a"}})",
                             R"({"id":"x"})", "{}", "[]", R"({"a":1,"a":2,"entries":[]})", R"({"entries":[]})",
                             R"({"entries":[]} x)", "\xEF\xBB\xBF{\"entries\":[]}"}) {
        const std::string s(text);
        // Tries each place, both ends included. A cut at 0 gives an empty first piece and so reads
        // as an empty text. Odd cuts use a restartable reader, even ones do not.
        for (std::size_t cut = 0; cut <= s.size(); ++cut) expect_same_listing(s, {cut}, std::nullopt, cut % 2 == 1);
    }
    // Nesting up to the deepest level taken and one beyond, in an entry and in a head member.
    for (const std::size_t levels : {509, 510, 511}) {
        // What surrounds the nest adds to its depth: two levels in the first text, three in the
        // second and one in the third. With 510 brackets that makes 512, 513 and 511 levels, so
        // the limit is met from both sides.
        const std::string nest = std::string(levels, '[') + std::string(levels, ']');
        for (const std::string& text : {R"({"entries":[)" + nest + "]}", R"({"entries":[{"kind":)" + nest + "}]}",
                                        R"({"entries":[],"weave":)" + nest + "}"})
            for (const bool restartable : {false, true}) expect_same_listing(text, every(text.size(), 100), std::nullopt, restartable);
    }
}

// Besides the values left, this checks addresses: a path text read before a taking must still lie
// at the same place afterwards, so that views held by a caller stay good.
TEST(EntryStore, EntriesTakenOutLeaveWhatWasReadOfTheOthersInPlace) {
    struct Case {
        const char* entries;
        // Each taking asks about the entries left by the one before.
        std::vector<std::vector<bool>> takings;
        // The places in `entries` of those left.
        std::vector<std::size_t> left;
        // Expected after the last taking, not before it: b, a, c is out of order, and becomes a, c
        // once b is gone.
        bool in_path_order;
    };
    // A taking shorter than the store leaves the entries past its end alone. In the second case
    // {false, true} removes b from a, b, c, d; then {false, false, true} removes d from a, c, d,
    // which leaves places 0 and 2.
    const Case CASES[] = {
        {R"([{"path":"b"},{"path":"a"},{"path":"c"}])", {{true, false, false}}, {1, 2}, true},
        {R"([{"path":"a"},{"path":"b"},{"path":"c"},{"path":"d"}])", {{false, true}, {false, false, true}}, {0, 2}, true},
        {R"([{"path":"a"},{"kind":"file"},{"path":"b"}])", {{false, true, false}}, {0, 2}, true},
        {R"([{"path":"a"},{"path":"a"},{"path":"b"}])", {{false}, {}}, {0, 1, 2}, false},
        {R"([{"path":"a/beyond-eight-bytes","size":1},{"path":"b","weave":{}},{"path":"c/beyond-eight-bytes"},
             7,{"path":"b"}])",
         {{true, false, false, false, false}, {false, false, true, false}}, {1, 2, 4}, false},
        {R"([{"path":"x"},{"path":"y"}])", {{true, true}, {}}, {}, true},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.entries);
        const Value entries = vesk::json::parse(c.entries).value();
        EntryStore store = EntryStore::from_value(entries);
        std::vector<const char*> read;
        for (std::size_t i = 0; i < store.size(); ++i) {
            const auto path = store.text(i, Name::Path);
            // Keeps the address of the path's bytes, not a copy; null stands for an entry without
            // a path.
            read.push_back(path ? path->data() : nullptr);
        }
        for (const auto& goes : c.takings) store.take_out(goes);
        ASSERT_EQ(store.size(), c.left.size());
        for (std::size_t k = 0; k < c.left.size(); ++k) {
            EXPECT_EQ(store.value(k), entries[c.left[k]]) << k;
            const auto path = store.text(k, Name::Path);
            // Equal text would not be enough: the pointer itself has to match the one noted before
            // the takings.
            EXPECT_EQ(path ? path->data() : nullptr, read[c.left[k]]) << k;
        }
        EXPECT_EQ(store.in_path_order(), c.in_path_order);
    }
}

TEST(EntryStore, TakesAndRefusesTheSameFixedTexts) {
    const char* const TEXTS[] = {
        "[]",
        " [ ] ",
        "{}",
        "\"entries\"",
        "null",
        "[{}]",
        R"([{"path":"a"},{"path":"a"}])",  // the same path twice: both kept, out of order
        R"([{"path":"b"},{"path":"a"}])",
        R"([{"path":"a","path":"b"}])",    // a key given twice
        R"([{"path":"a","kind":"file","kind":"dir"}])",
        R"([{"path":"a","weave":{"chunks":[1,2]}},{"kind":"dir","path":"b"}])",
        R"([{"path":"a\u00e9"}])",
        R"([{"path":"a","size":1.0}])",
        R"([{"path":"a","size":-0}])",
        R"([{"path":"a","size":18446744073709551616}])",
        R"([{"path":"a","size":-9223372036854775808}])",
        R"([{"path":"a","size":1e400}])",
        R"([{"path":"a"})",
        R"([{"path":"a"}]])",
        R"([{"path":"a" "kind":"file"}])",
        R"([{"path":"a",}])",
        R"([1,2,"three",[4],{"five":5}])",
        "[{\"path\":\"a\xff\"}]",
        "[{\"path\":\"tab\there\"}]",
    };
    for (const char* text : TEXTS) {
        // First in one piece, then cut at each place in turn, so a fault that depends on where a
        // token is split shows up on a short, readable text.
        expect_same(text, {});
        const std::string s(text);
        for (std::size_t cut = 0; cut <= s.size(); ++cut) expect_same(s, {cut});
    }
}

TEST(EntryStore, ReadsEscapesAndNumbersOfEveryFormInOnePass) {
    // Each text with whether each entry is a record (else kept as its value): escaped names and
    // texts are records, a number other than an integer keeps its entry as a value; none of them
    // sends the text back to the general parser.
    struct Case {
        const char* text;
        std::vector<bool> plain;
    };
    // The integers 18446744073709551616 and -9223372036854775809 each lie one step outside what 64
    // bits hold, so they count with the fractions and their entries are kept as values. -0 still
    // makes a record. One such number affects its own entry alone, as {false, true} shows.
    const Case CASES[] = {
        {R"([{"pa\u0074h":"a\"b\\c\/d\u00e9\ud83d\ude00","kind":"file"}])", {true}},
        {R"([{"path":"line\nnext\ttab","weave_digest":"\u0041BC"},{"path":"z"}])", {true, true}},
        {R"([{"k\u0069nd":"dir","path":"\u540d"}])", {true}},
        {R"([{"path":"a","size":1.5},{"path":"b","size":2}])", {false, true}},
        {R"([{"path":"a","mtime_ns":1e3}])", {false}},
        {R"([{"path":"a","size":-0}])", {true}},
        {R"([{"path":"a","size":18446744073709551616}])", {false}},
        {R"([{"path":"a","size":-9223372036854775809}])", {false}},
        {R"([{"path":"a","size":0.0,"weave":{"chunks":[1.25,"\u0078"]}}])", {false}},
    };
    for (const Case& c : CASES) {
        const std::string text(c.text);
        // An empty piece ends the text: cut after its first byte at the earliest.
        for (std::size_t cut = 1; cut <= text.size(); ++cut) {
            SCOPED_TRACE(fmt::format("{} cut at {}", text, cut));
            std::size_t readers = 0;
            // The factory sets no failure, so a second call could only mean that the scan gave up.
            auto store = vesk::listing::parse_entries_again([&]() -> std::unique_ptr<PieceReader> {
                ++readers;
                return std::make_unique<CutPieces>(text, std::vector<std::size_t>{cut});
            });
            ASSERT_TRUE(store.has_value()) << store.error().message();
            // Stricter than `expect_same`, which allows two readings: these texts must be taken by
            // the scan itself.
            EXPECT_EQ(readers, 1u);
            ASSERT_EQ(store->size(), c.plain.size());
            for (std::size_t i = 0; i < c.plain.size(); ++i) EXPECT_EQ(store->is_plain(i), c.plain[i]) << i;
            // The checks above cover the count and the kind of storage; this one compares the
            // contents with the general parser's.
            expect_same(text, {cut});
        }
    }
}

}  // namespace
