/*
 * Starts the tool's own session within the shared budget and keeps its page count in step with the
 * server. ensure_session() fills c.own; after a request, follow() or resync() compares the count
 * in the page with the one the caller expects and then adopts the page's, so one mismatch does not
 * spoil later tries. A session reported as lost has live cleared, and the next ensure_session()
 * starts another.
 */
#include "tools/loadtest/hostile_context.h"

namespace quorvia::loadtest {

bool take_session_budget(Ctx& c) {
  // fetch_sub returns the value before the change: with one session left, two threads see 1 and 0,
  // and the second puts its unit back.
  if (c.shared.sessions_left.fetch_sub(1) <= 0) {
    c.shared.sessions_left.fetch_add(1);
    return false;
  }
  c.shared.sessions_started.fetch_add(1);
  return true;
}

std::optional<std::string> redirect_id(const Reply& r) {
  std::optional<std::string_view> loc = header_value(r.head, "location");
  if (!loc) return std::nullopt;
  std::size_t at = loc->find("/EXEC/0/");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 8 characters of "/EXEC/0/". Without a "?" the next line keeps everything, and what
  // remains must be exactly 24 upper-case hexadecimal digits.
  std::string_view id = loc->substr(at + 8);
  id = id.substr(0, id.find('?'));
  if (id.size() != 24) return std::nullopt;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return std::nullopt;
  }
  return std::string(id);
}

// Needs two good answers: a redirect for "/", then a first page that posts to track 1. c.own is
// set only after both; a budget unit taken for a failed start stays spent.
bool ensure_session(Ctx& c) {
  if (c.own.live) return true;
  if (!take_session_budget(c)) return false;
  static const std::size_t kStart = kind_index("own_session");
  std::string start = c.request("GET", "/", kGecko);
  Reply r = c.send(start, c.quick_deadline());
  if (!c.note(kStart, r, bit(Outcome::kRedirect), start)) return false;
  std::optional<std::string> id = redirect_id(r);
  if (!id) {
    c.flag(kStart, "redirect without a session identifier: " + shown(r.head), start);
    return false;
  }
  std::string first = c.request("GET", "/EXEC/0/" + *id, kGecko);
  r = c.send(first, c.quick_deadline());
  if (!c.note(kStart, r, bit(Outcome::kPage), first)) return false;
  std::optional<int> track = page_track(r.body, *id);
  if (track != 1) {
    c.flag(kStart, "first page posts to track " + std::to_string(track.value_or(-1)), first);
    return false;
  }
  c.own = OwnSession{*id, 1, true};
  return true;
}

std::string own_path(const Ctx& c, std::string_view track) {
  return "/EXEC/" + std::string(track) + "/" + c.own.id;
}
std::string own_path(const Ctx& c) {
  return own_path(c, std::to_string(c.own.track));
}

void follow(Ctx& c, std::size_t kind, const Reply& r, int want, std::string_view sent,
            bool must_find) {
  Outcome out = classify(r);
  if (out == Outcome::kPage || out == Outcome::kResync) {
    std::optional<int> track = page_track(r.body, c.own.id);
    if (track != want) {
      c.flag(kind,
             std::string(out == Outcome::kPage ? "page" : "resync page") + " posts to track " +
                 std::to_string(track.value_or(-1)) + ", expected " + std::to_string(want),
             sent);
    }
    if (track) c.own.track = *track;
  } else if (out == Outcome::kNotFound && must_find) {
    c.flag(kind, "the tool's own idle session was not found", sent);
    c.own.live = false;
  }
}

void resync(Ctx& c, std::size_t kind, std::optional<int> want) {
  // No page count is -7, so the server should answer with the resync page, which shows the count
  // without moving it. Without a wanted value the count is only learned.
  std::string req = c.request("GET", own_path(c, "-7"), kGecko);
  Reply r = c.send(req, c.quick_deadline());
  Outcome out = classify(r);
  if (out == Outcome::kResync) {
    std::optional<int> track = page_track(r.body, c.own.id);
    if (want && track != want) {
      c.flag(kind,
             "page count " + std::to_string(track.value_or(-1)) + " after it, expected " +
                 std::to_string(*want),
             req);
    }
    if (track) c.own.track = *track;
    return;
  }
  const std::string_view answered = kOutcomeNames[static_cast<std::size_t>(out)];
  c.flag(kind, "resync answered " + std::string(answered), req);
  if (out == Outcome::kNotFound) c.own.live = false;
}

}  // namespace quorvia::loadtest
