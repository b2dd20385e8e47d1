#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvia::host {

// The browsers that can be chosen by name: the well-known ones found on PATH.
std::vector<std::string> installed_browsers();

// Opens url in the named browser, or with xdg-open (the default browser)
// when browser is empty. Returns at once; the launch is watched on a thread
// of its own, and a failure calls on_failure there with
// "Error N while launching browser.", N being the system's error number for
// a program that could not be started, or the launcher's exit status.
void launch_browser(const std::string& url, const std::string& browser,
                    std::function<void(const std::string&)> on_failure);

}  // namespace quorvia::host
