#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/browser_kind.h"

namespace quorvia::web {

class TIWAppForm;

// The root of the objects a session may own in its data slot; destroying the
// slot destroys the derived object.
class TObject {
 public:
  virtual ~TObject() = default;
};

// A session identifier: 24 upper-case hexadecimal digits.
using SessionIdentifier = std::array<char, 24>;

// One browser's session. Created and listed by SessionList; while a request
// runs on it (busy) only that request's thread touches it. Kept small: 100,000
// idle sessions must fit in a few hundred bytes each, the page included.
class TIWApplication {
 public:
  TIWApplication(const SessionIdentifier& identifier, TIWBrowser browser,
                 std::chrono::steady_clock::time_point now);
  ~TIWApplication();
  TIWApplication(const TIWApplication&) = delete;
  TIWApplication& operator=(const TIWApplication&) = delete;

  std::string_view identifier() const noexcept { return {identifier_.data(), identifier_.size()}; }
  const SessionIdentifier& identifier_digits() const noexcept { return identifier_; }
  TIWBrowser browser() const noexcept { return browser_; }
  // The track the session's latest page carries; wraps past the 32-bit range.
  std::int32_t page_count() const noexcept { return page_count_; }
  void count_page() noexcept {
    page_count_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(page_count_) + 1u);
  }
  std::chrono::steady_clock::time_point last_activity() const noexcept { return last_activity_; }

  // The session's page; the program never adds a second one.
  TIWAppForm* main_form() const noexcept { return main_form_.get(); }
  void set_main_form(std::unique_ptr<TIWAppForm> form) noexcept;

  // Ends the session's belongings in order: SessionData first, then the page.
  void release() noexcept;

  // The program's per-session record, owned by the session.
  std::unique_ptr<TObject> SessionData;

 private:
  friend class SessionList;

  SessionIdentifier identifier_;
  TIWBrowser browser_;
  bool busy_ = false;  // serving a request: not live, cannot be found
  bool used_ = false;  // served a request after its start
  std::int32_t page_count_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
  // Live order, oldest first; maintained by SessionList under its lock.
  TIWApplication* prev_ = nullptr;
  TIWApplication* next_ = nullptr;
  std::unique_ptr<TIWAppForm> main_form_;
};

}  // namespace quorvia::web
