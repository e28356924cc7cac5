#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "net/curl_global.h"
#include "net/low_water.h"

namespace quillo::net {

namespace {

using Steady = base::Clock::SteadyTime;

// Idle multi handles kept per origin and in total; each may hold open connections.
constexpr std::size_t kIdlePerOrigin = 32;
constexpr std::size_t kIdleTotal = 128;
// A redirect's own body is read (to keep its connection) only when it is this small.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// Upper bound of one poll under a clock other than the system's, so that a clock stepped by a
// test is noticed. Under the system clock a poll lasts until data, a timeout or a wake-up.
constexpr std::chrono::milliseconds kFakeClockSlice{50};
// Gathering on plain HTTP/1.x bodies of known length: SO_RCVLOWAT holds the socket back from
// the poll until about one period of bytes (at the rate measured over the last period) is
// there, so a slow or paced connection wakes its reader a few times per period instead of once
// per packet. A gather is never larger than what is left of the body, so the end is never held
// back, and a poll that finds too little for four periods reads whatever is there.
constexpr std::chrono::milliseconds kGatherPeriod{50};
constexpr int kGatherPatience = 4;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

HttpError transport(std::string message, std::vector<std::string> causes = {}) {
    return HttpError{HttpError::Kind::Transport, std::move(message), std::move(causes)};
}

HttpError canceled() {
    return HttpError{HttpError::Kind::Canceled, "request canceled", {}};
}

HttpError timed_out(std::string cause) {
    return transport("operation timed out", {std::move(cause)});
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first header of that name: names compare without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const HttpHeader& h : headers) {
        if (header_name_equals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

}  // namespace

struct HttpClient::Core {
    HttpClientOptions options;
    const base::Clock* clock = nullptr;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    // The system's authorities and the extra one in one file, when there is an extra one.
    std::filesystem::path ca_bundle;

    std::mutex pool_mutex;
    std::map<std::string, std::vector<CURLM*>> idle;
    std::size_t idle_count = 0;

    ~Core() {
        for (auto& [origin, multis] : idle) {
            for (CURLM* multi : multis) {
                curl_multi_cleanup(multi);
            }
        }
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
        if (!ca_bundle.empty()) {
            std::error_code ignored;
            std::filesystem::remove(ca_bundle, ignored);
        }
    }

    CURLM* take_multi(const std::string& origin) {
        {
            std::lock_guard lock(pool_mutex);
            auto it = idle.find(origin);
            if (it != idle.end() && !it->second.empty()) {
                CURLM* multi = it->second.back();
                it->second.pop_back();
                --idle_count;
                return multi;
            }
        }
        return curl_multi_init();
    }

    void give_back(const std::string& origin, CURLM* multi) {
        {
            std::lock_guard lock(pool_mutex);
            auto& list = idle[origin];
            if (list.size() < kIdlePerOrigin && idle_count < kIdleTotal) {
                list.push_back(multi);
                ++idle_count;
                return;
            }
        }
        curl_multi_cleanup(multi);
    }
};

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(text).str();
}

// The bundle libcurl trusts by default, followed by `extra`, written to a new private file.
// libcurl keeps the authorities of one bundle file in memory across connections; a folder of
// certificates beside it would be read and parsed again for every new connection.
std::expected<std::filesystem::path, HttpError> write_ca_bundle(
    const std::filesystem::path& extra) {
    auto extra_text = read_file(extra);
    if (!extra_text) {
        return std::unexpected(transport("cannot read the CA file", {extra.string()}));
    }
    std::string system_text;
    if (CURL* probe = curl_easy_init(); probe != nullptr) {
        char* path = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
            system_text = read_file(path).value_or("");
        }
        curl_easy_cleanup(probe);
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
        dir = "/tmp";
    }
    std::string name = (dir / "quillo-ca-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return std::unexpected(transport("cannot write the CA bundle", {name}));
    }
    const std::string text = system_text + "\n" + *extra_text + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(name.c_str());
            return std::unexpected(transport("cannot write the CA bundle", {name}));
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return std::filesystem::path(name);
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Core*>(user)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Core*>(user)->share_locks[data].unlock();
}

}  // namespace

// One request to one URL: an easy handle in a multi handle borrowed from the client's pool.
class Transfer {
  public:
    // `deadline`: when the whole transfer, body included, must have ended.
    Transfer(std::shared_ptr<HttpClient::Core> core, Url url, std::optional<Steady> deadline)
        : core_(std::move(core)),
          url_(std::move(url)),
          origin_(url_.origin()),
          deadline_(deadline) {}

    ~Transfer() {
        // The connection may serve the next request, which must not inherit the gather. A
        // connection that libcurl has closed (the server asked it to, or the transfer broke
        // off) has given up its number, which may name another thread's socket by now.
        if (gather_socket_ != CURL_SOCKET_BAD && !holds_gather_socket()) {
            gather_socket_ = CURL_SOCKET_BAD;
        }
        set_low_water(1);
        if (easy_ != nullptr) {
            if (multi_ != nullptr) {
                curl_multi_remove_handle(multi_, easy_);
            }
            curl_easy_cleanup(easy_);
        }
        if (multi_ != nullptr) {
            core_->give_back(origin_, multi_);
        }
        curl_slist_free_all(header_list_);
        curl_url_cleanup(curlu_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::expected<void, HttpError> start(const HttpHeaders& headers) {
        const HttpClientOptions& o = core_->options;
        multi_ = core_->take_multi(origin_);
        easy_ = curl_easy_init();
        curlu_ = curl_url();
        if (multi_ == nullptr || easy_ == nullptr || curlu_ == nullptr) {
            return std::unexpected(transport("out of memory"));
        }
        if (curl_url_set(curlu_, CURLUPART_URL, url_.str().c_str(), 0) != CURLUE_OK) {
            return std::unexpected(transport("URL rejected by libcurl", {url_.str()}));
        }
        for (const HttpHeader& h : headers) {
            // "Name;" is libcurl's way to send a header with an empty value.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            curl_slist* next = curl_slist_append(header_list_, line.c_str());
            if (next == nullptr) {
                return std::unexpected(transport("out of memory"));
            }
            header_list_ = next;
        }
        errbuf_[0] = '\0';
        curl_easy_setopt(easy_, CURLOPT_CURLU, curlu_);
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy's answer to CONNECT would otherwise look like the final response.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(o.connect_timeout.count()));
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
        curl_easy_setopt(easy_, CURLOPT_SHARE, core_->share);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                         o.version == HttpVersion::Http3Only
                             ? static_cast<long>(CURL_HTTP_VERSION_3ONLY)
                             : static_cast<long>(CURL_HTTP_VERSION_2TLS));
        if (!core_->ca_bundle.empty()) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, core_->ca_bundle.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        last_activity_ = core_->clock->steady_now();
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
            return std::unexpected(transport(curl_multi_strerror(mc)));
        }
        return {};
    }

    // Runs the transfer until the final headers are in.
    std::expected<void, HttpError> wait_headers(std::stop_token stop,
                                                std::optional<Steady> deadline) {
        auto r = drive(stop, deadline, [this] { return headers_done_; });
        if (!r) {
            return r;
        }
        if (!headers_done_) {
            return std::unexpected(transport("empty reply from server"));
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            content_length_ = static_cast<std::uint64_t>(length);
        }
        long version = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
        http_version_ = version == CURL_HTTP_VERSION_3     ? 3
                        : version == CURL_HTTP_VERSION_2_0 ? 2
                                                           : 1;
        // Only there do the socket's bytes equal the body's: no TLS records, no frames of other
        // streams, no chunk headers. The multi handle drives this transfer alone, so the one
        // socket it would wait on for reading is this transfer's connection.
        curl_waitfd fds[2]{};
        unsigned int count = 0;
        if (http_version_ == 1 && content_length_ && url_.scheme() == "http" && !done_ &&
            !has_header("Transfer-Encoding") &&
            curl_multi_waitfds(multi_, fds, 2, &count) == CURLM_OK && count == 1 &&
            (fds[0].events & CURL_WAIT_POLLIN) != 0) {
            gather_socket_ = fds[0].fd;
            gather_from_ = core_->clock->steady_now();
        }
        return {};
    }

    std::expected<std::string, HttpError> next_chunk(std::stop_token stop, std::string spare) {
        if (failed_) {
            return std::unexpected(*failed_);
        }
        if (paused_) {
            // The bytes libcurl held back while paused arrive here at once.
            paused_ = false;
            if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
                failed_ = curl_error(rc);
                return std::unexpected(*failed_);
            }
        }
        if (body_.empty() && !done_) {
            auto r = drive(stop, deadline_, [this] { return !body_.empty(); });
            if (!r) {
                failed_ = r.error();
                // Bytes that arrived before the failure still count; the error comes next.
                if (body_.empty()) {
                    return std::unexpected(*failed_);
                }
            }
        }
        if (body_.empty() && done_ && result_ != CURLE_OK) {
            failed_ = curl_error(result_);
            return std::unexpected(*failed_);
        }
        std::string chunk = std::move(body_);
        body_ = std::move(spare);
        body_.clear();
        return chunk;
    }

    int status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    const Url& url() const { return url_; }
    int http_version() const { return http_version_; }
    bool finished() const { return done_ && result_ == CURLE_OK && body_.empty(); }

  private:
    template <typename Ready>
    std::expected<void, HttpError> drive(std::stop_token stop, std::optional<Steady> deadline,
                                         Ready ready) {
        CURLM* multi = multi_;
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        const base::Clock& clock = *core_->clock;
        const auto read_timeout = core_->options.read_timeout;
        while (true) {
            if (stop.stop_requested()) {
                return std::unexpected(canceled());
            }
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
                return std::unexpected(transport(curl_multi_strerror(mc)));
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                    done_ = true;
                    result_ = msg->data.result;
                }
            }
            if (ready()) {
                return {};
            }
            if (done_) {
                if (result_ != CURLE_OK) {
                    return std::unexpected(curl_error(result_));
                }
                return {};
            }
            Steady now = clock.steady_now();
            if (deadline && now >= *deadline) {
                return std::unexpected(timed_out(headers_done_ ? "the transfer did not end in time"
                                                               : "no response in time"));
            }
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_);
            if (idle >= read_timeout) {
                return std::unexpected(timed_out("no data received for " +
                                                 std::to_string(read_timeout.count()) + " ms"));
            }
            auto wait = read_timeout - idle;
            if (core_->clock != &base::system_clock()) {
                wait = std::min(wait, kFakeClockSlice);
            }
            const int low_water = headers_done_ ? gather_target() : 1;
            set_low_water(low_water);
            const bool gathering = low_water_ > 1;
            if (gathering) {
                wait = std::min<std::chrono::milliseconds>(wait, kGatherPatience * kGatherPeriod);
            }
            if (deadline) {
                wait = std::min(
                    wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                              std::chrono::milliseconds(1));
            }
            int ready_fds = 0;
            if (CURLMcode mc =
                    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), &ready_fds);
                mc != CURLM_OK) {
                return std::unexpected(transport(curl_multi_strerror(mc)));
            }
            if (gathering && ready_fds == 0) {
                starved_ = true;  // the rate fell: read what is there until bytes flow again
            }
        }
    }

    // Whether libcurl still keeps the connection that the gather tuned, open and this
    // transfer's (in use, or idle in its cache after the end of the body).
    bool holds_gather_socket() const {
        curl_socket_t active = CURL_SOCKET_BAD;
        return easy_ != nullptr &&
               curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
               active == gather_socket_;
    }

    bool has_header(std::string_view name) const { return find_header(headers_, name).has_value(); }

    // The low-water mark for the next poll of the body: about one gather period of bytes, no
    // more than the body has left (next_low_water).
    int gather_target() const {
        if (gather_socket_ == CURL_SOCKET_BAD || done_ || starved_ || !content_length_ ||
            body_received_ >= *content_length_) {
            return 1;
        }
        const double period = std::chrono::duration<double>(kGatherPeriod).count();
        const auto wanted = static_cast<std::uint64_t>(gather_rate_ * period);
        return next_low_water(low_water_, wanted, *content_length_ - body_received_);
    }

    void set_low_water(int bytes) {
        if (gather_socket_ == CURL_SOCKET_BAD || bytes == low_water_) {
            return;
        }
        if (::setsockopt(gather_socket_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
            low_water_ = bytes;
        } else {
            gather_socket_ = CURL_SOCKET_BAD;  // not ours to tune: read as it comes
        }
    }

    HttpError curl_error(CURLcode code) const {
        std::vector<std::string> causes;
        std::string detail(errbuf_.data());
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
            detail.pop_back();
        }
        if (!detail.empty() && detail != curl_easy_strerror(code)) {
            causes.push_back(detail);
        }
        return transport(curl_easy_strerror(code), std::move(causes));
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        self->last_activity_ = self->core_->clock->steady_now();
        if (self->headers_done_) {
            return n;  // trailers
        }
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new status line: what came before was an interim (1xx) answer.
            self->headers_.clear();
            std::size_t space = line.find(' ');
            self->status_ = 0;
            if (space != line.npos) {
                for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') {
                        break;
                    }
                    self->status_ = self->status_ * 10 + (line[i] - '0');
                }
            }
            return n;
        }
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
            content.remove_suffix(1);
        }
        if (content.empty()) {
            if (self->status_ >= 200) {
                self->headers_done_ = true;
            }
            return n;
        }
        if ((content.front() == ' ' || content.front() == '\t') && !self->headers_.empty()) {
            // An obsolete folded line continues the previous header.
            self->headers_.back().value += ' ';
            self->headers_.back().value += trim_blanks(content);
            return n;
        }
        std::size_t colon = content.find(':');
        if (colon == content.npos) {
            return n;
        }
        self->headers_.push_back(HttpHeader{std::string(trim_blanks(content.substr(0, colon))),
                                            std::string(trim_blanks(content.substr(colon + 1)))});
        return n;
    }

    // A chunk holds at most one receive buffer's worth: bytes that would not fit stay with
    // libcurl (paused) until next_chunk has taken this chunk. So a chunk's buffer never grows
    // past its first size, and one perform cannot pile up the socket's whole backlog.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        const Steady now = self->core_->clock->steady_now();
        self->last_activity_ = now;
        const std::size_t limit = std::max<std::size_t>(self->core_->options.receive_buffer, 1);
        if (!self->body_.empty() && self->body_.size() + n > limit) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->body_.size() + n > self->body_.capacity()) {
            self->body_.reserve(std::max(limit, self->body_.size() + n));
        }
        self->body_.append(data, n);
        self->body_received_ += n;
        self->starved_ = false;
        if (self->gather_socket_ != CURL_SOCKET_BAD) {
            self->gather_bytes_ += n;
            const auto elapsed = now - self->gather_from_;
            if (elapsed >= kGatherPeriod) {
                self->gather_rate_ = static_cast<double>(self->gather_bytes_) /
                                     std::chrono::duration<double>(elapsed).count();
                self->gather_bytes_ = 0;
                self->gather_from_ = now;
            }
        }
        return n;
    }

    std::shared_ptr<HttpClient::Core> core_;
    Url url_;
    std::string origin_;
    std::optional<Steady> deadline_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    CURLU* curlu_ = nullptr;
    curl_slist* header_list_ = nullptr;
    std::array<char, CURL_ERROR_SIZE> errbuf_{};

    Steady last_activity_{};
    int status_ = 0;
    HttpHeaders headers_;
    bool headers_done_ = false;
    std::optional<std::uint64_t> content_length_;
    int http_version_ = 1;
    std::string body_;
    std::uint64_t body_received_ = 0;
    // The gather (see kGatherPeriod): the socket tuned, its mark, the rate of the last period.
    curl_socket_t gather_socket_ = CURL_SOCKET_BAD;
    int low_water_ = 1;
    bool starved_ = false;
    Steady gather_from_{};
    std::uint64_t gather_bytes_ = 0;
    double gather_rate_ = 0;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::optional<HttpError> failed_;
};

bool header_name_equals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// --- HttpResponse -------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
    return transfer_->status();
}
const HttpHeaders& HttpResponse::headers() const {
    return transfer_->headers();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    return find_header(transfer_->headers(), name);
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const HttpHeader& h : transfer_->headers()) {
        if (header_name_equals(h.name, name)) {
            values.push_back(h.value);
        }
    }
    return values;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    return transfer_->content_length();
}
const Url& HttpResponse::url() const {
    return transfer_->url();
}
int HttpResponse::http_version() const {
    return transfer_->http_version();
}

std::expected<std::string, HttpError> HttpResponse::next_chunk(std::stop_token stop,
                                                               std::string spare) {
    return transfer_->next_chunk(std::move(stop), std::move(spare));
}

// --- HttpClient ---------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const {
    return core_->options;
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    HttpClientOptions options) {
    init_curl();
    if (options.version == HttpVersion::Http3Only && !curl_supports_http3()) {
        return std::unexpected(transport("HTTP/3 is not supported by this libcurl"));
    }
    auto core = std::make_shared<Core>();
    if (options.extra_ca_file) {
        auto bundle = write_ca_bundle(*options.extra_ca_file);
        if (!bundle) {
            return std::unexpected(bundle.error());
        }
        core->ca_bundle = std::move(*bundle);
    }
    core->options = std::move(options);
    core->clock = core->options.clock != nullptr ? core->options.clock : &base::system_clock();
    core->share = curl_share_init();
    if (core->share == nullptr) {
        return std::unexpected(transport("cannot create the HTTP client"));
    }
    curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &share_lock);
    curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
    curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
    const Steady now = core_->clock->steady_now();
    std::optional<Steady> whole;
    if (request.total_timeout) {
        whole = now + *request.total_timeout;
    }
    std::optional<Steady> deadline = whole;
    const auto response_timeout =
        request.response_timeout ? request.response_timeout : core_->options.response_timeout;
    if (response_timeout) {
        deadline = std::min(deadline.value_or(Steady::max()), now + *response_timeout);
    }
    std::vector<Url> chain{request.url};
    while (true) {
        if (stop.stop_requested()) {
            return std::unexpected(canceled());
        }
        const Url& current = chain.back();
        auto transfer = std::make_unique<Transfer>(core_, current, whole);
        HttpHeaders headers = request.headers ? request.headers(current) : HttpHeaders{};
        if (auto started = transfer->start(headers); !started) {
            return std::unexpected(started.error());
        }
        if (auto got = transfer->wait_headers(stop, deadline); !got) {
            return std::unexpected(got.error());
        }
        HttpResponse response(std::move(transfer));
        if (!core_->options.redirect_rule || !is_followed_redirect(response.status())) {
            return response;
        }
        auto location = response.header("location");
        if (!location) {
            return response;
        }
        auto target = current.join(*location);
        if (!target) {
            return std::unexpected(HttpError{HttpError::Kind::Redirect,
                                             "error following redirect: invalid location",
                                             {std::string(url_error_text(target.error()))}});
        }
        std::string target_text = target->str();
        if (target->scheme() != "http" && target->scheme() != "https") {
            return std::unexpected(
                HttpError{HttpError::Kind::Redirect,
                          "error following redirect for url (" + target_text + ")",
                          {"unsupported scheme " + target->scheme()}});
        }
        if (auto refusal = core_->options.redirect_rule(*target, chain)) {
            return std::unexpected(
                HttpError{HttpError::Kind::Redirect,
                          "error following redirect for url (" + target_text + ")",
                          {std::move(*refusal)}});
        }
        // Read a small redirect body to the end so that its connection can serve the next hop.
        std::size_t drained = 0;
        while (drained <= kRedirectBodyLimit) {
            auto chunk = response.next_chunk(stop);
            if (!chunk || chunk->empty()) {
                break;
            }
            drained += chunk->size();
        }
        chain.push_back(std::move(*target));
    }
}

}  // namespace quillo::net
