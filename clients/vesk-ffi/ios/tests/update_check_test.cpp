// The version label, the release mark of the download page, and the update check against the
// test service's page over HTTPS under the app's default host.
#include <optional>
#include <string>

#include <gtest/gtest.h>


#include "AppTesting.h"
#include "AppUpdateConfiguration.h"
#include "BuildSettings.h"
#include "DownloadPageService.h"

namespace orvane {
namespace {

using Result = AppUpdateConfiguration::Result;
using Release = AppUpdateConfiguration::Release;

// An empty optional leaves its key out altogether, so a test can tell a missing entry from one of
// the wrong type. The QVariant keeps the type it was given: QString("15") and the number 15 are
// different cases below.
QVariantMap bundle(std::optional<QVariant> version, std::optional<QVariant> build) {
    QVariantMap info;
    if (version) info.insert(AppUpdateConfiguration::versionKey, *version);
    if (build) info.insert(AppUpdateConfiguration::buildKey, *build);
    return info;
}

// Puts the mark in the one spelling that websiteRelease recognises. The value goes in unescaped,
// so spaces and stray signs reach the parser exactly as the test wrote them.
std::string page(const std::string& value) {
    return "<html><head><meta name=\"orvane-client-release\" content=\"" + value + "\"></head></html>";
}

TEST(AppUpdateConfiguration, DownloadPageAndVersionLabel) {
    EXPECT_EQ(AppUpdateConfiguration::downloads().toString().toStdString(), std::string(build::defaultServer) + "/clients/");
    EXPECT_EQ(AppUpdateConfiguration::installedLabel(bundle(QString("1.2.0"), QString("15"))), "版本 1.2.0（构建 15）");
    // Each half of the label falls back to 未知 by itself, so a missing version does not hide a
    // known build.
    EXPECT_EQ(AppUpdateConfiguration::installedLabel(bundle(std::nullopt, QString("15"))), "版本 未知（构建 15）");
    EXPECT_EQ(AppUpdateConfiguration::installedLabel({}), "版本 未知（构建 未知）");
    // The build is the number 15 here, not a string, and counts as unknown.
    EXPECT_EQ(AppUpdateConfiguration::installedLabel(bundle(QString("1.2.0"), 15)), "版本 1.2.0（构建 未知）");
}

TEST(AppUpdateConfiguration, ReleaseMark) {
    EXPECT_EQ(AppUpdateConfiguration::websiteRelease(page("1.4.0+27")), (Release{"1.4.0", 27}));
    // 65535 is the highest version component accepted; 65536 is refused below. The leading zero of
    // "01" stays in the text, so the version is not rebuilt from parsed numbers.
    EXPECT_EQ(AppUpdateConfiguration::websiteRelease(page("01.4.65535+27")), (Release{"01.4.65535", 27}));
    // The largest signed 64-bit value is still a build number. The refused list holds the next one
    // up, 9223372036854775808, which must fail and not wrap round.
    EXPECT_EQ(AppUpdateConfiguration::websiteRelease(page("1.4.0+9223372036854775807")),
              (Release{"1.4.0", 9223372036854775807LL}));
    // Each value breaks the form of three dotted numbers, one plus sign and a build of at least 1,
    // with no spaces or minus signs anywhere.
    for (const char* value : {"1.4.0+0", "1.4+27", "1.4.0.1+27", "1.4.0+27+1", "1.4.0+", "+27", "1..0+27", "1.4.a+27",
                              "1.4.65536+27", " 1.4.0+27", "1.4.0+27 ", "1.4.0+9223372036854775808", "1.4.0+-3",
                              "1.4.-0+27"})
        EXPECT_FALSE(AppUpdateConfiguration::websiteRelease(page(value))) << value;
    // Only the exact element is recognised.
    for (const char* text : {"<meta name='orvane-client-release' content='1.4.0+27'>",
                             "<meta content=\"1.4.0+27\" name=\"orvane-client-release\">",
                             "<meta name=\"orvane-client-release\"  content=\"1.4.0+27\">",
                             "<META NAME=\"orvane-client-release\" content=\"1.4.0+27\">",
                             "<meta name=\"orvane-client-release\" content=\"1.4.0+27\" />",
                             "<meta name=\"orvane-client-release\" content=\"1.4.0+27\" data-x=\"1\">",
                             "<p>no mark</p>"})
        EXPECT_FALSE(AppUpdateConfiguration::websiteRelease(text)) << text;
    // A malformed first mark is not followed by a search for a second one.
    EXPECT_FALSE(AppUpdateConfiguration::websiteRelease(page("1.4+27") + page("1.4.0+27")));
}

TEST(AppUpdateConfiguration, InstalledBuild) {
    // One leading plus is accepted in the installed build and "+12" reads as 12, while "++12" is
    // refused below.
    EXPECT_EQ(AppUpdateConfiguration::installedBuild(bundle(std::nullopt, QString("+12"))), 12);
    EXPECT_EQ(AppUpdateConfiguration::installedBuild(bundle(std::nullopt, QString("27"))), 27);
    for (const char* build : {"12a", "", "0", "-3", " 12", "++12"})
        EXPECT_FALSE(AppUpdateConfiguration::installedBuild(bundle(std::nullopt, QString(build)))) << build;
    // As with the label, a numeric entry is not converted: the build has to be a string.
    EXPECT_FALSE(AppUpdateConfiguration::installedBuild(bundle(std::nullopt, 27)));
    EXPECT_FALSE(AppUpdateConfiguration::installedBuild({}));
}

// Starts one HTTPS page service for the whole suite and resets it before each test, so pages and
// faults have to be set inside the test that needs them.
class UpdateCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static raw pointer takes over ownership here, and TearDownTestSuite deletes it. A
        // failed start leaves it null.
        pageService = testing::DownloadPageService::start().release();
        ASSERT_NE(pageService, nullptr) << "the HTTPS download page did not start";
    }
    static void TearDownTestSuite() {
        delete pageService;
        pageService = nullptr;
    }
    void SetUp() override {
        // Stops the test before the next line would go through a null pointer.
        ASSERT_NE(pageService, nullptr);
        ASSERT_TRUE(pageService->service().reset());
    }

    // Turns the asynchronous check into a plain call by waiting up to 20 seconds for the callback.
    // On a timeout the EXPECT has already failed the test, so the unavailable result returned then
    // cannot pass for an expected refusal.
    Result check(const QString& build) {
        std::optional<Result> got;
        AppUpdateConfiguration::check(bundle(QString("1.0.0"), build), *session, [&](Result r) { got = r; });
        EXPECT_TRUE(testing::waitFor([&] { return got.has_value(); }, std::chrono::seconds(20)));
        return got.value_or(Result::unavailable());
    }

    static testing::DownloadPageService* pageService;
    // GoogleTest builds a new fixture object for each test, so each one gets its own session and
    // may destroy it freely.
    std::unique_ptr<HttpSession> session = AppUpdateConfiguration::makeSession();
};
testing::DownloadPageService* UpdateCheckTest::pageService = nullptr;

TEST_F(UpdateCheckTest, ComparesBuildsOnly) {
    pageService->setRelease("1.4.0+27");
    // Against build 27 on the page, 26 is older and gets the offer, while 27 and 30 count as
    // current.
    EXPECT_EQ(check("26"), Result::available("1.4.0"));
    EXPECT_EQ(check("27"), Result::current());
    EXPECT_EQ(check("30"), Result::current());
    EXPECT_EQ(check("+12"), Result::available("1.4.0"));
    // Zero is not a valid installed build, so there is nothing to compare and no update is
    // offered.
    EXPECT_EQ(check("0"), Result::unavailable());
    pageService->setRelease("0.9.0+40");
    // Version 0.9.0 is below the installed 1.0.0, yet it is offered because build 40 is above 39.
    EXPECT_EQ(check("39"), Result::available("0.9.0"));

    // The request: the page of the default host, from the network, with no credentials.
    auto log = pageService->service().request_log();
    ASSERT_TRUE(log);
    ASSERT_FALSE(log->empty());
    const auto& last = log->back();
    EXPECT_EQ(last["path"], "/clients/");
    EXPECT_EQ(last["method"], "GET");
    EXPECT_EQ(last["auth"], "none");
}

TEST_F(UpdateCheckTest, RefusedPages) {
    // A page of exactly the limit is examined; one byte more is refused.
    std::string exact = page("1.4.0+27");
    // Pads with spaces after the closing tag up to exactly pageLimit bytes. The mark stays intact
    // at the front, so the extra byte added below is the only reason for the refusal.
    exact += std::string(static_cast<std::size_t>(AppUpdateConfiguration::pageLimit) - exact.size(), ' ');
    pageService->setPage(exact);
    EXPECT_EQ(check("26"), Result::available("1.4.0"));
    pageService->setPage(exact + " ");
    EXPECT_EQ(check("26"), Result::unavailable());

    pageService->setPage(page("1.4+27"));
    EXPECT_EQ(check("26"), Result::unavailable()) << "malformed mark";

    pageService->setRelease("1.4.0+27");
    auto& service = pageService->service();
    // The bytes 0xff and 0xfe never occur in UTF-8. The mark before them is valid, so only the
    // encoding can cause the refusal; base64 carries these bytes through the JSON fault
    // description.
    const QByteArray notUtf8 = QByteArray::fromStdString(page("1.4.0+27") + "\xff\xfe");
    ASSERT_TRUE(service.add_fault({{"path", "/clients/"}, {"action", "status"}, {"status", 200},
                                   {"bodyBase64", notUtf8.toBase64().toStdString()}, {"times", 1}}));
    EXPECT_EQ(check("26"), Result::unavailable()) << "not UTF-8";
    ASSERT_TRUE(service.add_fault({{"path", "/clients/"}, {"action", "redirect"}, {"location", "/clients/moved/"}, {"times", 1}}));
    EXPECT_EQ(check("26"), Result::unavailable()) << "redirect";
    ASSERT_TRUE(service.add_fault({{"path", "/clients/"}, {"action", "status"}, {"status", 404}, {"times", 1}}));
    EXPECT_EQ(check("26"), Result::unavailable()) << "404";
    // (The network layer sends a request again once when its connection closed unanswered.)
    ASSERT_TRUE(service.add_fault({{"path", "/clients/"}, {"action", "drop"}, {"times", -1}}));
    EXPECT_EQ(check("26"), Result::unavailable()) << "dropped connection";
    // The drop fault was set with times -1 so that it also meets the repeated request. Unlike the
    // single-use faults above, it has to be cleared before the last check.
    ASSERT_TRUE(service.clear_faults());
    // The redirect was not followed.
    auto log = service.request_log();
    ASSERT_TRUE(log);
    for (const auto& entry : *log) EXPECT_NE(entry["path"], "/clients/moved/");
    // The same session succeeds again, which shows that the failures above did not leave it
    // unusable.
    EXPECT_EQ(check("26"), Result::available("1.4.0")) << "the faults are spent";
}

TEST_F(UpdateCheckTest, DestroyedSessionNeverReports) {
    ASSERT_TRUE(pageService->service().add_fault(
        {{"path", "/clients/"}, {"action", "delay"}, {"seconds", 1}, {"times", 1}}));
    bool called = false;
    // Calls check directly because the fixture's helper would block until an answer came.
    AppUpdateConfiguration::check(bundle(QString("1.0.0"), QString("1")), *session, [&](Result) { called = true; });
    testing::spin(std::chrono::milliseconds(100));
    // The first 100 ms let the request start, and the one-second delay keeps its answer back, so
    // the session goes away in between. The 1500 ms that follow outlast the delay, giving a late
    // callback time to show up.
    session.reset();
    testing::spin(std::chrono::milliseconds(1500));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orvane
