/*
 * Joins the session list, router, HTTP listener and metrics behind one interface and runs a
 * background thread that ends idle sessions. A host creates the controller, which also builds the
 * router, and only then starts the listener; requests then pass from the listener through Impl to
 * the router, which works on the shared session list. Session callbacks reach the observer and the
 * controller through atomic pointers, because they also run on the sweep thread. Shutdown closes
 * the intake first, then the sweep, then the remaining live sessions.
 */
#include "web/web_layer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "web/http/http_listener.h"
#include "web/metrics_catalog.h"
#include "web/router.h"
#include "web/server_controller_base.h"
#include "web/session_list.h"

namespace quorvia::web {

struct WebLayer::Impl final : RequestLog, RequestHandler {
  explicit Impl(WebLayerOptions given)
      : options(std::move(given)),
        listener(*this, options.limits),
        sessions(
            [this](std::size_t count) {
              if (ServerObserver* o = observer.load()) o->session_count_changed(count);
            },
            [this](TIWApplication& session) {
              // Null until create_controller has published the controller; a session ending
              // without a controller or a handler is simply not announced.
              const TIWServerControllerBase* c = shared_controller.load();
              if (c != nullptr && c->OnCloseSession) c->OnCloseSession(session);
            },
            options.instance_tag) {
    metrics_registry.gauge_read_by("quorvia_sessions", "Sessions that exist, busy ones included.",
                                   [this] { return static_cast<std::int64_t>(sessions.count()); });
    metrics_registry.gauge_read_by("quorvia_sessions_active",
                                   "Sessions that served a request in the last minute.",
                                   [this] { return static_cast<std::int64_t>(count_active()); });
    metrics_registry.counter_read_by(
        "quorvia_connections_refused_total",
        "Connections closed at once because the listener held as many as it may.",
        [this] { return listener.refused_connections(); });
    metrics_registry.counter_read_by(
        "quorvia_connections_evicted_total",
        "Connections that waited or idled, closed to make way for a new one at the listener's cap "
        "or an address's bound.",
        [this] { return listener.evicted_connections(); });
  }

  // The router, once the controller exists; the listener starts only then.
  HttpResponse handle(const HttpRequest& request) const noexcept override {
    return router->handle(request);
  }

  bool logging() const noexcept override { return request_logging.load(std::memory_order_relaxed); }
  void log_line(std::string line) noexcept override {
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // host changes the observer between them.
    if (ServerObserver* o = observer.load()) {
      try {
        o->log_line(line);
      } catch (...) {
      }
    }
  }

  void sweep(std::stop_token stop) {
    // Nothing notifies it: the wait ends at the period or at the stop request.
    std::condition_variable_any wake;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so a spurious wake-up cannot start a sweep early. The
      // mutex guards no data; the wait merely requires a lock.
      wake.wait_for(lock, stop, options.sweep_period, [] { return false; });
      if (stop.stop_requested()) break;
      const TIWServerControllerBase* c = shared_controller.load();
      if (c == nullptr) continue;
      try {
        // Read anew on each pass, so a changed SessionTimeout applies from the next sweep.
        const auto timeout = std::chrono::minutes(c->SessionTimeout);
        auto expired = sessions.take_expired(options.clock(), timeout);
        for (auto& session : expired) sessions.end(std::move(session));
        // Moving the pointers out leaves the vector's length unchanged, so size() is still the
        // number of sessions ended.
        web_metrics.count_expired(expired.size());
      } catch (...) {
        // Try again next period; a failed sweep ends nothing it has not taken.
      }
    }
  }

  std::size_t count_active() const {
    // With the clock at 600 s the bound is 540 s: a session put back at 540 s counts, one at 539 s
    // does not, and a busy one counts regardless.
    return sessions.count_active(options.clock() - std::chrono::minutes(1));
  }

  // Returns how many it ended.
  std::size_t end_all_live() {
    auto live = sessions.take_all_live();
    for (auto& session : live) sessions.end(std::move(session));
    return live.size();
  }

  // Declared first because the listener and the sessions are initialised from it, after the
  // constructor argument has been moved away.
  WebLayerOptions options;
  HttpListener listener;
  // Before the sessions, whose gauge it reads, and after them in destruction.
  MetricsRegistry metrics_registry;
  WebMetrics web_metrics{metrics_registry};
  std::atomic<ServerObserver*> observer{nullptr};
  std::atomic<bool> request_logging{false};
  std::unique_ptr<TIWServerControllerBase> controller;
  // The controller as the sweep and ending sessions read it: set once.
  std::atomic<const TIWServerControllerBase*> shared_controller{nullptr};
  // Declared after the observer and controller pointers, so those still exist when its destructor
  // ends leftover sessions and the callbacks read them.
  SessionList sessions;
  std::unique_ptr<Router> router;
  // Last member, hence destroyed first: its destructor requests a stop and joins before anything
  // the sweep uses goes away.
  std::jthread sweeper;
};

WebLayer::WebLayer(WebLayerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->sweeper = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->sweep(stop); });
}

WebLayer::~WebLayer() {
  shutdown();
}

void WebLayer::create_controller(ControllerClass controller_class, FormClass main_form) {
  if (impl_->controller) throw std::logic_error("The controller exists already.");
  auto controller = controller_class();
  controller->MainFormClass = main_form;
  // The router refers to the controller object itself, whose address stays the same when the
  // owning pointer moves below.
  impl_->router = std::make_unique<Router>(*controller, impl_->sessions, impl_->options.clock,
                                           impl_.get(), &impl_->web_metrics);
  impl_->controller = std::move(controller);
  // Published last, so the sweep thread cannot see a controller that is still being set up.
  impl_->shared_controller.store(impl_->controller.get());
}

TIWServerControllerBase& WebLayer::controller() {
  if (!impl_->controller) throw std::logic_error("No controller has been created.");
  return *impl_->controller;
}

void WebLayer::set_observer(ServerObserver* observer) {
  impl_->observer.store(observer);
}

void WebLayer::set_request_logging(bool on) {
  impl_->request_logging.store(on);
}

void WebLayer::start_listener() {
  // Throws when no controller exists, which also guarantees that the router is there before a
  // request can arrive.
  TIWServerControllerBase& c = controller();
  if (impl_->listener.running()) return;
  c.Port = impl_->listener.start(c.Port, c.BoundIP);
}

void WebLayer::stop_listener() {
  impl_->listener.stop();
}

int WebLayer::port() const {
  return impl_->controller ? impl_->controller->Port : 0;
}

std::size_t WebLayer::session_count() const {
  return impl_->sessions.count();
}

std::size_t WebLayer::active_session_count() const {
  return impl_->count_active();
}

MetricsRegistry& WebLayer::metrics() {
  return impl_->metrics_registry;
}

void WebLayer::clear_sessions() {
  impl_->web_metrics.count_cleared(impl_->end_all_live());
}

void WebLayer::stop_sweep() {
  if (impl_->sweeper.joinable()) {
    impl_->sweeper.request_stop();
    impl_->sweeper.join();
  }
}

void WebLayer::shutdown() {
  // The order matters: requests in flight finish and put their sessions back, the sweep is joined,
  // and only then are the live sessions collected. A second call finds no thread to join and no
  // session left to end.
  stop_listener();
  stop_sweep();
  impl_->web_metrics.count_shutdown(impl_->end_all_live());
}

}  // namespace quorvia::web
