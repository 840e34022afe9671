// Which server this launch of the app talks to, and to which servers the account's credentials may
// go. Sign-in stores the endpoint in the account; a stored account is used only while it names
// the endpoint of the launch that restores it.
#pragma once

#include <optional>
#include <string>

namespace orvane::endpoint {

// The loopback test server of acceptance mode: with ORV_IOS_ACCEPTANCE = "1", the text of
// ORV_IOS_TEST_SERVER when it is exactly "http://127.0.0.1:<port>"; none otherwise, and always
// none in a build without the acceptance hooks.
std::optional<std::string> acceptanceServer();

// The server of this launch: the acceptance server, else the build's default server.
std::string current();

// Whether the account's credentials may be sent to `server`: an https address, or the acceptance
// server of this launch. Plain HTTP anywhere else would hand the password to whoever answers.
bool mayCarryCredentials(const std::string& server);

}  // namespace orvane::endpoint
