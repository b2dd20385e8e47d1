#pragma once

// A small libcurl client for the web tests: no redirects followed, headers
// collected with lower-case names.

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::web::testing {

inline constexpr const char* kGecko =
    "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
inline constexpr const char* kMsie6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

struct Reply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;
  CURLcode error = CURLE_OK;

  bool has_header(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::string body{};
  std::string user_agent = kGecko;
  std::vector<std::string> headers{};  // "Host: x", or "Host:" to send none
};

// A client that keeps its connection between requests where the server
// lets it, as a browser does.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply send(const Request& request);
  // Connections the last request opened: 0 when it went on a kept one.
  long new_connections() const {
    long count = -1;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &count);
    return count;
  }

 private:
  CURL* curl_;
};

inline Reply Client::send(const Request& request) {
  Reply reply;
  CURL* curl = curl_;
  curl_easy_reset(curl);  // the options go, the kept connection stays
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const std::string& h : request.headers) list = curl_slist_append(list, h.c_str());
  if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  using Sink = size_t (*)(char*, size_t, size_t, void*);
  Sink body_sink = [](char* data, size_t size, size_t n, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  Sink header_sink = [](char* data, size_t size, size_t n, void* user) -> size_t {
    std::string_view line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
      static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_sink);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.error = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  return reply;
}

// One request on a connection of its own.
inline Reply send_request(const Request& request) {
  return Client().send(request);
}

// "%41+b" style encoding of one form component.
inline std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name) + "=" + form_encode(value);
  }
  return body;
}

inline std::string html_unescape(std::string_view text) {
  static const std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [ref, c] : kRefs) {
      if (text.substr(i, ref.size()) == ref) {
        out += c;
        i += ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The attribute value, unescaped, that the first `mark` in the page opens
// (the mark ends in the opening quote); "<missing>" when there is none.
inline std::string quoted_value_after(const std::string& page, const std::string& mark) {
  const std::size_t at = page.find(mark);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + mark.size();
  return html_unescape(std::string_view(page).substr(start, page.find('"', start) - start));
}

// The value the page shows in the text field of that (upper-case) name;
// "<missing>" when the page has no such field.
inline std::string field_value(const std::string& page, const std::string& name) {
  return quoted_value_after(page, "name=\"" + name + "\" value=\"");
}

// The action the page's form posts to.
inline std::string form_action(const std::string& page) {
  return quoted_value_after(page, "action=\"");
}

// The text of the alert the page opens when loaded, "<none>" without one.
inline std::string alert_text(const std::string& page) {
  const std::string mark = "alert(\"";
  const std::size_t load = page.find("addEventListener(\"load\"");
  if (load == std::string::npos) return "<none>";
  const std::size_t at = page.find(mark, load);
  if (at == std::string::npos) return "<none>";
  std::string out;
  for (std::size_t i = at + mark.size(); i < page.size() && page[i] != '"'; ++i) {
    if (page[i] != '\\') {
      out += page[i];
      continue;
    }
    const char k = page[++i];
    if (k == 'x') {
      out += static_cast<char>(std::stoi(page.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (k == 'u') {
      const int code = std::stoi(page.substr(i + 1, 4), nullptr, 16);
      out += static_cast<char>(0xE2);
      out += static_cast<char>(0x80);
      out += static_cast<char>(0x80 | (code & 0x3F));
      i += 4;
    } else {
      out += k;
    }
  }
  return out;
}

}  // namespace quorvia::web::testing
