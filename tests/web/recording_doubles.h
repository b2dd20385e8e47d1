#pragma once

// A page and a per-session record that write down when they are destroyed,
// so tests can see the order in which a session ends, and a controller of
// the tests' own, so the web layer is tested without any application.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/iw_app_form.h"
#include "web/iw_application.h"
#include "web/server_controller_base.h"

namespace quorvia::web::testing {

class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

inline EventLog& events() {
  static EventLog log;
  return log;
}

inline const TIWFormSettings kRecordingFormSettings = [] {
  TIWFormSettings settings;
  settings.Name = "RecordingForm";
  return settings;
}();

class RecordingForm : public TIWAppForm {
 public:
  RecordingForm() : TIWAppForm(kRecordingFormSettings) {}
  ~RecordingForm() override { events().add("page"); }
};

class RecordingRecord : public TObject {
 public:
  ~RecordingRecord() override { events().add("record"); }
};

inline std::unique_ptr<TIWAppForm> new_recording_form() {
  return std::make_unique<RecordingForm>();
}

// The starting values, but for a port the system chooses, and a record for
// every session.
class RecordingController : public TIWServerControllerBase {
 public:
  RecordingController() {
    Port = 0;
    OnNewSession = [](TIWApplication& s, std::unique_ptr<TIWAppForm>&) {
      s.SessionData = std::make_unique<RecordingRecord>();
    };
  }
};

}  // namespace quorvia::web::testing
