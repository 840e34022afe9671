/*
 * Pins the text form of two records, the pending directory exchange and the held file edit, in
 * both directions. The writing tests compare to_text with exact bytes, and the reading tables give
 * parse one text at a time and expect either an equal record or a json::JsonError. EXCHANGE and
 * HELD are the shared expected values, copied before a test varies them. The last test takes an
 * exchange record through a real anchor store: it is stored, read back and parsed, then offered to
 * the store first as re-encoded text and afterwards as the stored text.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "anchor.h"
#include "commands/directory_exchanges.h"
#include "commands/open_edits.h"
#include "support/temp_dir.h"

namespace vesk {

namespace directory_exchanges {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Intent itself. Moved into the anonymous namespace below, it would no longer be picked up and a
// failed comparison would lose its readable record.
void PrintTo(const Intent& i, std::ostream* os) { *os << i.to_text(); }
}  // namespace directory_exchanges
namespace open_edits {
// A separate overload is needed because this Intent is a different type in a different namespace.
void PrintTo(const Intent& i, std::ostream* os) { *os << i.to_text(); }
}  // namespace open_edits

namespace {

using vesk::testing::TempDir;

// The two paths and the two witnesses pair up by position: "a" goes with "1:2" and "b" with "3:4".
// The last test stores rows with just these identities.
const directory_exchanges::Intent EXCHANGE{
    .base = "r1", .remote = std::nullopt, .paths = {"a", "b"}, .witnesses = {"1:2", "3:4"}, .stage = ".vesk-tmp-1-2-3"};

const open_edits::Intent HELD{.relative = "docs/报告.docx",
                              .whole = std::string(64, 'a'),
                              .expected_id = "1:2:3",
                              .staged_id = std::nullopt,
                              .keep_original = true};

TEST(Records, WrittenCompactlyInDeclaredOrderWithNulls) {
    EXPECT_EQ(EXCHANGE.to_text(),
              R"({"base":"r1","remote":null,"paths":["a","b"],"witnesses":["1:2","3:4"],"stage":".vesk-tmp-1-2-3"})");
    // Works on a copy, since the constant is the expected value of other tests too.
    auto with_remote = EXCHANGE;
    with_remote.remote = "h7";
    EXPECT_EQ(with_remote.to_text(),
              R"({"base":"r1","remote":"h7","paths":["a","b"],"witnesses":["1:2","3:4"],"stage":".vesk-tmp-1-2-3"})");

    EXPECT_EQ(HELD.to_text(), R"({"relative":"docs/报告.docx","whole":")" + std::string(64, 'a') +
                                  R"(","expected_id":"1:2:3","staged_id":null,"keep_original":true})");
    auto staged = HELD;
    staged.staged_id = "4:5:6";
    // Both optional parts change at once: staged_id turns from null into a string and the flag
    // from true to false.
    staged.keep_original = false;
    EXPECT_EQ(staged.to_text(), R"({"relative":"docs/报告.docx","whole":")" + std::string(64, 'a') +
                                    R"(","expected_id":"1:2:3","staged_id":"4:5:6","keep_original":false})");
}

TEST(Records, StringEscapes) {
    auto odd = EXCHANGE;
    // Covers each kind of character with its own rule: quote and backslash, the five short
    // escapes, control characters without a short form, then 0x7f and a two-byte UTF-8 letter,
    // which are written raw.
    odd.base = std::string("q\"b\\ \b\t\n\f\r") + '\x01' + '\x1f' + "\x7f" + "é";
    // The prefix runs on through the closing quote and comma, so stray output at the end of the
    // base value would fail the comparison as well.
    const std::string prefix = std::string(R"({"base":"q\"b\\ \b\t\n\f\r\u0001\u001f)") + "\x7f" + "é\",";
    EXPECT_EQ(odd.to_text().substr(0, prefix.size()), prefix);
    // Reading the text back shows that the escapes lose nothing: the parsed record must equal the
    // one written.
    auto back = directory_exchanges::Intent::parse(odd.to_text());
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, odd);
}

// Members may come in another order, remote may be left out and unknown members are skipped. An
// array of the five values in declared order reads as well. Wrong types, a repeated member, text
// after the record, or any number of paths other than two makes the read fail.
TEST(Records, ReadingAPendingExchange) {
    auto with = [](auto change) {
        auto i = EXCHANGE;
        change(i);
        return i;
    };
    struct Case {
        const char* text;
        std::optional<directory_exchanges::Intent> want;  // absent: the read fails
    } cases[] = {
        {R"({"base":"r1","remote":null,"paths":["a","b"],"witnesses":["1:2","3:4"],"stage":".vesk-tmp-1-2-3"})",
         EXCHANGE},
        {R"({"stage":".vesk-tmp-1-2-3","witnesses":["1:2","3:4"],"paths":["a","b"],"base":"r1"})", EXCHANGE},
        {R"( {"base":"r1","paths":["a","b"],"witnesses":["1:2","3:4"],"stage":".vesk-tmp-1-2-3","note":[{}]}
)",
         EXCHANGE},
        {R"(["r1",null,["a","b"],["1:2","3:4"],".vesk-tmp-1-2-3"])", EXCHANGE},
        {R"(["r1","h",["a","b"],["1:2","3:4"],".vesk-tmp-1-2-3"])", with([](auto& i) { i.remote = "h"; })},
        {R"({"base":" R1 ","paths":["",""],"witnesses":["x","x"],"stage":""})", with([](auto& i) {
             // Blanks, empty strings and equal witnesses come back as written: parse checks the
             // shape of the record and does not trim, compare or reject such values.
             i.base = " R1 ";
             i.paths = {"", ""};
             i.witnesses = {"x", "x"};
             i.stage = "";
         })},
        {R"({"base":"r1","paths":["a"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":["a","b","c"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":[["a","b"]],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":"a","witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":["a",1],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":["a","b"],"witnesses":["1:2",null],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":["a","b"],"witnesses":["1:2","3:4"]})", std::nullopt},
        {R"({"base":null,"paths":["a","b"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":7,"paths":["a","b"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","remote":5,"paths":["a","b"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","base":"r1","paths":["a","b"],"witnesses":["1:2","3:4"],"stage":"s"})", std::nullopt},
        {R"({"base":"r1","paths":["a","b"],"witnesses":["1:2","3:4"],"stage":"s"}{})", std::nullopt},
        {R"(["r1",["a","b"],["1:2","3:4"],"s"])", std::nullopt},
        {R"(["r1",null,["a","b"],["1:2","3:4"],"s",null])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = directory_exchanges::Intent::parse(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().debug();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
            // EXPECT_FALSE does not end the test, so this guard keeps error() from being called on
            // a result that holds a value.
            if (!got) {
                EXPECT_TRUE(got.error().is<json::JsonError>()) << c.text;
            }
        }
    }
}

// Here staged_id is the member that may be left out. In the array form it still needs its slot:
// four values without the null are refused.
TEST(Records, ReadingAHeldFileRecord) {
    const std::string whole(64, 'a');
    auto text = [&](const std::string& members) { return "{" + members + "}"; };
    const std::string rel = R"("relative":"docs/报告.docx",)";
    const std::string wh = R"("whole":")" + whole + R"(",)";
    // Each fragment ends in a comma so that fragments can be joined freely. The first failing case
    // cuts that comma off, so the text fails for want of keep_original and not for bad JSON.
    const std::string ex = R"("expected_id":"1:2:3",)";
    struct Case {
        std::string text;
        // The "XYZ" case leaves keep_original out of its expected value and relies on false being
        // the default. It also shows that parse does not demand a 64-digit whole.
        std::optional<open_edits::Intent> want;
    } cases[] = {
        {text(rel + wh + ex + R"("keep_original":true)"), HELD},
        {text(rel + wh + ex + R"("staged_id":null,"keep_original":true)"), HELD},
        {text(R"("keep_original":true,)" + ex + wh + R"("relative":"docs/报告.docx","note":"x")"), HELD},
        {text(rel + wh + ex + R"("keep_original":true)") + "\n", HELD},
        {R"(["docs/报告.docx",")" + whole + R"(","1:2:3",null,true])", HELD},
        {text(R"("relative":"r","whole":"XYZ","expected_id":"e","staged_id":"s","keep_original":false)"),
         open_edits::Intent{.relative = "r", .whole = "XYZ", .expected_id = "e", .staged_id = "s"}},
        {text(rel + wh + ex.substr(0, ex.size() - 1)), std::nullopt},
        {text(rel + wh + ex + R"("keep_original":"true")"), std::nullopt},
        {text(rel + wh + ex + R"("keep_original":1)"), std::nullopt},
        {text(rel + wh + ex + R"("keep_original":null)"), std::nullopt},
        {text(rel + wh + wh + ex + R"("keep_original":true)"), std::nullopt},
        {text(rel + wh + ex + R"("staged_id":3,"keep_original":true)"), std::nullopt},
        {text(rel + wh + ex + R"("keep_original":true)") + text(""), std::nullopt},
        {R"(["docs/报告.docx",")" + whole + R"(","1:2:3",true])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = open_edits::Intent::parse(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().debug();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
            if (!got) {
                EXPECT_TRUE(got.error().is<json::JsonError>()) << c.text;
            }
        }
    }
}

// The pending exchange is known by its stored bytes: a text that reads as the same record but is
// written differently neither releases nor applies it.
TEST(Records, ThePendingExchangeIsKnownByItsStoredBytes) {
    TempDir dir;
    auto store = anchor::Anchor::open(dir / "anchor.db");
    ASSERT_TRUE(store) << store.error().debug();
    // The identities of the rows equal the witnesses of the record, so a refusal further down
    // cannot come from a mismatch there.
    ASSERT_TRUE(store->upsert_many(std::vector{anchor::Entry{.path = "a", .kind = "dir", .directory_identity = "1:2"},
                                               anchor::Entry{.path = "b", .kind = "dir", .directory_identity = "3:4"}}));
    ASSERT_TRUE(store->meta_set(anchor::CURRENT_ID, "r1"));

    // Written by another build with blanks and another member order.
    const std::string stored =
        R"({ "stage": ".vesk-tmp-1-2-3", "base": "r1", "paths": ["a", "b"], "witnesses": ["1:2", "3:4"] })";
    // The nullopt is the expected old value: the write takes effect because no exchange is pending
    // yet.
    ASSERT_TRUE(store->meta_compare_set(anchor::DIRECTORY_EXCHANGE_PENDING, std::nullopt, stored).value());
    auto read = store->meta_get(anchor::DIRECTORY_EXCHANGE_PENDING);
    ASSERT_TRUE(read && *read);
    auto intent = directory_exchanges::Intent::parse(**read);
    ASSERT_TRUE(intent) << intent.error().debug();
    EXPECT_EQ(*intent, EXCHANGE);
    const std::string reencoded = intent->to_text();
    // The refusals below mean something only if the two texts really differ.
    ASSERT_NE(reencoded, stored);

    // A refusal is a successful result holding false, not an error.
    EXPECT_FALSE(store->cancel_directory_exchange(reencoded).value());
    EXPECT_FALSE(store->exchange_subtrees(intent->paths, intent->witnesses, reencoded, "h9", {}).value());
    EXPECT_EQ(store->meta_get(anchor::DIRECTORY_EXCHANGE_PENDING)->value_or(""), stored);

    // Same paths, witnesses and new id as in the refused call. Only the text differs, and now it
    // equals the stored bytes.
    EXPECT_TRUE(store->exchange_subtrees(intent->paths, intent->witnesses, **read, "h9", {}).value());
    // The row of "a" now has the identity that "b" started with.
    EXPECT_EQ(store->get("a")->value().directory_identity, "3:4");
    // Applying the exchange also clears the pending record.
    EXPECT_FALSE(store->meta_get(anchor::DIRECTORY_EXCHANGE_PENDING)->has_value());
}

}  // namespace
}  // namespace vesk
