// The loopback test service serving its download page over HTTPS under the app's default host:
// a certificate for that host is made for the run, the service tunnels CONNECT requests to its
// HTTPS port, and this process sends its requests through it as through a proxy, trusting that
// certificate. So `AppUpdateConfiguration::downloads` is fetched exactly as the app fetches it.
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/test_service.h"

namespace orvane::testing {

class DownloadPageService {
public:
    // Starts the service and points this process's network requests at it; null on failure.
    static std::unique_ptr<DownloadPageService> start();
    ~DownloadPageService();

    vesk::testing::TestService& service() { return *service_; }
    // Sets the release mark of the built-in page.
    void setRelease(const std::string& release);
    // Serves exactly this page instead.
    void setPage(const std::string& page);

private:
    DownloadPageService() = default;
    vesk::testing::TempDir dir_;
    std::unique_ptr<vesk::testing::TestService> service_;
};

}  // namespace orvane::testing
